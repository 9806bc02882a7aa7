// The exact edges (equal content hashes) and the fingerprint edges (alike acoustic fingerprints).
//
// The fingerprint pass builds an inverted index over a slice of each fingerprint, counts for each
// pair of files the index values they share, and compares in full only the pairs that share enough
// of them and are close in duration.
#include <algorithm>
#include <cmath>
#include <memory>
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

}  // namespace

RepeatFilter::RepeatFilter(std::size_t files) {
  while (bits_ < 30 && (std::size_t{1} << bits_) < 8 * files * (INDEX_SLICE.end - INDEX_SLICE.begin)) ++bits_;
  seen_.assign((std::size_t{1} << bits_) / 64, 0);
  again_.assign(seen_.size(), 0);
}

void RepeatFilter::add(const fingerprint::Raw& slice, FingerprintStats& st) {
  for (std::uint32_t v : slice) {
    const std::size_t b = bucket(v);
    const std::uint64_t bit = std::uint64_t{1} << (b % 64);
    again_[b / 64] |= seen_[b / 64] & bit;
    seen_[b / 64] |= bit;
    ++st.index_values;
  }
}

void RepeatFilter::finish() {
  std::vector<std::uint64_t>().swap(seen_);
}

void RepeatFilter::release() {
  std::vector<std::uint64_t>().swap(seen_);
  std::vector<std::uint64_t>().swap(again_);
}

namespace {

// The inverted index as (value << 32 | file) entries, gathered in file order in blocks that never
// move: a million files give some 60 million entries, and one growing vector would hold half as
// much again while it moves to a larger place.
class Entries {
 public:
  void push(std::uint64_t e) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      blocks_.emplace_back();
      blocks_.back().reserve(
          std::min(MAX_BLOCK, std::size_t{4096} << std::min<std::size_t>(blocks_.size(), 16)));
    }
    blocks_.back().push_back(e);
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& b : blocks_) n += b.size();
    return n;
  }
  std::vector<std::vector<std::uint64_t>>& blocks() { return blocks_; }

 private:
  // 32 MB: a block this large is always mapped by itself, so a freed one goes back to the system.
  static constexpr std::size_t MAX_BLOCK = std::size_t{1} << 22;
  std::vector<std::vector<std::uint64_t>> blocks_;
};

Entries index_entries(const Files& files, FingerprintSource& source, const RepeatFilter& filter) {
  Entries entries;
  source.slices(files, [&](std::size_t f, const fingerprint::Raw& slice) {
    for (std::uint32_t v : slice)
      if (filter.passes(v)) entries.push((std::uint64_t{v} << 32) | f);
  });
  return entries;
}

// The entries sorted by value, then file, in one array.
struct SortedEntries {
  std::unique_ptr<std::uint64_t[]> at;
  std::size_t size = 0;
};

// Placed by a counting sort on the value's top 16 bits (which keeps the files ascending within a
// bucket), each block let go once placed, then each small bucket sorted by itself. The array is
// not cleared first: its pages are touched as the entries arrive, bucket by bucket from the front,
// while the blocks go, so the two together take little more than the entries.
SortedEntries sort_entries(Entries&& entries) {
  SortedEntries out;
  out.size = entries.size();
  out.at.reset(new std::uint64_t[out.size]);  // NOLINT(cppcoreguidelines-owning-memory): left uncleared
  std::vector<std::size_t> start(65537, 0);
  for (const auto& block : entries.blocks())
    for (std::uint64_t e : block) ++start[(e >> 48) + 1];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (auto& block : entries.blocks()) {
    for (std::uint64_t e : block) out.at[next[e >> 48]++] = e;
    std::vector<std::uint64_t>().swap(block);
  }
  for (std::size_t b = 0; b + 1 < start.size(); ++b)
    if (start[b + 1] - start[b] > 1) std::sort(out.at.get() + start[b], out.at.get() + start[b + 1]);
  return out;
}

// The postings that count (2 to MAX_POSTING distinct files), and for each file the postings it is
// in. A file that holds a value twice stands once in its posting.
struct Postings {
  std::vector<std::uint32_t> files;         // the files of each used posting, ascending
  std::vector<std::uint32_t> begin;         // per posting: its first place in `files`; one more at the end
  std::vector<std::uint32_t> member_start;  // per file: [start[f], start[f + 1]) in member_of
  std::vector<std::uint32_t> member_of;     // posting numbers per file

  // Lets go of the entries once the postings are read from them.
  Postings(SortedEntries&& entries, std::size_t n) : member_start(n + 1, 0) {
    collect(entries);
    entries = {};
    for (std::size_t f = 1; f <= n; ++f) member_start[f] += member_start[f - 1];
    member_of.resize(member_start[n]);
    std::vector<std::uint32_t> at(member_start.begin(), member_start.end() - 1);
    for (std::size_t p = 0; p + 1 < begin.size(); ++p)
      for (std::size_t k = begin[p]; k < begin[p + 1]; ++k)
        member_of[at[files[k]]++] = static_cast<std::uint32_t>(p);
  }
  std::size_t used() const { return begin.size() - 1; }

 private:
  // The used postings from the sorted entries; counts each file's postings in member_start[f + 1].
  void collect(const SortedEntries& sorted) {
    const std::uint64_t* entries = sorted.at.get();
    for (std::size_t i = 0; i < sorted.size;) {
      std::size_t j = i + 1, distinct = 1;
      for (; j < sorted.size && (entries[j] >> 32) == (entries[i] >> 32); ++j)
        distinct += entries[j] != entries[j - 1];
      if (distinct >= 2 && distinct <= MAX_POSTING) {
        begin.push_back(static_cast<std::uint32_t>(files.size()));
        for (std::size_t k = i; k < j; ++k) {
          if (k > i && entries[k] == entries[k - 1]) continue;
          const auto f = static_cast<std::uint32_t>(entries[k] & 0xFFFFFFFFu);
          files.push_back(f);
          ++member_start[f + 1];
        }
      }
      i = j;
    }
    begin.push_back(static_cast<std::uint32_t>(files.size()));
  }
};

using Pair = std::pair<std::uint32_t, std::uint32_t>;  // positions in the files

// The later files that file p shares enough postings with, close enough in duration, go into
// `pairs` in ascending order. `shared` is all zero before and after.
void candidates_of(const Files& files, const Postings& postings, std::size_t p,
                   std::vector<std::uint16_t>& shared, std::vector<std::uint32_t>& touched,
                   FingerprintStats& st, std::vector<Pair>& pairs) {
  touched.clear();
  for (std::size_t m = postings.member_start[p]; m < postings.member_start[p + 1]; ++m) {
    const std::uint32_t used = postings.member_of[m];
    for (std::size_t k = postings.begin[used]; k < postings.begin[used + 1]; ++k) {
      const std::uint32_t q = postings.files[k];
      if (q > p && shared[q]++ == 0) touched.push_back(q);
    }
  }
  if (touched.empty()) return;
  std::sort(touched.begin(), touched.end());
  const double da = files[p]->dur();
  for (std::uint32_t q : touched) {
    const std::uint16_t count = shared[q];
    shared[q] = 0;
    if (count < MIN_SHARED) continue;
    ++st.candidates;
    if (std::abs(da - files[q]->dur()) > std::max(MAX_DURATION_DIFF, 0.02 * da)) continue;
    ++st.compared;
    pairs.emplace_back(static_cast<std::uint32_t>(p), q);
  }
}

// Whole fingerprints held at once while comparing: some 4 KB each.
constexpr std::size_t COMPARE_BATCH = 4096;

// Compares the pairs, a batch of files at a time, and gives the alike ones as edges in their order.
void compare(const Files& files, const std::vector<Pair>& pairs, FingerprintSource& source,
             std::vector<Edge>& out) {
  std::vector<const FileRecord*> batch;
  std::unordered_map<std::uint32_t, bool> in_batch;
  for (std::size_t i = 0; i < pairs.size();) {
    batch.clear();
    in_batch.clear();
    std::size_t j = i;
    for (; j < pairs.size(); ++j) {
      const std::size_t added = !in_batch.contains(pairs[j].first) + !in_batch.contains(pairs[j].second);
      if (j > i && batch.size() + added > COMPARE_BATCH) break;
      for (const std::uint32_t f : {pairs[j].first, pairs[j].second})
        if (in_batch.try_emplace(f, true).second) batch.push_back(files[f]);
    }
    const auto whole = source.whole(batch);
    for (; i < j; ++i) {
      const FileRecord& a = *files[pairs[i].first];
      const FileRecord& b = *files[pairs[i].second];
      if (fingerprint::similarity(whole.at(a.id), whole.at(b.id)) >= fingerprint::THRESHOLD)
        out.emplace_back(a.id, b.id);
    }
  }
}

}  // namespace

std::vector<Edge> _fingerprint_edges(std::span<const FileRecord> rows, FingerprintStats* stats) {
  const auto given = given_fingerprints();
  return _fingerprint_edges(rows, *given, stats);
}

std::vector<Edge> _fingerprint_edges(std::span<const FileRecord> rows, FingerprintSource& source,
                                     FingerprintStats* stats, RepeatFilter* built,
                                     const FingerprintStats& built_stats) {
  FingerprintStats st;
  Files files;
  for (const FileRecord& r : rows)
    if (r.fp_bytes() > 0) {
      fingerprint::check_blob_size(r.fp_bytes());
      files.push_back(&r);
    }
  st.files = files.size();
  std::vector<Edge> out;
  if (files.size() >= 2) {
    Entries entries;
    if (built) {
      st.index_values = built_stats.index_values;
      entries = index_entries(files, source, *built);
      built->release();
    } else {
      RepeatFilter filter(files.size());
      source.slices(files, [&](std::size_t, const fingerprint::Raw& slice) { filter.add(slice, st); });
      filter.finish();
      entries = index_entries(files, source, filter);
    }  // the filter's bitmap goes before the sort takes its room
    st.index_entries = entries.size();
    std::vector<Pair> pairs;
    {
      const Postings postings(sort_entries(std::move(entries)), files.size());
      st.postings_used = postings.used();
      std::vector<std::uint16_t> shared(files.size(), 0);
      std::vector<std::uint32_t> touched;
      for (std::size_t p = 0; p < files.size(); ++p)
        candidates_of(files, postings, p, shared, touched, st, pairs);
    }  // the index goes before the fingerprints come
    compare(files, pairs, source, out);
  }
  st.edges = out.size();
  if (stats) *stats = st;
  return out;
}

}  // namespace tonwart::duplicates
