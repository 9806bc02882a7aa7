#include "duplicates/duplicates.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "common/error.h"
#include "common/log.h"
#include "duplicates/fingerprint.h"
#include "duplicates/normalize.h"
#include "library/file_turns.h"
#include "library/scanner.h"
#include "platform/files.h"

namespace tonwart::duplicates {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int kind_rank(std::string_view kind) {
  for (std::size_t i = 0; i < KIND_RANK.size(); ++i)
    if (KIND_RANK[i] == kind) return static_cast<int>(i);
  throw std::invalid_argument("unknown group kind: " + std::string(kind));
}

// ---- records -----------------------------------------------------------------------------------

namespace {

[[noreturn]] void db_fail(sqlite3* db, int rc) {
  throw db::DbError(std::string(sqlite3_errmsg(db)) + " (reading the file records)", rc);
}

}  // namespace

std::vector<FileRecord> _read_records(db::Connection& conn) {
  // Straight from the statement: going through result rows would copy every fingerprint twice.
  sqlite3* db = conn.handle();
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v2(db,
                         "SELECT id, path, hash, duration, bitrate, lossless, artist, title, album, genre, "
                         "year, fp_raw, size, is_link FROM files WHERE error IS NULL ORDER BY id",
                         -1, &raw, nullptr);
  if (rc != SQLITE_OK) db_fail(db, rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  auto type_error = [&](int col) -> void {
    throw db::DbError(std::string("unexpected type in column ") + sqlite3_column_name(raw, col),
                      SQLITE_MISMATCH);
  };
  auto text = [&](int col) -> std::optional<std::string> {
    switch (sqlite3_column_type(raw, col)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, col)),
                           static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
      default:
        type_error(col);
        return std::nullopt;
    }
  };
  auto integer = [&](int col) -> std::optional<std::int64_t> {
    switch (sqlite3_column_type(raw, col)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
        return sqlite3_column_int64(raw, col);
      default:
        type_error(col);
        return std::nullopt;
    }
  };
  auto real = [&](int col) -> std::optional<double> {
    switch (sqlite3_column_type(raw, col)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return sqlite3_column_double(raw, col);
      default:
        type_error(col);
        return std::nullopt;
    }
  };
  std::vector<FileRecord> out;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    FileRecord rec;
    rec.id = sqlite3_column_int64(raw, 0);
    rec.path = text(1).value_or("");
    rec.hash = text(2);
    rec.duration = real(3);
    rec.bitrate = integer(4);
    rec.lossless = integer(5);
    rec.artist = text(6);
    rec.title = text(7);
    rec.album = text(8);
    rec.genre = text(9);
    rec.year = text(10);
    switch (sqlite3_column_type(raw, 11)) {
      case SQLITE_NULL:
        break;
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 11));
        rec.fp_raw.assign(p, p + sqlite3_column_bytes(raw, 11));
        break;
      }
      default:
        type_error(11);
    }
    rec.size = integer(12);
    rec.is_link = integer(13).value_or(0) != 0;
    out.push_back(std::move(rec));
  }
  if (rc != SQLITE_DONE) db_fail(db, rc);
  return out;
}

// ---- union-find --------------------------------------------------------------------------------

std::int64_t UnionFind::find(std::int64_t x) {
  auto it = parent.try_emplace(x, x).first;
  while (it->second != x) {
    auto up = parent.find(it->second);
    it->second = up->second;  // point at the grandparent
    x = it->second;
    it = parent.find(x);
  }
  return x;
}

void UnionFind::union_(std::int64_t a, std::int64_t b) {
  const std::int64_t ra = find(a), rb = find(b);
  if (ra != rb) parent[rb] = ra;
}

// ---- choosing the file to keep -----------------------------------------------------------------

int _filled(const FileRecord& row) {
  int n = 0;
  for (const auto* f : {&row.artist, &row.title, &row.album, &row.genre, &row.year})
    if (*f && !(*f)->empty()) ++n;
  return n;
}

namespace {

// Characters of UTF-8 text: every byte that does not continue a character starts one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::int64_t best_of(std::span<const FileRecord* const> rows) {
  if (rows.empty()) throw std::invalid_argument("best_of: no records");
  // Larger is better in every place; the path length is negated so shorter wins.
  auto score = [](const FileRecord& r) {
    return std::tuple(r.lossless.value_or(0) == 1 ? 1 : 0, r.bitrate.value_or(0), _filled(r), r.is_link ? 0 : 1,
                      r.size.value_or(0), -static_cast<std::int64_t>(char_count(r.path)));
  };
  const FileRecord* best = rows[0];
  auto best_score = score(*best);
  for (const FileRecord* r : rows.subspan(1)) {
    auto s = score(*r);
    if (s > best_score) best = r, best_score = s;  // strictly better: the first of a tie stays
  }
  return best->id;
}

std::int64_t best_of(std::span<const FileRecord> rows) {
  std::vector<const FileRecord*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  return best_of(ptrs);
}

// ---- fuzzy ratio -------------------------------------------------------------------------------

namespace {

// Bit-parallel longest common subsequence (Allison–Dix, in Hyyrö's formulation): bit k of V is 0
// where the LCS row gains a step at pattern position k; one word of V covers 64 pattern bytes, and
// the words are chained by the carry of the addition.
class LcsPattern {
 public:
  explicit LcsPattern(std::string_view pattern)
      : len_(pattern.size()), words_((pattern.size() + 63) / 64), masks_(256 * words_, 0) {
    for (std::size_t k = 0; k < pattern.size(); ++k)
      masks_[static_cast<unsigned char>(pattern[k]) * words_ + k / 64] |= std::uint64_t{1} << (k % 64);
  }

  std::size_t length() const { return len_; }

  std::size_t lcs(std::string_view text) const {
    if (len_ == 0 || text.empty()) return 0;
    if (words_ == 1) {
      std::uint64_t v = ~std::uint64_t{0};
      for (unsigned char c : text) {
        const std::uint64_t u = v & masks_[c];
        v = (v + u) | (v - u);
      }
      const std::uint64_t used = len_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len_) - 1;
      return static_cast<std::size_t>(std::popcount(~v & used));
    }
    std::vector<std::uint64_t> v(words_, ~std::uint64_t{0});
    for (unsigned char c : text) {
      const std::uint64_t* m = &masks_[c * words_];
      std::uint64_t carry = 0;
      for (std::size_t w = 0; w < words_; ++w) {
        const std::uint64_t u = v[w] & m[w];
        const std::uint64_t x = v[w] + carry;
        const std::uint64_t sum = x + u;
        carry = (x < carry) | (sum < u);
        v[w] = sum | (v[w] - u);
      }
    }
    std::size_t n = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t zeros = ~v[w];
      if (w == words_ - 1 && len_ % 64 != 0) zeros &= (std::uint64_t{1} << (len_ % 64)) - 1;
      n += static_cast<std::size_t>(std::popcount(zeros));
    }
    return n;
  }

 private:
  std::size_t len_, words_;
  std::vector<std::uint64_t> masks_;  // per byte value, one mask word per 64 pattern positions
};

// The ratio for a common-subsequence length (or a bound of it) and the summed lengths. Every
// bound below goes through this same expression, so a bound that misses the threshold proves
// that the exact ratio misses it too.
double ratio_of(std::size_t lcs, std::size_t len_sum) {
  if (len_sum == 0) return 100.0;
  return 100.0 * static_cast<double>(2 * lcs) / static_cast<double>(len_sum);
}

}  // namespace

std::size_t _lcs_length(std::string_view a, std::string_view b) {
  // The shorter text as pattern needs fewer words.
  if (a.size() > b.size()) std::swap(a, b);
  return LcsPattern(a).lcs(b);
}

double ratio(std::string_view a, std::string_view b) {
  return ratio_of(_lcs_length(a, b), a.size() + b.size());
}

// ---- hash edges --------------------------------------------------------------------------------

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

// ---- fingerprint edges -------------------------------------------------------------------------

std::vector<Edge> _fingerprint_edges(std::span<const FileRecord> rows, FingerprintStats* stats) {
  FingerprintStats st;
  std::vector<const FileRecord*> files;
  for (const FileRecord& r : rows)
    if (!r.fp_raw.empty()) files.push_back(&r);
  st.files = files.size();
  std::vector<Edge> out;
  if (files.size() < 2) {
    if (stats) *stats = st;
    return out;
  }
  const std::size_t n = files.size();

  // The slice of each file; only the slice is decoded here. The whole fingerprints of candidate
  // pairs are decoded when they are compared, so the decoded form of every file is never held.
  auto slice_of = [&](std::size_t f) {
    const db::Blob& blob = files[f]->fp_raw;
    if (blob.size() % 4 != 0) fingerprint::from_blob(blob);  // throws for the malformed blob
    fingerprint::Raw head =
        fingerprint::from_blob(std::span(blob).first(std::min(blob.size(), 4 * INDEX_SLICE.end)));
    head.erase(head.begin(),
               head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), INDEX_SLICE.begin)));
    return head;
  };

  // Most values of a library stand in one file only. Two bitmaps over a hash of the value ("seen",
  // "seen again") let only values that may be held twice into the index: every value held by two
  // or more files passes, so the filter changes no result; it only keeps the index small.
  int bits = 20;
  while (bits < 30 && (std::size_t{1} << bits) < 8 * n * (INDEX_SLICE.end - INDEX_SLICE.begin)) ++bits;
  auto bucket = [bits](std::uint32_t v) {
    return static_cast<std::size_t>((std::uint64_t{v} * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  };
  std::vector<std::uint64_t> seen((std::size_t{1} << bits) / 64, 0), again(seen.size(), 0);
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t v : slice_of(f)) {
      const std::size_t b = bucket(v);
      const std::uint64_t bit = std::uint64_t{1} << (b % 64);
      again[b / 64] |= seen[b / 64] & bit;
      seen[b / 64] |= bit;
      ++st.index_values;
    }
  std::vector<std::uint64_t>().swap(seen);

  // The inverted index as (value, file) entries sorted by value, then file: gathered in file
  // order, placed by a counting sort on the value's top 16 bits (which keeps the files ascending
  // within a bucket), then each small bucket sorted by itself.
  std::vector<std::uint64_t> entries;
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t v : slice_of(f)) {
      const std::size_t b = bucket(v);
      if (again[b / 64] >> (b % 64) & 1) entries.push_back((std::uint64_t{v} << 32) | f);
    }
  std::vector<std::uint64_t>().swap(again);
  {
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
  st.index_entries = entries.size();

  // The postings that count (2 to MAX_POSTING distinct files), and for each file the postings it
  // is in. A file that holds a value twice stands once in its posting.
  std::vector<std::uint32_t> posting_files;                  // the files of each used posting, ascending
  std::vector<std::pair<std::size_t, std::size_t>> posting;  // [begin, end) in posting_files
  std::vector<std::uint32_t> member_count(n + 1, 0);
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1, distinct = 1;
    for (; j < entries.size() && (entries[j] >> 32) == (entries[i] >> 32); ++j)
      distinct += entries[j] != entries[j - 1];
    if (distinct >= 2 && distinct <= MAX_POSTING) {
      posting.emplace_back(posting_files.size(), posting_files.size() + distinct);
      for (std::size_t k = i; k < j; ++k) {
        if (k > i && entries[k] == entries[k - 1]) continue;
        const auto f = static_cast<std::uint32_t>(entries[k] & 0xFFFFFFFFu);
        posting_files.push_back(f);
        ++member_count[f + 1];
      }
    }
    i = j;
  }
  std::vector<std::uint64_t>().swap(entries);
  st.postings_used = posting.size();
  for (std::size_t f = 1; f <= n; ++f) member_count[f] += member_count[f - 1];
  std::vector<std::uint32_t> member_of(member_count[n]);  // posting numbers per file
  {
    std::vector<std::uint32_t> at(member_count.begin(), member_count.end() - 1);
    for (std::size_t p = 0; p < posting.size(); ++p)
      for (std::size_t k = posting[p].first; k < posting[p].second; ++k)
        member_of[at[posting_files[k]]++] = static_cast<std::uint32_t>(p);
  }

  // Shared counts per first file p, over the later files of its postings; candidates come out in
  // ascending order of p, then q.
  std::vector<std::uint16_t> shared(n, 0);
  std::vector<std::uint32_t> touched;
  fingerprint::Raw raw_p;
  for (std::size_t p = 0; p < n; ++p) {
    touched.clear();
    for (std::size_t m = member_count[p]; m < member_count[p + 1]; ++m) {
      const auto [b, e] = posting[member_of[m]];
      for (std::size_t k = b; k < e; ++k) {
        const std::uint32_t q = posting_files[k];
        if (q <= p) continue;
        if (shared[q]++ == 0) touched.push_back(q);
      }
    }
    if (touched.empty()) continue;
    std::sort(touched.begin(), touched.end());
    bool decoded = false;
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
      if (!decoded) raw_p = fingerprint::from_blob(a.fp_raw), decoded = true;
      const fingerprint::Raw raw_q = fingerprint::from_blob(b.fp_raw);
      if (fingerprint::similarity(raw_p, raw_q) >= fingerprint::THRESHOLD) out.emplace_back(a.id, b.id);
    }
  }
  st.edges = out.size();
  if (stats) *stats = st;
  return out;
}

// ---- name edges --------------------------------------------------------------------------------

namespace {

struct NameEntry {
  double dur;
  std::string key;
  normalize::MarkerSet markers;
  std::int64_t id;
};

// Key and markers of each record, on up to two threads (the normalisation is pure and thread-safe,
// and it is the costly part of the name pass).
std::vector<std::optional<NameEntry>> name_entries(std::span<const FileRecord> rows) {
  std::vector<std::optional<NameEntry>> out(rows.size());
  auto work = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const FileRecord& r = rows[k];
      const std::size_t slash = r.path.rfind('/');
      const std::string_view name =
          slash == std::string::npos ? std::string_view(r.path) : std::string_view(r.path).substr(slash + 1);
      auto opt = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
      };
      std::string key = normalize::norm_key(opt(r.artist), opt(r.title), name);
      const std::size_t dash = key.find(" - ");
      if (dash == std::string::npos || dash + 3 == key.size()) continue;
      std::string text = r.title.value_or("");
      text += ' ';
      text += name;
      out[k] = NameEntry{r.dur(), std::move(key), normalize::variant_markers(text), r.id};
    }
  };
  const std::size_t threads =
      rows.size() < 2000 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
  if (threads == 1) {
    work(0, rows.size());
    return out;
  }
  std::exception_ptr failure;
  std::thread helper([&] {
    try {
      work(rows.size() / 2, rows.size());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  try {
    work(0, rows.size() / 2);
  } catch (...) {
    helper.join();
    throw;
  }
  helper.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

// Character classes of a key for the count bound: a–z, 0–9, space, "-", anything else. Lumping the
// rest into one class only loosens the bound, so it stays a bound.
constexpr std::size_t CLASSES = 39;
constexpr std::size_t HIST = 48;  // three 16-byte vectors
constexpr std::size_t MAX_COUNTED = 255;

std::uint8_t char_class(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(26 + c - '0');
  if (c == ' ') return 36;
  if (c == '-') return 37;
  return 38;
}

// One entry in the list of its key length: what the inner loop of the window pass reads, in one
// cache line.
struct alignas(64) Slot {
  std::uint8_t hist[HIST];
  double dur;
  std::uint32_t pos;    // place in the sorted list
  std::uint32_t exact;  // key longer than MAX_COUNTED: counts would not fit, no count bound
};
static_assert(sizeof(Slot) == 64);

// Sum of |a[k] − b[k]| over the class counts.
unsigned count_distance(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__)
  __m128i s = _mm_sad_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(a)),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(b)));
  s = _mm_add_epi64(s, _mm_sad_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(b + 16))));
  s = _mm_add_epi64(s, _mm_sad_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(a + 32)),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(b + 32))));
  return static_cast<unsigned>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
#else
  unsigned d = 0;
  for (std::size_t k = 0; k < CLASSES; ++k) d += a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
  return d;
#endif
}

}  // namespace

std::vector<NameEdge> _name_edges(std::span<const FileRecord> rows, NameStats* stats) {
  NameStats st;
  std::vector<NameEntry> entries;
  for (auto& e : name_entries(rows))
    if (e) entries.push_back(std::move(*e));
  std::sort(entries.begin(), entries.end(), [](const NameEntry& x, const NameEntry& y) {
    if (x.dur != y.dur) return x.dur < y.dur;
    if (int c = x.key.compare(y.key)) return c < 0;
    return x.id < y.id;
  });
  const std::size_t n = entries.size();
  st.entries = n;
  std::vector<NameEdge> out;

  // Window pass. Entries are listed per key length: a pair whose lengths alone cannot reach the
  // threshold (the subsequence is at most the shorter key) is never visited. Inside a compatible
  // list the class counts bound the subsequence by the sum of the smaller counts, which is
  // (|a| + |b| − distance) / 2; only pairs that pass both bounds get the exact computation.
  std::vector<std::size_t> lengths;
  for (const auto& e : entries) lengths.push_back(e.key.size());
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  const std::size_t kinds = lengths.size();
  auto length_index = [&](std::size_t len) {
    return static_cast<std::size_t>(std::lower_bound(lengths.begin(), lengths.end(), len) - lengths.begin());
  };
  std::vector<std::vector<Slot>> lists(kinds);
  for (std::size_t i = 0; i < n; ++i) {
    Slot s{};
    for (unsigned char c : entries[i].key) ++s.hist[char_class(c)];  // meaningful only when !exact
    s.dur = entries[i].dur;
    s.pos = static_cast<std::uint32_t>(i);
    s.exact = entries[i].key.size() > MAX_COUNTED;
    lists[length_index(entries[i].key.size())].push_back(s);
  }
  // For each length, the contiguous range of lengths it can reach the threshold with.
  std::vector<std::pair<std::size_t, std::size_t>> reach(kinds);
  for (std::size_t a = 0; a < kinds; ++a) {
    std::size_t lo = a, hi = a;
    auto ok = [&](std::size_t b) {
      return ratio_of(std::min(lengths[a], lengths[b]), lengths[a] + lengths[b]) >= NAME_THRESHOLD;
    };
    while (lo > 0 && ok(lo - 1)) --lo;
    while (hi + 1 < kinds && ok(hi + 1)) ++hi;
    reach[a] = {lo, hi + 1};
  }
  std::vector<std::size_t> cursor(kinds, 0);  // per list: first slot after the current entry
  std::vector<std::uint32_t> hits;
  std::size_t window_end = 0, visited = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const NameEntry& ei = entries[i];
    window_end = std::max(window_end, i + 1);
    while (window_end < n && entries[window_end].dur - ei.dur <= MAX_DURATION_DIFF) ++window_end;
    st.window_pairs += window_end - i - 1;

    const std::size_t la = ei.key.size();
    const std::size_t li = length_index(la);
    while (lists[li][cursor[li]].pos < i) ++cursor[li];
    const Slot& si = lists[li][cursor[li]];  // entry i itself: each list is in sorted order
    std::optional<LcsPattern> pattern;
    hits.clear();
    for (std::size_t l = reach[li].first; l < reach[li].second; ++l) {
      const std::vector<Slot>& list = lists[l];
      std::size_t& c = cursor[l];
      while (c < list.size() && list[c].pos <= i) ++c;
      const std::size_t lb = lengths[l];
      for (std::size_t k = c; k < list.size() && list[k].dur - ei.dur <= MAX_DURATION_DIFF; ++k) {
        const Slot& sj = list[k];
        ++visited;
        if (!si.exact && !sj.exact) {
          const unsigned d = count_distance(si.hist, sj.hist);
          if (ratio_of((la + lb - d) / 2, la + lb) < NAME_THRESHOLD) {
            ++st.count_pruned;
            continue;
          }
        }
        const std::string& kj = entries[sj.pos].key;
        if (lb == la && kj == ei.key) {
          hits.push_back(sj.pos);
          continue;
        }
        if (!pattern) pattern.emplace(ei.key);
        ++st.lcs_runs;
        if (ratio_of(pattern->lcs(kj), la + lb) >= NAME_THRESHOLD) hits.push_back(sj.pos);
      }
    }
    std::sort(hits.begin(), hits.end());
    for (std::uint32_t j : hits) out.push_back({ei.id, entries[j].id, !(ei.markers == entries[j].markers)});
  }
  st.length_pruned = st.window_pairs - visited;
  st.window_edges = out.size();

  // Key pass: equal keys more than the window apart whose markers differ are versions.
  std::unordered_map<std::string_view, std::size_t> slot;
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = slot.try_emplace(entries[i].key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(static_cast<std::uint32_t>(i));
  }
  for (const auto& g : groups) {
    if (g.size() < 2) continue;
    const bool mixed = std::any_of(
        g.begin(), g.end(), [&](std::uint32_t k) { return !(entries[k].markers == entries[g[0]].markers); });
    if (!mixed) continue;
    // Durations ascend within a key, so the partners more than the window away form a suffix.
    std::size_t far = 0;
    for (std::size_t x = 0; x < g.size(); ++x) {
      const NameEntry& ex = entries[g[x]];
      far = std::max(far, x + 1);
      while (far < g.size() && !(entries[g[far]].dur - ex.dur > MAX_DURATION_DIFF)) ++far;
      for (std::size_t y = far; y < g.size(); ++y) {
        const NameEntry& ey = entries[g[y]];
        if (!(ex.markers == ey.markers) && std::abs(ex.dur - ey.dur) > MAX_DURATION_DIFF)
          out.push_back({ex.id, ey.id, true});
      }
    }
  }
  st.key_edges = out.size() - st.window_edges;
  if (stats) *stats = st;
  return out;
}

// ---- find_groups -------------------------------------------------------------------------------

bool _fingerprints_differ(const FileRecord& a, const FileRecord& b) {
  if (a.fp_raw.empty() || b.fp_raw.empty()) return false;
  return fingerprint::similarity(fingerprint::from_blob(a.fp_raw), fingerprint::from_blob(b.fp_raw)) < NAME_VETO;
}

namespace {

struct EdgeHash {
  std::size_t operator()(const Edge& e) const {
    return std::hash<std::int64_t>{}(e.first * 0x9E3779B97F4A7C15ull) ^ std::hash<std::int64_t>{}(e.second);
  }
};

// CPU time of the calling thread.
double cpu_now() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Measures one pass into a PassTime.
class Timer {
 public:
  explicit Timer(PassTime& into) : into_(into), wall_(Clock::now()), cpu_(cpu_now()) {}
  ~Timer() {
    into_.wall_s = std::chrono::duration<double>(Clock::now() - wall_).count();
    into_.cpu_s = cpu_now() - cpu_;
  }

 private:
  PassTime& into_;
  Clock::time_point wall_;
  double cpu_;
};

}  // namespace

std::int64_t find_groups(db::Connection& conn, GroupStats* stats) {
  GroupStats st;
  std::vector<FileRecord> records;
  {
    Timer t(st.read);
    records = _read_records(conn);
  }

  UnionFind strong;
  std::unordered_map<Edge, std::size_t, EdgeHash> edge_at;
  struct TableEdge {
    Edge pair;
    int rank;
  };
  std::vector<TableEdge> table;  // in order of first entry
  std::vector<Edge> variants;
  auto record = [&](std::int64_t a, std::int64_t b, int rank) {
    strong.union_(a, b);
    const Edge key = a < b ? Edge{a, b} : Edge{b, a};
    auto [it, fresh] = edge_at.try_emplace(key, table.size());
    if (fresh)
      table.push_back({key, rank});
    else if (table[it->second].rank > rank)
      table[it->second].rank = rank;  // the most certain kind wins; the place stays
  };

  {
    Timer t(st.hash_edges);
    for (const auto& [a, b] : _hash_edges(records)) record(a, b, 0);
  }
  // The fingerprint and name passes are independent: the name pass runs beside the fingerprint
  // pass on a second thread, and their edges are recorded afterwards in the fixed order.
  std::vector<NameEdge> name_edges;
  std::exception_ptr name_failure;
  {
    Timer t(st.side_by_side);
    std::thread names([&] {
      try {
        Timer own(st.name_edges);
        name_edges = _name_edges(records, &st.name);
      } catch (...) {
        name_failure = std::current_exception();
      }
    });
    std::vector<Edge> fp_edges;
    try {
      Timer own(st.fingerprint_edges);
      fp_edges = _fingerprint_edges(records, &st.fingerprint);
    } catch (...) {
      names.join();
      throw;
    }
    names.join();
    if (name_failure) std::rethrow_exception(name_failure);
    for (const auto& [a, b] : fp_edges) record(a, b, 1);
  }
  std::unordered_map<std::int64_t, const FileRecord*> by_id;
  for (const FileRecord& r : records) by_id.emplace(r.id, &r);
  for (const NameEdge& e : name_edges) {
    if (e.variant)
      variants.emplace_back(e.a, e.b);
    else if (!_fingerprints_differ(*by_id.at(e.a), *by_id.at(e.b)))
      record(e.a, e.b, 2);
  }

  std::optional<Timer> write_timer(std::in_place, st.write);
  // Components in the order of the first pair that reached them; a component's kind is the least
  // certain kind among its pairs.
  struct Group {
    std::vector<std::int64_t> members;
    int rank = 0;
  };
  std::vector<Group> components;
  std::unordered_map<std::int64_t, std::size_t> component_of;
  for (const TableEdge& e : table) {
    auto [it, fresh] = component_of.try_emplace(strong.find(e.pair.first), components.size());
    if (fresh) components.emplace_back();
    Group& g = components[it->second];
    g.members.push_back(e.pair.first);
    g.members.push_back(e.pair.second);
  }
  // The kind: the edges that join each group when the most certain are taken first (a spanning
  // forest, built kind by kind); an edge between members already joined says nothing more.
  {
    UnionFind spanning;
    for (int rank = 0; rank < static_cast<int>(KIND_RANK.size()); ++rank)
      for (const TableEdge& e : table) {
        if (e.rank != rank || spanning.find(e.pair.first) == spanning.find(e.pair.second)) continue;
        spanning.union_(e.pair.first, e.pair.second);
        Group& g = components[component_of.at(strong.find(e.pair.first))];
        g.rank = std::max(g.rank, rank);
      }
  }
  auto sorted_members = [](std::vector<std::int64_t>& m) {
    std::sort(m.begin(), m.end());
    m.erase(std::unique(m.begin(), m.end()), m.end());
  };

  conn.execute("DELETE FROM dup_members");
  conn.execute("DELETE FROM dup_groups");
  std::int64_t written = 0;
  auto insert_group = [&](std::string_view kind) {
    conn.execute("INSERT INTO dup_groups (kind) VALUES (?)", {kind});
    ++written;
    return conn.last_insert_rowid();
  };
  auto insert_member = [&](std::int64_t group, std::int64_t file, std::string_view role) {
    conn.execute("INSERT INTO dup_members (group_id, file_id, role) VALUES (?, ?, ?)", {group, file, role});
  };
  std::vector<const FileRecord*> member_rows;
  for (Group& g : components) {
    sorted_members(g.members);
    member_rows.clear();
    for (std::int64_t id : g.members) member_rows.push_back(by_id.at(id));
    const std::int64_t keep = best_of(member_rows);
    const std::int64_t gid = insert_group(KIND_RANK[static_cast<std::size_t>(g.rank)]);
    for (std::int64_t id : g.members) insert_member(gid, id, id == keep ? "keep" : "dup");
  }

  // Version groups: variant edges between different duplicate groups (or loose files), joined
  // transitively in a forest of their own.
  UnionFind versions;
  for (const auto& [a, b] : variants)
    if (strong.find(a) != strong.find(b)) versions.union_(a, b);
  std::vector<std::vector<std::int64_t>> version_groups;
  std::unordered_map<std::int64_t, std::size_t> version_of;
  for (const auto& [a, b] : variants) {
    if (strong.find(a) == strong.find(b)) continue;
    auto [it, fresh] = version_of.try_emplace(versions.find(a), version_groups.size());
    if (fresh) version_groups.emplace_back();
    version_groups[it->second].push_back(a);
    version_groups[it->second].push_back(b);
  }
  for (auto& members : version_groups) {
    sorted_members(members);
    const std::int64_t gid = insert_group(SIMILAR);
    for (std::int64_t id : members) insert_member(gid, id, SIMILAR);
  }
  conn.commit();
  write_timer.reset();
  if (stats) *stats = st;
  return written;
}

// ---- moving files ------------------------------------------------------------------------------

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("duplicates");
  return l;
}

[[noreturn]] void fail_errno(const std::string& what, int err) { platform::throw_errno(err, what); }

constexpr std::string_view JOURNAL_KIND = "move";

// Removes a journal entry whose file is known to lie where the database has it; a failure is only
// logged, as recover_moves settles the entry at the next start.
void close_journal(db::Connection& conn, const std::optional<std::int64_t>& entry) noexcept {
  if (!entry) return;
  try {
    db::journal_close(conn, *entry);
    conn.commit();
  } catch (const std::exception& e) {
    logger()->error("Journaleintrag {} nicht entfernt: {}", *entry, e.what());
  }
}

// Moves the file with a journal entry made durable first (see recover_moves). `moved` is false when
// `to` was taken (nothing moved); `entry` is the journal entry, which the caller's commit closes. A
// failed or refused move closes it at once. A caller that holds uncommitted changes gets no entry:
// committing it would take them along.
struct Journaled {
  bool moved = false;
  std::optional<std::int64_t> entry;
};
Journaled journaled_move(db::Connection& conn, const fs::path& from, const fs::path& to) {
  Journaled out;
  if (!conn.in_transaction()) out.entry = db::journal_open(conn, JOURNAL_KIND, from.string(), to.string(), "");
  try {
    out.moved = _move_file(from, to);
  } catch (...) {
    close_journal(conn, out.entry);
    throw;
  }
  if (!out.moved) {
    close_journal(conn, out.entry);
    out.entry.reset();
  }
  return out;
}

// The process-wide order of moves and undos of moves: two requests never move files at once, so
// they can neither pick the same free name nor undo a move that the other is making.
std::mutex& moves_mutex() {
  static std::mutex m;
  return m;
}

bool lexists(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

// src below root, worked out on the texts alone; nothing when src is not below root.
std::optional<std::string> relative_to_root(const std::string& src, const std::string& root) {
  std::vector<std::string> rest;
  if (!scanner::below_root(src, root, &rest)) return std::nullopt;
  std::string rel;
  for (const auto& part : rest) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

using platform::Fd;

// One file's database half. The file has already moved when it begins; when it fails, only its own
// staged changes are discarded (a savepoint protects what the caller staged before), so that the
// caller can move the file back and both halves are as they were.
class Turn {
 public:
  explicit Turn(db::Connection& conn) : conn_(conn), nested_(conn.in_transaction()) {
    if (nested_) conn_.execute_script("SAVEPOINT duplicates_turn");
  }
  void discard() noexcept {
    try {
      if (!conn_.in_transaction()) return;  // the engine already rolled back
      if (nested_)
        conn_.execute_script("ROLLBACK TO duplicates_turn; RELEASE duplicates_turn");
      else
        conn_.rollback();
    } catch (const std::exception& e) {
      logger()->error("Datenbank-Rücknahme fehlgeschlagen: {}", e.what());
      try {
        conn_.rollback();
      } catch (...) {
      }
    }
  }

 private:
  db::Connection& conn_;
  bool nested_;
};

// The file went one way and its database half failed: it goes back the other way. The original
// failure is reported; when the way back fails too, the message says where the file now lies.
// `back_in_place` runs once the file is back.
[[noreturn]] void put_back(const fs::path& now, const fs::path& before, std::exception_ptr failure,
                           const std::function<void()>& back_in_place) {
  try {
    if (!_move_file(now, before)) throw tonwart::Error("der alte Platz ist inzwischen belegt: " + before.string());
    back_in_place();
  } catch (const std::exception& back) {
    std::string first;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      first = e.what();
    } catch (...) {
      first = "unbekannter Fehler";
    }
    logger()->error("Datei konnte nicht zurückgelegt werden ({}), sie liegt unter {}", back.what(),
                    now.string());
    throw tonwart::Error(first + "; Datei liegt jetzt unter " + now.string() + " (" + back.what() + ")");
  }
  std::rethrow_exception(failure);
}

std::vector<Move> read_moves(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids) {
  std::vector<db::Row> rows;
  const char* columns = "SELECT id, file_id, src, dst, ts, snapshot, undone FROM moves WHERE undone = 0";
  if (!ids) {
    rows = conn.query(std::string(columns) + " ORDER BY id DESC");
  } else {
    nlohmann::json list = *ids;
    rows = conn.query(std::string(columns) + " AND id IN (SELECT value FROM json_each(?)) ORDER BY id DESC",
                      {list.dump()});
  }
  std::vector<Move> out;
  for (const db::Row& r : rows) {
    Move m;
    m.id = r[0].as_int();
    m.file_id = r[1].opt_int().value_or(0);
    m.src = r[2].as_text();
    m.dst = r[3].as_text();
    m.ts = r[4].opt_real().value_or(0);
    if (r[5].is_blob()) m.snapshot = r[5].as_blob();
    if (r[5].is_text()) m.snapshot = db::Blob(r[5].as_text().begin(), r[5].as_text().end());
    m.undone = r[6].as_int();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

namespace {

// The longest prefix of UTF-8 text that fits `bytes`, never splitting a character.
std::string fit_utf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

fs::path _free_target(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() <= NAME_MAX && !lexists(path)) return path;
  const std::size_t dot = name.rfind('.');
  const bool has_suffix = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  const std::string stem = has_suffix ? name.substr(0, dot) : name;
  const std::string suffix = has_suffix ? name.substr(dot) : "";
  for (unsigned long n = 2;; ++n) {
    // A name near the limit has no room for " (n)": the stem gives way, the extension stays.
    const std::string mark = " (" + std::to_string(n) + ")";
    const std::size_t room = NAME_MAX > mark.size() + suffix.size() ? NAME_MAX - mark.size() - suffix.size() : 1;
    fs::path candidate = path.parent_path() / (fit_utf8(stem, room) + mark + suffix);
    if (!lexists(candidate)) return candidate;
  }
}

bool _copy_then_delete(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) fail_errno(from.string(), errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) fail_errno(from.string(), errno);
  if (!S_ISREG(st.st_mode)) throw tonwart::Error("Keine reguläre Datei: " + from.string());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid() && errno == EEXIST) return false;
  if (!out.valid()) fail_errno(to.string(), errno);
  try {
    platform::copy_bytes(in.get(), out.get(), from, to);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) fail_errno(to.string(), errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) fail_errno(to.string(), errno);
    // The copy must be on the disk before the original goes.
    if (::fsync(out.get()) != 0) fail_errno(to.string(), errno);
    out.close_checked(to);
    if (::unlink(from.c_str()) != 0) fail_errno(from.string(), errno);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
  return true;
}

namespace {

// Whether `copy` is a regular file whose bytes begin `original`'s: what a copy cut short leaves.
bool is_partial_copy(const fs::path& copy, const fs::path& original) {
  std::error_code ec;
  if (fs::symlink_status(copy, ec).type() != fs::file_type::regular) return false;
  std::ifstream a(copy, std::ios::binary), b(original, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    const auto got = a.gcount();
    if (got == 0) return true;
    b.read(y.data(), got);
    if (b.gcount() != got || !std::equal(x.begin(), x.begin() + got, y.begin())) return false;
  }
}

}  // namespace

void recover_moves(db::Connection& conn) {
  for (const auto& r : conn.query("SELECT id, path, target FROM journal WHERE kind = ? ORDER BY id",
                                  {std::string(JOURNAL_KIND)})) {
    const fs::path from = r[1].as_text(), to = r[2].as_text();
    try {
      if (lexists(from)) {
        // The move had not happened, or a copy to another disk was cut short: `to` was free when
        // the entry was written, so what lies there now is that copy.
        if (is_partial_copy(to, from)) {
          fs::remove(to);
          logger()->warn("Unvollständige Kopie {} entfernt", to.string());
        }
      } else if (lexists(to)) {
        // The file moved, but the database never learned it: back to where the database has it.
        if (from.has_parent_path()) fs::create_directories(from.parent_path());
        if (_move_file(to, from))
          logger()->warn("Verschieben von {} wurde unterbrochen; die Datei liegt wieder dort", from.string());
        else
          logger()->error("Verschieben von {} wurde unterbrochen; der Platz ist belegt, die Datei liegt unter {}",
                          from.string(), to.string());
      } else {
        logger()->error("Unterbrochenes Verschieben: weder {} noch {} gefunden", from.string(), to.string());
      }
    } catch (const std::exception& e) {
      logger()->error("Unterbrochenes Verschieben von {} nicht aufzulösen: {}", from.string(), e.what());
    }
    db::journal_close(conn, r[0].as_int());
    conn.commit();
  }
}

bool _move_file(const fs::path& from, const fs::path& to) {
  try {
    return platform::rename_no_replace(from, to);
  } catch (const std::system_error&) {
    return _copy_then_delete(from, to);  // another file system, or a rename refused for another reason
  }
}

db::Blob _snapshot(const db::Row& row) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  const auto& keys = row.keys();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys[k] == "id") continue;
    const db::Value& v = row[k];
    nlohmann::ordered_json j;
    if (v.is_int())
      j = v.as_int();
    else if (v.is_real())
      j = v.as_real();
    else if (v.is_text())
      j = v.as_text();
    else if (v.is_blob())
      j = nlohmann::ordered_json::binary(v.as_blob());
    map[keys[k]] = std::move(j);
  }
  return nlohmann::ordered_json::to_cbor(map);
}

std::vector<std::pair<std::string, db::Value>> _read_snapshot(std::span<const std::uint8_t> snapshot) {
  nlohmann::ordered_json map;
  try {
    map = nlohmann::ordered_json::from_cbor(snapshot.begin(), snapshot.end());
  } catch (const nlohmann::json::exception& e) {
    throw tonwart::Error(std::string("Schnappschuss unlesbar: ") + e.what());
  }
  if (!map.is_object()) throw tonwart::Error("Schnappschuss unlesbar: keine Zuordnung");
  std::vector<std::pair<std::string, db::Value>> out;
  for (const auto& [key, j] : map.items()) {
    db::Value v;
    if (j.is_null()) {
    } else if (j.is_number_unsigned()) {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw tonwart::Error("Schnappschuss unlesbar: Zahl zu groß in " + key);
      v = static_cast<std::int64_t>(u);
    } else if (j.is_number_integer()) {
      v = j.get<std::int64_t>();
    } else if (j.is_number_float()) {
      v = j.get<double>();
    } else if (j.is_string()) {
      v = j.get<std::string>();
    } else if (j.is_binary()) {
      v = db::Blob(j.get_binary().begin(), j.get_binary().end());
    } else {
      throw tonwart::Error("Schnappschuss unlesbar: Wert von " + key);
    }
    out.emplace_back(key, std::move(v));
  }
  return out;
}

namespace {
using SnapshotColumns = decltype(_read_snapshot(db::Blob{}));
void stage_row(db::Connection& conn, SnapshotColumns cols, const std::string& src);
}  // namespace

void _restore_row(db::Connection& conn, const Move& move, const std::string& src) {
  if (!move.snapshot || move.snapshot->empty()) {
    scanner::index_file(conn, src);
    return;
  }
  auto cols = _read_snapshot(*move.snapshot);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(src, ec)) && !fs::exists(src, ec)) {
    // A link whose target is not back yet (it may still lie in the duplicates folder, to be
    // restored by a later turn): its row comes back as it was; the next scan looks at it again.
    for (auto& c : cols)
      if (c.first == "path") c.second = src;
    stage_row(conn, std::move(cols), src);
    return;
  }
  const scanner::FileStatus now = scanner::_status(src);
  auto find = [&](std::string_view name) {
    return std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.first == name; });
  };
  // Another file of the same size may have been put in its place meanwhile: only the very file
  // the snapshot describes (same size, same modification time) gets its old results back.
  auto size = find("size");
  auto mtime = find("mtime");
  if (size == cols.end() || !size->second.is_int() || size->second.as_int() != now.size || mtime == cols.end() ||
      !mtime->second.is_real() || mtime->second.as_real() != now.mtime) {
    scanner::index_file(conn, src);  // the file changed while it lay in the duplicates folder
    return;
  }
  auto set = [&](std::string_view name, db::Value v) {
    auto it = find(name);
    if (it == cols.end())
      cols.emplace_back(std::string(name), std::move(v));
    else
      it->second = std::move(v);
  };
  set("path", src);
  set("mtime", now.mtime);
  stage_row(conn, std::move(cols), src);
}

namespace {

// Stages the row of `src` from a snapshot's columns, replacing a row with that path.
void stage_row(db::Connection& conn, SnapshotColumns cols, const std::string& src) {
  // Column names come from stored data: only names of the table's own columns go into the SQL.
  std::vector<std::string> known;
  for (const db::Row& r : conn.query("SELECT name FROM pragma_table_info('files')"))
    known.push_back(r[0].as_text());
  std::string names, marks;
  db::Params params;
  for (auto& [name, value] : cols) {
    if (name == "id" || std::find(known.begin(), known.end(), name) == known.end())
      throw tonwart::Error("Schnappschuss unlesbar: unbekannte Spalte " + name);
    if (!names.empty()) names += ", ", marks += ", ";
    names += "\"" + name + "\"";
    marks += "?";
    params.push_back(std::move(value));
  }
  conn.execute("DELETE FROM files WHERE path = ?", {src});
  conn.execute("INSERT INTO files (" + names + ") VALUES (" + marks + ")", params);
}

}  // namespace

namespace {

// Creates the folders `parts` below `base` where missing. Each must be a real folder: a link met on
// the way (to somewhere outside the library, say) is refused, and so is anything else that is not
// a folder.
void make_real_folders(const fs::path& base, const std::vector<std::string>& parts) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) fail_errno(base.string(), errno);
  fs::path at = base;
  for (const auto& part : parts) {
    at /= part;
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) fail_errno(at.string(), errno);
    const int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) throw tonwart::Error("Kein echter Ordner: " + at.string());
    if (next < 0) fail_errno(at.string(), errno);
    dir.reset(next);
  }
}

// The folder components of a relative path (all but its last component).
std::vector<std::string> folders_of(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (std::size_t j; (j = rel.find('/', i)) != std::string::npos; i = j + 1)
    if (j > i) parts.push_back(rel.substr(i, j - i));
  return parts;
}

// The link rows of the library by the file they point at, so that a move never takes away a file
// that a link staying in the library points at. Rows indexed before links were marked (is_link
// null) are looked at on the disk.
class LinkTargets {
 public:
  explicit LinkTargets(db::Connection& conn) {
    for (const db::Row& r : conn.query("SELECT id, path, is_link FROM files WHERE is_link = 1 OR is_link IS NULL")) {
      const std::string path = r[1].as_text();
      struct stat st;
      if (r[2].is_null() && (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) continue;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      by_file_[{st.st_dev, st.st_ino}].push_back(r[0].as_int());
    }
  }

  // The ids of the links that still have their row and point at the file at `path`.
  std::vector<std::int64_t> pointing_at(db::Connection& conn, const std::string& path) const {
    std::vector<std::int64_t> out;
    if (by_file_.empty()) return out;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    auto it = by_file_.find({st.st_dev, st.st_ino});
    if (it == by_file_.end()) return out;
    for (std::int64_t link : it->second)
      if (conn.query_one("SELECT 1 FROM files WHERE id = ?", {link})) out.push_back(link);
    return out;
  }

 private:
  std::map<std::pair<dev_t, ino_t>, std::vector<std::int64_t>> by_file_;
};

void note_failure(MoveCounts* counts, const std::string& path, const std::exception& e) {
  logger()->error("Verschieben von {} fehlgeschlagen: {}", path, e.what());
  if (counts) ++counts->failed;
}

}  // namespace

void check_dup_dir(const std::string& root) {
  const fs::path dir = fs::path(root) / scanner::DUP_DIR;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail_errno(dir.string(), errno);
  }
  if (!S_ISDIR(st.st_mode)) throw NotARealFolder("Der Ordner Duplikate ist kein echter Ordner: " + dir.string());
}

namespace {

enum class Outcome { done, wait_for_links };

// One file's move: checks, the file, then its database half. `links_may_go` allows waiting for
// links to this file that are to be moved in the same call (their target must not leave first).
Outcome move_one(db::Connection& conn, const std::string& root, std::int64_t id, const LinkTargets& links,
                 const std::unordered_set<std::int64_t>* links_may_go, std::vector<std::int64_t>& moved,
                 MoveCounts* counts) {
  const auto first = conn.query_one("SELECT path FROM files WHERE id = ?", {id});
  if (!first) return Outcome::done;
  // The file's turn: no tag write of it runs meanwhile. Its row is read again under the turn.
  file_turns::FileTurn file_turn((*first)[0].as_text());
  const auto row = conn.query_one("SELECT * FROM files WHERE id = ? AND path = ?", {id, (*first)[0]});
  if (!row) return Outcome::done;
  const std::string src = (*row)["path"].as_text();
  const auto rel = relative_to_root(src, root);
  if (!rel) {
    // A row kept from an earlier root: where it belongs in the duplicates folder is unknown.
    logger()->warn("{} liegt nicht unter dem Musikordner {} und bleibt, wo es ist", src, root);
    if (counts) ++counts->skipped;
    return Outcome::done;
  }
  if (const auto pointing = links.pointing_at(conn, src); !pointing.empty()) {
    if (links_may_go && std::all_of(pointing.begin(), pointing.end(),
                                    [&](std::int64_t l) { return links_may_go->contains(l); }))
      return Outcome::wait_for_links;
    logger()->info("{} bleibt: ein Link in der Bibliothek zeigt darauf", src);
    if (counts) ++counts->skipped;
    return Outcome::done;
  }
  Journaled move;
  fs::path dst;
  try {
    // The entry must still be the file the grouping judged: same kind, same size, same time. A
    // link moves no audio, and its target's size and time change with every tag write through the
    // target's own row: for an indexed link, being a link to a file is enough.
    const db::Value link = (*row)["is_link"];
    const bool indexed_link = link.is_int() && link.as_int() != 0;
    const auto now =
        scanner::check_indexed(root, src, link.is_int() ? std::optional<bool>(indexed_link) : std::nullopt);
    const db::Value size = (*row)["size"], mtime = (*row)["mtime"];
    const bool judged_content = !(now.link && indexed_link);
    if (judged_content &&
        (!size.is_int() || size.as_int() != now.size || !mtime.is_real() || mtime.as_real() != now.mtime))
      throw tonwart::Error("Die Datei wurde seit dem Einlesen verändert: " + src);
    std::vector<std::string> parts{std::string(scanner::DUP_DIR)};
    for (auto& f : folders_of(*rel)) parts.push_back(std::move(f));
    make_real_folders(root, parts);
    // A name can be taken between looking and moving (by another program): then the next one.
    for (int attempt = 0; attempt < 100 && !move.moved; ++attempt) {
      dst = _free_target(fs::path(root) / scanner::DUP_DIR / *rel);
      move = journaled_move(conn, src, dst);
    }
    if (!move.moved) throw tonwart::Error("Kein freier Name im Ordner Duplikate für " + src);
  } catch (const db::DbError&) {
    throw;
  } catch (const std::exception& e) {
    note_failure(counts, src, e);
    return Outcome::done;
  }
  const db::Blob snapshot = _snapshot(*row);
  std::optional<Turn> turn;
  try {
    turn.emplace(conn);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    conn.execute("INSERT INTO moves (file_id, src, dst, ts, snapshot) VALUES (?, ?, ?, ?, ?)",
                 {id, src, dst.string(), now, snapshot});
    const std::int64_t move_id = conn.last_insert_rowid();
    conn.execute("DELETE FROM files WHERE id = ?", {id});
    if (move.entry) db::journal_close(conn, *move.entry);
    conn.commit();
    moved.push_back(move_id);
  } catch (...) {
    auto failure = std::current_exception();
    if (turn) turn->discard();
    put_back(dst, src, failure, [&] { close_journal(conn, move.entry); });
  }
  return Outcome::done;
}

}  // namespace

std::vector<std::int64_t> move_files(db::Connection& conn, const std::string& root,
                                     std::span<const std::int64_t> file_ids, MoveCounts* counts) {
  std::lock_guard order(moves_mutex());
  check_dup_dir(root);
  const LinkTargets links(conn);
  const std::unordered_set<std::int64_t> requested(file_ids.begin(), file_ids.end());
  std::vector<std::int64_t> moved, waiting;
  for (const std::int64_t id : file_ids)
    if (move_one(conn, root, id, links, &requested, moved, counts) == Outcome::wait_for_links) waiting.push_back(id);
  // The files whose links were all to go: once those have gone (or failed and stayed).
  for (const std::int64_t id : waiting) move_one(conn, root, id, links, nullptr, moved, counts);
  return moved;
}

std::int64_t undo_moves(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& move_ids) {
  std::lock_guard order(moves_mutex());
  const std::vector<Move> moves = read_moves(conn, move_ids);
  const std::string root = db::get_setting(conn, "root").value_or("");
  std::int64_t restored = 0;
  for (const Move& m : moves) {
    file_turns::FileTurn file_turn(m.src);
    // Still standing? Another request may have undone it since it was read.
    if (!conn.query_one("SELECT 1 FROM moves WHERE id = ? AND undone = 0", {m.id})) continue;
    // A moved link is moved as a link and may point nowhere from the duplicates folder; anything
    // else that now lies at dst (a folder, a pipe) is not what was moved there.
    struct stat st;
    if (::lstat(m.dst.c_str(), &st) != 0 || lexists(m.src)) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      logger()->warn("{} ist keine Datei mehr und bleibt im Ordner Duplikate", m.dst);
      continue;
    }
    const fs::path src(m.src);
    Journaled move;
    try {
      // Back below the root only through real folders: a folder swapped for a link would send the
      // file out of the library.
      if (const auto rel = relative_to_root(m.src, root))
        make_real_folders(root, folders_of(*rel));
      else if (src.has_parent_path())
        fs::create_directories(src.parent_path());
      move = journaled_move(conn, m.dst, m.src);
    } catch (const db::DbError&) {
      throw;
    } catch (const std::exception& e) {
      logger()->error("Zurücklegen von {} fehlgeschlagen: {}", m.src, e.what());
      continue;
    }
    if (!move.moved) continue;  // the old place was taken meanwhile: the move stays standing
    std::optional<Turn> turn;
    try {
      turn.emplace(conn);
      _restore_row(conn, m, m.src);
      conn.execute("UPDATE moves SET undone = 1 WHERE id = ?", {m.id});
      if (move.entry) db::journal_close(conn, *move.entry);
      conn.commit();
    } catch (const db::DbError&) {
      auto failure = std::current_exception();
      if (turn) turn->discard();
      put_back(m.src, m.dst, failure, [&] { close_journal(conn, move.entry); });
    } catch (const std::exception& e) {
      // The file cannot be read for its row: back into the duplicates folder, the move stands.
      if (turn) turn->discard();
      try {
        put_back(m.src, m.dst, std::current_exception(), [&] { close_journal(conn, move.entry); });
      } catch (const std::exception&) {
      }
      logger()->error("Zurücklegen von {} fehlgeschlagen: {}", m.src, e.what());
      continue;
    }
    ++restored;
  }
  _cleanup_empty_dirs(moves);
  return restored;
}

void _cleanup_empty_dirs(std::span<const Move> moves) {
  for (const Move& m : moves) {
    fs::path d = fs::path(m.dst).parent_path();
    // Only real folders: a link is never removed, nor anything it points at.
    while (d.has_filename() && fs::is_directory(fs::symlink_status(d)) && fs::is_empty(d)) {
      fs::remove(d);
      if (d.filename() == scanner::DUP_DIR) break;
      d = d.parent_path();
    }
  }
}

}  // namespace tonwart::duplicates
