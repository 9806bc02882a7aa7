// The name edges: files whose artist/title keys are alike and whose durations are close (a
// window pass over the entries sorted by duration), and files with equal keys whose variant
// markers differ (a key pass).
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "duplicates/grouping_internal.h"
#include "duplicates/ratio.h"
#include "text/normalize.h"

namespace tonwart::duplicates {

namespace {

struct NameEntry {
  double dur;
  std::string key;
  normalize::MarkerSet markers;
  std::int64_t id;
};

// The key and markers of one record; nothing when its key has an empty title part.
std::optional<NameEntry> entry_of(const FileRecord& r) {
  const std::size_t slash = r.path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(r.path) : std::string_view(r.path).substr(slash + 1);
  auto opt = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  std::string key = normalize::norm_key(opt(r.artist), opt(r.title), name);
  const std::size_t dash = key.find(" - ");
  if (dash == std::string::npos || dash + 3 == key.size()) return std::nullopt;
  std::string text = r.title.value_or("");
  text += ' ';
  text += name;
  return NameEntry{r.dur(), std::move(key), normalize::variant_markers(text), r.id};
}

// The entries of the records in record order, on up to two threads (the normalisation is pure and
// thread-safe, and it is the costly part of the name pass).
std::vector<NameEntry> name_entries(std::span<const FileRecord> rows) {
  std::vector<std::optional<NameEntry>> slots(rows.size());
  auto work = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) slots[k] = entry_of(rows[k]);
  };
  const std::size_t threads =
      rows.size() < 2000 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
  if (threads == 1) {
    work(0, rows.size());
  } else {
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
  }
  std::vector<NameEntry> out;
  for (auto& e : slots)
    if (e) out.push_back(std::move(*e));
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

// The window pass. Entries are listed per key length: a pair whose lengths alone cannot reach the
// threshold (the subsequence is at most the shorter key) is never visited. Inside a compatible list
// the class counts bound the subsequence by the sum of the smaller counts, which is
// (|a| + |b| − distance) / 2; only pairs that pass both bounds get the exact computation.
class WindowPass {
 public:
  WindowPass(const std::vector<NameEntry>& entries, NameStats& st) : entries_(entries), st_(st) {
    for (const auto& e : entries) lengths_.push_back(e.key.size());
    std::sort(lengths_.begin(), lengths_.end());
    lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
    fill_lists();
    fill_reach();
    cursor_.assign(lengths_.size(), 0);
  }

  // Appends the edges of every entry with the later entries of its window.
  void run(std::vector<NameEdge>& out) {
    std::size_t window_end = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      window_end = std::max(window_end, i + 1);
      while (window_end < entries_.size() && entries_[window_end].dur - entries_[i].dur <= MAX_DURATION_DIFF)
        ++window_end;
      st_.window_pairs += window_end - i - 1;
      hits_.clear();
      visit(i);
      std::sort(hits_.begin(), hits_.end());
      for (std::uint32_t j : hits_)
        out.push_back({entries_[i].id, entries_[j].id, !(entries_[i].markers == entries_[j].markers)});
    }
    st_.length_pruned = st_.window_pairs - visited_;
  }

 private:
  std::size_t length_index(std::size_t len) const {
    return static_cast<std::size_t>(std::lower_bound(lengths_.begin(), lengths_.end(), len) -
                                    lengths_.begin());
  }

  void fill_lists() {
    lists_.resize(lengths_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Slot s{};
      for (unsigned char c : entries_[i].key) ++s.hist[char_class(c)];  // meaningful only when !exact
      s.dur = entries_[i].dur;
      s.pos = static_cast<std::uint32_t>(i);
      s.exact = entries_[i].key.size() > MAX_COUNTED;
      lists_[length_index(entries_[i].key.size())].push_back(s);
    }
  }

  // For each length, the contiguous range of lengths it can reach the threshold with.
  void fill_reach() {
    const std::size_t kinds = lengths_.size();
    reach_.resize(kinds);
    for (std::size_t a = 0; a < kinds; ++a) {
      std::size_t lo = a, hi = a;
      auto ok = [&](std::size_t b) {
        return ratio_of(std::min(lengths_[a], lengths_[b]), lengths_[a] + lengths_[b]) >= NAME_THRESHOLD;
      };
      while (lo > 0 && ok(lo - 1)) --lo;
      while (hi + 1 < kinds && ok(hi + 1)) ++hi;
      reach_[a] = {lo, hi + 1};
    }
  }

  // Collects in hits_ the later entries of i's window that reach the threshold with it.
  void visit(std::size_t i) {
    const NameEntry& ei = entries_[i];
    const std::size_t la = ei.key.size();
    const std::size_t li = length_index(la);
    while (lists_[li][cursor_[li]].pos < i) ++cursor_[li];
    const Slot& si = lists_[li][cursor_[li]];  // entry i itself: each list is in sorted order
    std::optional<LcsPattern> pattern;
    for (std::size_t l = reach_[li].first; l < reach_[li].second; ++l) {
      const std::vector<Slot>& list = lists_[l];
      std::size_t& c = cursor_[l];
      while (c < list.size() && list[c].pos <= i) ++c;
      const std::size_t lb = lengths_[l];
      for (std::size_t k = c; k < list.size() && list[k].dur - ei.dur <= MAX_DURATION_DIFF; ++k) {
        const Slot& sj = list[k];
        ++visited_;
        if (!si.exact && !sj.exact &&
            ratio_of((la + lb - count_distance(si.hist, sj.hist)) / 2, la + lb) < NAME_THRESHOLD) {
          ++st_.count_pruned;
          continue;
        }
        const std::string& kj = entries_[sj.pos].key;
        if (lb == la && kj == ei.key) {
          hits_.push_back(sj.pos);
          continue;
        }
        if (!pattern) pattern.emplace(ei.key);
        ++st_.lcs_runs;
        if (ratio_of(pattern->lcs(kj), la + lb) >= NAME_THRESHOLD) hits_.push_back(sj.pos);
      }
    }
  }

  const std::vector<NameEntry>& entries_;
  NameStats& st_;
  std::vector<std::size_t> lengths_;                        // the distinct key lengths, ascending
  std::vector<std::vector<Slot>> lists_;                    // per length, the entries in sorted order
  std::vector<std::pair<std::size_t, std::size_t>> reach_;  // per length, the lengths it can reach
  std::vector<std::size_t> cursor_;                         // per list: first slot after the current entry
  std::vector<std::uint32_t> hits_;
  std::size_t visited_ = 0;
};

// The key pass: equal keys more than the window apart whose markers differ are versions.
void key_pass(const std::vector<NameEntry>& entries, std::vector<NameEdge>& out) {
  std::unordered_map<std::string_view, std::size_t> slot;
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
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
}

}  // namespace

std::vector<NameEdge> _name_edges(std::span<const FileRecord> rows, NameStats* stats) {
  NameStats st;
  std::vector<NameEntry> entries = name_entries(rows);
  std::sort(entries.begin(), entries.end(), [](const NameEntry& x, const NameEntry& y) {
    if (x.dur != y.dur) return x.dur < y.dur;
    if (int c = x.key.compare(y.key)) return c < 0;
    return x.id < y.id;
  });
  st.entries = entries.size();
  std::vector<NameEdge> out;
  WindowPass(entries, st).run(out);
  st.window_edges = out.size();
  key_pass(entries, out);
  st.key_edges = out.size() - st.window_edges;
  if (stats) *stats = st;
  return out;
}

}  // namespace tonwart::duplicates
