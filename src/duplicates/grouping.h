// Duplicate grouping: find_groups rebuilds the tables dup_groups and dup_members from `files`.
// Files holding the same recording are linked by equal content hash ("exact"), alike acoustic
// fingerprints ("fingerprint") or alike artist/title keys with nearly equal duration ("name");
// linked files form a duplicate group with one member to keep and the others marked "dup". Files
// whose keys are alike but whose variant markers (live, remix, ...) differ are versions of one
// song, not copies: they form version groups ("similar") and are never marked as duplicates.
//
// The pieces of a pass (reading the records, the three edge generators, choosing the file to keep)
// are declared in grouping_internal.h for the module and its tests.
//
// Thread-safety: every function that takes a connection uses it from the calling thread only (one
// caller per connection at a time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.h"

namespace tonwart::duplicates {

// Lowest fuzzy ratio of two keys that makes a name edge.
inline constexpr double NAME_THRESHOLD = 90;
// Seconds: largest duration difference of a name edge; lower bound of the fingerprint duration
// tolerance; smallest difference for the key pass of the name edges.
inline constexpr double MAX_DURATION_DIFF = 3.0;
// Positions [begin, end) of each raw fingerprint that enter the candidate index (items 8 to 207).
struct Slice {
  std::size_t begin, end;
};
inline constexpr Slice INDEX_SLICE{8, 208};
// Fewest distinct index values two fingerprints must share before they are compared.
inline constexpr std::size_t MIN_SHARED = 4;
// Most files an index value may belong to; a value held by more files is ignored.
inline constexpr std::size_t MAX_POSTING = 50;
// Below this fingerprint similarity two files are clearly different recordings (re-encodes of one
// recording measure 0.95 and more, different songs 0.66 and less): alike names alone then make no
// duplicate of them.
inline constexpr double NAME_VETO = 0.7;
// Group kinds of duplicate groups, most certain first: the position is the kind's rank.
inline constexpr std::array<std::string_view, 3> KIND_RANK = {"exact", "fingerprint", "name"};
// Kind of the version groups and role of their members.
inline constexpr std::string_view SIMILAR = "similar";
// Role of a member of a duplicate group that lies in a reference folder and is not the file to keep:
// a duplicate that is never offered for moving.
inline constexpr std::string_view PROTECTED = "protected";

// The rank of a duplicate-group kind in KIND_RANK; throws std::invalid_argument for another text.
int kind_rank(std::string_view kind);

// Counters of one fingerprint-edge pass (for the benchmark).
struct FingerprintStats {
  std::size_t files = 0;          // records with a fingerprint
  std::size_t index_values = 0;   // slice items of all files
  std::size_t index_entries = 0;  // (value, file) entries that passed the repeat filter
  std::size_t postings_used = 0;  // values held by 2 to MAX_POSTING files
  std::size_t candidates = 0;     // pairs sharing at least MIN_SHARED values
  std::size_t compared = 0;       // candidates that passed the duration check
  std::size_t edges = 0;
};

// Counters of one name-edge pass (for the benchmark): how the window pass was pruned.
struct NameStats {
  std::size_t entries = 0;        // records with a key whose title part is not empty
  std::size_t window_pairs = 0;   // pairs within MAX_DURATION_DIFF of each other in the sorted list
  std::size_t length_pruned = 0;  // skipped because their key lengths cannot reach the threshold
  std::size_t count_pruned = 0;   // skipped because their character counts cannot reach it
  std::size_t lcs_runs = 0;       // pairs whose longest common subsequence was computed
  std::size_t window_edges = 0;
  std::size_t key_edges = 0;
};

// Where the time of one find_groups went (for the benchmark): wall-clock seconds and CPU seconds
// of the thread that ran the pass. The fingerprint and name passes run side by side.
struct PassTime {
  double wall_s = 0, cpu_s = 0;
};
struct GroupStats {
  PassTime read, hash_edges, fingerprint_edges, name_edges, side_by_side, write;
  FingerprintStats fingerprint;
  NameStats name;
};

// Rebuilds dup_groups and dup_members from the rows of `files` without error: duplicate groups
// first (in the order their first edge reached them), then version groups; member lists in
// ascending id order. A name edge between two files whose fingerprints are both known and alike
// below NAME_VETO is dropped. A group's kind is the least certain kind among the edges that join
// it when the strongest are taken first (three copies joined by hash are "exact", whatever weaker
// edges also run between them). Deletes the old groups, inserts the new ones and commits once;
// returns the number of groups written. A file whose row another connection removes between the
// reading and the writing makes it read the rows again (at most three times in all). Otherwise it
// catches nothing: on any error (database, malformed blob) nothing is committed and the staged
// changes stay on the connection for the caller to discard.
std::int64_t find_groups(db::Connection& conn, GroupStats* stats = nullptr);

// ---- reading the groups ------------------------------------------------------------------------

// One page of groups, duplicate groups or (similar) version groups, in id order: {"total": number
// of groups of that family, "groups": [{"id", "kind", "members": [file rows with their role, the
// kept file first, then by path]}]}. A negative limit means all; a negative offset skips none.
nlohmann::ordered_json list_groups(db::Connection& conn, bool similar, long long limit, long long offset);

// What a page of the review asks for: a family, optional filters, an order and a window.
struct GroupQuery {
  bool similar = false;
  std::optional<std::string> kind;    // one kind of duplicate group only (exact, fingerprint, name)
  std::optional<std::string> folder;  // groups with a member below this folder
  // Groups with a member whose artist, title or path holds this text; case and composition do not
  // matter, "%" and "_" are wildcards.
  std::optional<std::string> search;
  std::string sort = "id";  // one of GROUP_SORTS
  bool descending = false;
  long long limit = 100, offset = 0;  // a negative limit means all; a negative offset skips none
};
// The orders a page may ask for: by group id, kind (most certain first), the first file's artist and
// title, its path, the number of members, the size of the files marked as duplicates.
inline constexpr std::array<std::string_view, 6> GROUP_SORTS = {"id",   "kind",    "title",
                                                                "path", "members", "size"};

// One page of groups as list_groups gives it ("total" counts the groups that pass the filters), each
// member also telling why it ranks where it does and what joins it to the group:
//   "rank" (1 = the file to keep), "reason" (the first of lossless, bitrate, tags, file, size, path
//   in which it falls behind the member ranked above it; for the file to keep, in which it leads the
//   second, or "user" when the user chose it), "is_link" and for a link "link_target" (the file it
//   points at), "linked_from" (the paths of links in the library pointing at it: a move leaves it in
//   place), "same_content" (its content hash equals the kept file's), "similarity" (percent of
//   fingerprint likeness to the kept file, when both have one), "key" (the normalised artist-title
//   key), "markers" (its version marks: live, remix, ...), "bandwidth" (Hz of content its spectrum
//   holds) and "cliff" (true when that ends in a lossy encoder's low-pass cliff), both null when
//   not measured, "outside" (it does not lie below the library folder, so it never moves) and for a
//   member marked "dup" "ticked" (chosen for moving: not outside and not unticked by the user, see
//   set_ticks).
// The group also tells "user_choice" (the file to keep is the user's own choice). Throws
// std::invalid_argument for a sort that is not one of GROUP_SORTS.
nlohmann::ordered_json list_groups(db::Connection& conn, const GroupQuery& query);

// The user makes `file_id` the file to keep of duplicate group `group_id` and its other members
// duplicates, stored (by path) so that a later grouping keeps the choice while the group has the
// same member paths. Commits.
enum class KeepOutcome { done, no_group, not_member };
KeepOutcome choose_keep(db::Connection& conn, std::int64_t group_id, std::int64_t file_id);

// "Keine Doppelten": the user says the files of duplicate group `group_id` are not duplicates of each
// other (with `file_id`: that member is no duplicate of the others). Stored by path; from the next
// grouping on they are never joined into one group again. Commits; the caller regroups.
enum class ApartOutcome { done, no_group, not_member };
ApartOutcome set_apart(db::Connection& conn, std::int64_t group_id, std::optional<std::int64_t> file_id);
// The stored choices, newest first: [{"id", "file" (the one file set apart, or null: all of them),
// "paths" (the group's member paths then), "ts"}].
nlohmann::ordered_json apart_choices(db::Connection& conn);
// Takes choice `id` back; false when there is none. Commits; the caller regroups.
bool forget_apart(db::Connection& conn, std::int64_t id);

// ---- the user's unticked duplicates ------------------------------------------------------------
// Every file marked "dup" counts as chosen for moving (ticked) until the user unticks it. An untick
// is stored by the file's path with its group's member paths (members_signature) and holds while
// the group has exactly those members, through regroupings, rescans and restarts; a move of another
// member carries it over to the group that remains (and it holds again when that move is undone).
// A file outside the library folder is never ticked: it never moves.

// The "dup" files of the groups that `filters` shows (its family, kind, folder and text filter;
// its order and window do not matter: every page), in group order.
struct ShownDups {
  std::int64_t groups = 0;             // the groups shown
  std::vector<std::int64_t> ticked;    // below the library folder and not unticked
  std::vector<std::int64_t> unticked;  // below the library folder and unticked by the user
  std::vector<std::int64_t> outside;   // not below the library folder (`root`)
};
// Reads only, in one read snapshot. An empty `root` means no library folder: no file counts as outside.
ShownDups shown_dups(db::Connection& conn, const GroupQuery& filters, const std::string& root);

// How set_ticks changes each file.
enum class Tick { on, off, invert };
// Ticks, unticks or inverts the given files, or with no ids every "dup" file of the groups that
// `filters` shows. Files that are not marked "dup" in a duplicate group, and files outside the
// library folder, are passed over. Ticking forgets every stored untick of the file. Commits;
// returns the number of files unticked now over all groups.
std::int64_t set_ticks(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids, Tick tick,
                       const GroupQuery& filters, const std::string& root);
// The number of files marked "dup" below the library folder whose untick holds. Reads only.
std::int64_t unticked_count(db::Connection& conn, const std::string& root);

// Duplicate files and duplicate groups (version groups not counted).
struct GroupCounts {
  std::int64_t dup_files = 0, dup_groups = 0;
};
GroupCounts group_counts(db::Connection& conn);

// Removes the groups that moves left with fewer than two members, and commits.
void drop_small_groups(db::Connection& conn);

}  // namespace tonwart::duplicates
