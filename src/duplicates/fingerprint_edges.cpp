// The exact edges (equal content hashes) and the fingerprint edges (alike acoustic fingerprints).
//
// The fingerprint pass builds an inverted index over a slice of each fingerprint, counts for each
// pair of files the index values they share, and compares in full only the pairs that share enough
// of them and are close in duration.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping_internal.h"

namespace tonwart::duplicates {

std::vector<Edge> _hash_edges(std::span<const FileRecord> rows) {
  std::unordered_map<std::string_view, std::size_t> slot;
  std::vector<std::vector<std::int64_t>> ids;  // per hash, in order of its first record
  for (const FileRecord& r : rows) {
    if (!r.hash || r.hash->empty()) continue;
    auto [it, fresh] = slot.try_emplace(*r.hash, ids.size());
    if (fresh) ids.emplace_back();
    ids[it->second].push_back(r.id);
  }
  std::vector<Edge> out;
  for (const auto& group : ids)
    for (std::size_t k = 1; k < group.size(); ++k) out.emplace_back(group[0], group[k]);
  return out;
}

namespace {

using Files = std::vector<const FileRecord*>;

// The index slice of a file's fingerprint; only the slice is decoded. The whole fingerprints of
// candidate pairs are decoded when they are compared, so the decoded form of every file is never
// held.
fingerprint::Raw slice_of(const FileRecord& file) {
  const db::Blob& blob = file.fp_raw;
  if (blob.size() % 4 != 0) fingerprint::from_blob(blob);  // throws for the malformed blob
  fingerprint::Raw head =
      fingerprint::from_blob(std::span(blob).first(std::min(blob.size(), 4 * INDEX_SLICE.end)));
  head.erase(head.begin(),
             head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), INDEX_SLICE.begin)));
  return head;
}

// Most values of a library stand in one file only. Two bitmaps over a hash of the value ("seen",
// "seen again") let only values that may be held twice into the index: every value held by two or
// more files passes, so the filter changes no result; it only keeps the index small.
class RepeatFilter {
 public:
  RepeatFilter(const Files& files, FingerprintStats& st) {
    while (bits_ < 30 && (std::size_t{1} << bits_) < 8 * files.size() * (INDEX_SLICE.end - INDEX_SLICE.begin))
      ++bits_;
    std::vector<std::uint64_t> seen((std::size_t{1} << bits_) / 64, 0);
    again_.assign(seen.size(), 0);
    for (const FileRecord* f : files)
      for (std::uint32_t v : slice_of(*f)) {
        const std::size_t b = bucket(v);
        const std::uint64_t bit = std::uint64_t{1} << (b % 64);
        again_[b / 64] |= seen[b / 64] & bit;
        seen[b / 64] |= bit;
        ++st.index_values;
      }
  }

  // Whether `v` may stand in two files.
  bool passes(std::uint32_t v) const {
    const std::size_t b = bucket(v);
    return again_[b / 64] >> (b % 64) & 1;
  }

 private:
  std::size_t bucket(std::uint32_t v) const {
    return static_cast<std::size_t>((std::uint64_t{v} * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }

  int bits_ = 20;
  std::vector<std::uint64_t> again_;
};

// The inverted index as (value << 32 | file) entries, gathered in file order.
std::vector<std::uint64_t> index_entries(const Files& files, const RepeatFilter& filter) {
  std::vector<std::uint64_t> entries;
  for (std::size_t f = 0; f < files.size(); ++f)
    for (std::uint32_t v : slice_of(*files[f]))
      if (filter.passes(v)) entries.push_back((std::uint64_t{v} << 32) | f);
  return entries;
}

// Sorts the entries by value, then file: placed by a counting sort on the value's top 16 bits
// (which keeps the files ascending within a bucket), then each small bucket sorted by itself.
void sort_entries(std::vector<std::uint64_t>& entries) {
  std::vector<std::size_t> start(65537, 0);
  for (std::uint64_t e : entries) ++start[(e >> 48) + 1];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<std::size_t> at(start.begin(), start.end() - 1);
  std::vector<std::uint64_t> placed(entries.size());
  for (std::uint64_t e : entries) placed[at[e >> 48]++] = e;
  entries.swap(placed);
  for (std::size_t b = 0; b + 1 < start.size(); ++b)
    if (start[b + 1] - start[b] > 1) std::sort(entries.begin() + start[b], entries.begin() + start[b + 1]);
}

// The postings that count (2 to MAX_POSTING distinct files), and for each file the postings it is
// in. A file that holds a value twice stands once in its posting.
struct Postings {
  std::vector<std::uint32_t> files;                        // the files of each used posting, ascending
  std::vector<std::pair<std::size_t, std::size_t>> range;  // per posting: [begin, end) in `files`
  std::vector<std::uint32_t> member_start;                 // per file: [start[f], start[f + 1]) in member_of
  std::vector<std::uint32_t> member_of;                    // posting numbers per file

  Postings(const std::vector<std::uint64_t>& entries, std::size_t n) : member_start(n + 1, 0) {
    collect(entries);
    for (std::size_t f = 1; f <= n; ++f) member_start[f] += member_start[f - 1];
    member_of.resize(member_start[n]);
    std::vector<std::uint32_t> at(member_start.begin(), member_start.end() - 1);
    for (std::size_t p = 0; p < range.size(); ++p)
      for (std::size_t k = range[p].first; k < range[p].second; ++k)
        member_of[at[files[k]]++] = static_cast<std::uint32_t>(p);
  }

 private:
  // The used postings from the sorted entries; counts each file's postings in member_start[f + 1].
  void collect(const std::vector<std::uint64_t>& entries) {
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t j = i + 1, distinct = 1;
      for (; j < entries.size() && (entries[j] >> 32) == (entries[i] >> 32); ++j)
        distinct += entries[j] != entries[j - 1];
      if (distinct >= 2 && distinct <= MAX_POSTING) {
        range.emplace_back(files.size(), files.size() + distinct);
        for (std::size_t k = i; k < j; ++k) {
          if (k > i && entries[k] == entries[k - 1]) continue;
          const auto f = static_cast<std::uint32_t>(entries[k] & 0xFFFFFFFFu);
          files.push_back(f);
          ++member_start[f + 1];
        }
      }
      i = j;
    }
  }
};

// Compares file p with the later files it shares postings with; candidates come out in ascending
// order of q. `shared` is all zero before and after; `raw_p` is scratch.
void compare_with_later(const Files& files, const Postings& postings, std::size_t p,
                        std::vector<std::uint16_t>& shared, std::vector<std::uint32_t>& touched,
                        FingerprintStats& st, std::vector<Edge>& out) {
  touched.clear();
  for (std::size_t m = postings.member_start[p]; m < postings.member_start[p + 1]; ++m) {
    const auto [b, e] = postings.range[postings.member_of[m]];
    for (std::size_t k = b; k < e; ++k) {
      const std::uint32_t q = postings.files[k];
      if (q > p && shared[q]++ == 0) touched.push_back(q);
    }
  }
  if (touched.empty()) return;
  std::sort(touched.begin(), touched.end());
  std::optional<fingerprint::Raw> raw_p;
  const FileRecord& a = *files[p];
  for (std::uint32_t q : touched) {
    const std::uint16_t count = shared[q];
    shared[q] = 0;
    if (count < MIN_SHARED) continue;
    ++st.candidates;
    const FileRecord& b = *files[q];
    const double da = a.dur(), db = b.dur();
    if (std::abs(da - db) > std::max(MAX_DURATION_DIFF, 0.02 * da)) continue;
    ++st.compared;
    if (!raw_p) raw_p = fingerprint::from_blob(a.fp_raw);
    if (fingerprint::similarity(*raw_p, fingerprint::from_blob(b.fp_raw)) >= fingerprint::THRESHOLD)
      out.emplace_back(a.id, b.id);
  }
}

}  // namespace

std::vector<Edge> _fingerprint_edges(std::span<const FileRecord> rows, FingerprintStats* stats) {
  FingerprintStats st;
  Files files;
  for (const FileRecord& r : rows)
    if (!r.fp_raw.empty()) files.push_back(&r);
  st.files = files.size();
  std::vector<Edge> out;
  if (files.size() >= 2) {
    std::vector<std::uint64_t> entries;
    {
      const RepeatFilter filter(files, st);
      entries = index_entries(files, filter);
    }  // the filter's bitmap goes before the sort takes its room
    sort_entries(entries);
    st.index_entries = entries.size();
    const Postings postings(entries, files.size());
    std::vector<std::uint64_t>().swap(entries);
    st.postings_used = postings.range.size();
    std::vector<std::uint16_t> shared(files.size(), 0);
    std::vector<std::uint32_t> touched;
    for (std::size_t p = 0; p < files.size(); ++p)
      compare_with_later(files, postings, p, shared, touched, st, out);
  }
  st.edges = out.size();
  if (stats) *stats = st;
  return out;
}

}  // namespace tonwart::duplicates
