// The pieces of a grouping pass, for the module and its tests (and the benchmark): not for other
// modules, which call find_groups (grouping.h).
//
// Thread-safety: the pure pieces (best_of, the edge generators, UnionFind objects that are not
// shared) may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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
  db::Blob fp_raw;  // the stored raw fingerprint; empty when null
  std::optional<std::int64_t> size;
  bool is_link = false;  // the path is a symbolic link (to another file of the library, often)

  double dur() const { return duration.value_or(0.0); }
};

// The records of every `files` row whose error is null, in ascending id order. Throws db::DbError
// when a column has an unusable type.
std::vector<FileRecord> read_records(db::Connection& conn);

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

// How many of artist, title, album, genre and year are neither null nor empty.
int _filled(const FileRecord& row);

// The id of the record to keep: lossless before lossy (null as 0), then higher bitrate (null as 0),
// then more filled fields, then a regular file before a link (keeping a link and moving away its
// target would leave it pointing nowhere), then the larger file (a copy cut short reads like the
// whole in its header), then the shorter path in characters; on a complete tie the first record
// given. Throws std::invalid_argument for an empty list.
std::int64_t best_of(std::span<const FileRecord* const> rows);
std::int64_t best_of(std::span<const FileRecord> rows);

// What best_of compares, place by place; larger ranks higher in every place.
using RankKey = std::tuple<int, std::int64_t, int, int, std::int64_t, std::int64_t>;
RankKey rank_key(const FileRecord& r);
// The names of the places of RankKey, in order.
inline constexpr std::array<std::string_view, 6> RANK_REASONS = {"lossless", "bitrate", "tags",
                                                                 "file",     "size",    "path"};
// The name of the first place in which `better` ranks above `worse`, or "tie" when none differs.
std::string_view rank_reason(const FileRecord& better, const FileRecord& worse);

// ---- the user's own choice of the file to keep -------------------------------------------------

// The stored choices: the path of the chosen file -> the group's member paths when it was chosen
// (members_signature).
using KeepChoices = std::unordered_map<std::string, std::string>;
KeepChoices read_keep_choices(db::Connection& conn);
// One text for a set of member paths, whatever their order.
std::string members_signature(std::vector<std::string> paths);
// The member the user chose to keep while the group had exactly these members, if any.
std::optional<std::int64_t> chosen_keep(const KeepChoices& choices, std::span<const FileRecord* const> rows);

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

}  // namespace tonwart::duplicates
