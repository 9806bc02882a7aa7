// The pieces of a grouping pass, for the module and its tests (and the benchmark): not for other
// modules, which call find_groups (grouping.h).
//
// Thread-safety: the pure pieces (best_of, the edge generators, UnionFind objects that are not
// shared) may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping.h"
#include "library/db.h"

namespace tonwart::duplicates {

// What grouping reads of one `files` row (rows with an error take part in nothing).
struct FileRecord {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> hash;
  std::optional<double> duration;  // null counts as 0 wherever durations are compared
  std::optional<std::int64_t> bitrate;
  std::optional<std::int64_t> lossless;
  std::optional<std::string> artist, title, album, genre, year;
  db::Blob fp_raw;  // the raw fingerprint, when given with the record (read_records leaves it empty)
  std::size_t fp_stored = 0;  // the stored fingerprint's length in bytes, when fp_raw is not given
  std::optional<std::int64_t> size;
  bool is_link = false;         // the path is a symbolic link (to another file of the library, often)
  std::optional<double> mtime;  // the modification time as indexed (seconds)
  // What the file's spectrum tells (fingerprint phase): its effective bandwidth in Hz, and 1 when
  // that ends in a lossy encoder's low-pass cliff, else 0. Null when not measured yet or when the
  // measure failed (stored as bandwidth −1).
  std::optional<double> bandwidth;
  std::optional<int> cliff;

  double dur() const { return duration.value_or(0.0); }
  std::size_t fp_bytes() const { return fp_raw.empty() ? fp_stored : fp_raw.size(); }
};

// A stored bandwidth and cliff as FileRecord holds them: a failed measure (bandwidth −1) is none.
void set_sound(FileRecord& rec, std::optional<double> bandwidth, std::optional<std::int64_t> cliff);

// The records of every `files` row whose error is null, in ascending id order, each with the length
// of its fingerprint but not the fingerprint itself (a million of them would take 4 GB). Throws
// db::DbError when a column has an unusable type.
// With `slice`, each record that has a fingerprint is handed to it with the bytes of its index
// slice, read in the same statement. `expected` rows are made room for at once (a bound, when
// known, spares the copies of a growing list).
std::vector<FileRecord> read_records(
    db::Connection& conn,
    const std::function<void(const FileRecord&, std::span<const std::uint8_t>)>& slice = {},
    std::size_t expected = 0);

// Where the fingerprint pass and the name veto get fingerprints from: the records' own fp_raw, or
// the database, which is read for the index slices in one ordered pass and for the whole
// fingerprints of the files about to be compared, a batch at a time.
class FingerprintSource {
 public:
  virtual ~FingerprintSource() = default;
  // Calls each(k, slice) with the items INDEX_SLICE of files[k], for every k in order; `files` are
  // in ascending id order. A file whose fingerprint is gone meanwhile gives an empty slice.
  virtual void slices(std::span<const FileRecord* const> files,
                      const std::function<void(std::size_t, const fingerprint::Raw&)>& each) = 0;
  // The whole fingerprints of `files` by id (a fingerprint gone meanwhile is empty).
  virtual std::unordered_map<std::int64_t, fingerprint::Raw> whole(
      std::span<const FileRecord* const> files) = 0;
};
// The fingerprints the records hold.
std::unique_ptr<FingerprintSource> given_fingerprints();
// The fingerprints stored in `conn`'s files table, which must not change while they are read.
std::unique_ptr<FingerprintSource> stored_fingerprints(db::Connection& conn);

// A disjoint-set forest over file ids: `parent` maps an id to its parent; no ranks or sizes.
class UnionFind {
 public:
  // The root of x; x joins the forest as its own root when it is new. Halves the path on the way.
  std::int64_t find(std::int64_t x);
  // Unites the trees of a and b: the root of b gets the root of a as its parent. ("union" is a
  // keyword, hence the underscore.)
  void union_(std::int64_t a, std::int64_t b);

  std::unordered_map<std::int64_t, std::int64_t> parent;
};

// ---- the user's own choice of the file to keep -------------------------------------------------

// The stored choices: the path of the chosen file -> the group's member paths when it was chosen
// (members_signature).
using KeepChoices = std::unordered_map<std::string, std::string>;
KeepChoices read_keep_choices(db::Connection& conn);
// One text for a set of member paths, whatever their order.
std::string members_signature(std::vector<std::string> paths);
// The member the user chose to keep while the group had exactly these members, if any.
std::optional<std::int64_t> chosen_keep(const KeepChoices& choices, std::span<const FileRecord* const> rows);

// The pairs of files the user set apart (apart_choices), by the ids of the records read, and the
// files of each tree of a forest that have such partners: a union that would bring two of them into
// one tree is refused.
class Apart {
 public:
  Apart() = default;
  Apart(db::Connection& conn, std::span<const FileRecord> records);
  // Whether uniting the trees of a and b in `joined` would join two files set apart.
  bool keeps_apart(UnionFind& joined, std::int64_t a, std::int64_t b);
  // After the tree of `absorbed` was united into that of `root`.
  void joined(std::int64_t root, std::int64_t absorbed);

 private:
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> partners_;  // id -> ids set apart from it
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> held_;      // root -> its files with partners
};

// ---- unticked duplicates (ticks.cpp) -------------------------------------------------------------

// Whether `path` counts as part of the library below `root` (an empty root: every path).
bool inside_library(const std::string& path, const std::string& root);
// The stored unticks: the path of an unticked file -> the member signatures it was unticked under.
using Unticks = std::unordered_map<std::string, std::vector<std::string>>;
Unticks read_unticks(db::Connection& conn);
// Whether the untick of `path` holds in a group whose members' signature is `signature`.
bool holds(const Unticks& unticks, const std::string& path, const std::string& signature);
// Before the file at `path` leaves the groups `groups` (its move): the unticks that hold in each of
// them are stored for the members that stay, under the signature of the group without it. Stages.
void carry_unticks(db::Connection& conn, std::span<const std::int64_t> groups, const std::string& path);
// The ids of the duplicate groups (not versions) that `filters` shows, in id order.
std::vector<std::int64_t> shown_group_ids(db::Connection& conn, const GroupQuery& filters);

using Edge = std::pair<std::int64_t, std::int64_t>;

// Exact edges: per non-empty hash value (in the order of its first record), a star from its first
// id to each later one, in record order.
std::vector<Edge> _hash_edges(std::span<const FileRecord> rows);

// Fingerprint edges (a, b), a having the smaller id, in ascending order of the pair's positions
// among the records with a fingerprint: pairs sharing at least MIN_SHARED distinct values among
// their items INDEX_SLICE (values held by more than MAX_POSTING files ignored), whose durations
// differ by at most max(3.0, 2 % of a's duration), and whose similarity reaches
// fingerprint::THRESHOLD. Throws tonwart::Error for a blob whose length is not a multiple of 4.
std::vector<Edge> _fingerprint_edges(std::span<const FileRecord> rows, FingerprintStats* stats = nullptr);
// Most values of a library stand in one file only. Two bitmaps over a hash of the value ("seen",
// "seen again") let only values that may be held twice into the index: every value held by two or
// more files passes, so the filter changes no result; it only keeps the index small.
class RepeatFilter {
 public:
  explicit RepeatFilter(std::size_t files);  // sized for at least this many fingerprints
  void add(const fingerprint::Raw& slice, FingerprintStats& st);
  void finish();   // lets go of "seen"; only passes() is asked from then on
  void release();  // lets go of both bitmaps; nothing may be asked from then on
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
  std::vector<std::uint64_t> seen_, again_;
};

// The same with the fingerprints from `source`; with `built`, the repeat filter is that one, fed
// with every slice already (its counts in `built_stats`), and released once the index is gathered.
std::vector<Edge> _fingerprint_edges(std::span<const FileRecord> rows, FingerprintSource& source,
                                     FingerprintStats* stats = nullptr, RepeatFilter* built = nullptr,
                                     const FingerprintStats& built_stats = {});

struct NameEdge {
  std::int64_t a, b;
  bool variant;  // the two files differ in their variant markers
  bool operator==(const NameEdge&) const = default;
};

// Name edges: the window pass over the entries sorted by (duration, key, id) links keys that are
// equal or reach NAME_THRESHOLD within MAX_DURATION_DIFF seconds (variant when the marker sets
// differ); the key pass links equal keys with different markers more than MAX_DURATION_DIFF apart
// (always variant). A record whose key has an empty title part takes no part.
std::vector<NameEdge> _name_edges(std::span<const FileRecord> rows, NameStats* stats = nullptr);

// Whether both records have a fingerprint and the two are alike below NAME_VETO.
bool fingerprints_differ(const FileRecord& a, const FileRecord& b);
// fingerprints_differ for each pair, with the fingerprints from `source`, a batch at a time.
std::vector<bool> fingerprints_differ(std::span<const std::pair<const FileRecord*, const FileRecord*>> pairs,
                                      FingerprintSource& source);

// Renews the rows of dup_texts, each group's members' folded texts for the view's text filter, of
// one group or of every group (staged, not committed): whoever writes groups or their members calls
// it.
void renew_dup_texts(db::Connection& conn, std::optional<std::int64_t> group = std::nullopt);

// The groups the file row `file_id` is a member of.
std::vector<std::int64_t> groups_of(db::Connection& conn, std::int64_t file_id);
// After members left the groups `groups` (their rows deleted): a group left with fewer than two
// members goes, the others get their orders and texts renewed. Stages only.
void settle_groups(db::Connection& conn, std::span<const std::int64_t> groups);

// list_groups, where a text filter takes the files it names from the text index up to `few` of them
// (-1: never) and otherwise looks at each group.
nlohmann::ordered_json _list_groups(db::Connection& conn, const GroupQuery& query, std::int64_t few);

// Test seam: called by find_groups when the groups are made and about to be written. Unset in the
// program.
namespace test_seam {
extern void (*before_write)();
}  // namespace test_seam

}  // namespace tonwart::duplicates
