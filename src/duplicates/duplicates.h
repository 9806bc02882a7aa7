// Duplicate grouping and the undoable moving of duplicates.
//
// find_groups rebuilds the tables dup_groups and dup_members from `files`: files holding the same
// recording are linked by equal content hash ("exact"), alike acoustic fingerprints ("fingerprint")
// or alike artist/title keys with nearly equal duration ("name"); linked files form a duplicate
// group with one member to keep and the others marked "dup". Files whose keys are alike but whose
// variant markers (live, remix, ...) differ are versions of one song, not copies: they form version
// groups ("similar") and are never marked as duplicates.
//
// move_files moves chosen files into the folder "Duplikate" directly under the library root,
// keeping a snapshot of each file row in its move record; undo_moves brings them back and restores
// the rows from the snapshots, so fingerprints, lookup results and languages survive the round trip.
//
// Thread-safety: every function that takes a connection uses it from the calling thread only (one
// caller per connection at a time). The pure helpers (ratio, best_of, the edge generators, UnionFind
// objects that are not shared) may run on several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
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

// The rank of a duplicate-group kind in KIND_RANK; throws std::invalid_argument for another text.
int kind_rank(std::string_view kind);

// ---- grouping ----------------------------------------------------------------------------------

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

// The records of every `files` row whose error is null, in ascending id order. Reads in pages so
// the result is the only large thing held. Throws db::DbError when a column has an unusable type.
std::vector<FileRecord> _read_records(db::Connection& conn);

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

// The fuzzy ratio of two texts: 100 · 2L / (|a| + |b|), L being the length of their longest common
// subsequence counted in bytes (keys are ASCII, so bytes are characters); 100 for two empty texts.
double ratio(std::string_view a, std::string_view b);
// The length of the longest common subsequence of two byte strings (bit-parallel, any length).
std::size_t _lcs_length(std::string_view a, std::string_view b);

using Edge = std::pair<std::int64_t, std::int64_t>;

// Exact edges: per non-empty hash value (in the order of its first record), a star from its first
// id to each later one, in record order.
std::vector<Edge> _hash_edges(std::span<const FileRecord> rows);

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

// Name edges: the window pass over the entries sorted by (duration, key, id) links keys that are
// equal or reach NAME_THRESHOLD within MAX_DURATION_DIFF seconds (variant when the marker sets
// differ); the key pass links equal keys with different markers more than MAX_DURATION_DIFF apart
// (always variant). A record whose key has an empty title part takes no part.
std::vector<NameEdge> _name_edges(std::span<const FileRecord> rows, NameStats* stats = nullptr);

// Whether both records have a fingerprint and the two are alike below NAME_VETO.
bool _fingerprints_differ(const FileRecord& a, const FileRecord& b);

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
// edges also run between them). Deletes the old groups, inserts the new ones and commits once; returns the
// number of groups written. Catches nothing: on any error (database, malformed blob) nothing is
// committed and the staged changes stay on the connection for the caller to discard.
std::int64_t find_groups(db::Connection& conn, GroupStats* stats = nullptr);

// ---- moving and undo ---------------------------------------------------------------------------

// One row of `moves`.
struct Move {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::string src{}, dst{};
  double ts = 0;
  std::optional<db::Blob> snapshot{};
  std::int64_t undone = 0;
};

// A path at which nothing exists: `path` itself, else "<stem> (n)<suffix>" in the same folder for
// the first free n = 2, 3, ... The suffix is the name's last extension (from a dot that is neither
// its first nor its last character), empty when there is none. Dangling links count as taken. A
// name that would pass the file system's name limit (NAME_MAX bytes) is shortened in its stem, on a
// character boundary, so that the number and the extension fit.
std::filesystem::path _free_target(const std::filesystem::path& path);

// The duplicates folder root/Duplikate exists but is not a real folder (a link, say): moving into it
// would send files out of the library.
struct NotARealFolder : tonwart::Error {
  using tonwart::Error::Error;
};
// Throws NotARealFolder when root/Duplikate exists and is not a real folder; a missing one is fine.
void check_dup_dir(const std::string& root);

// What move_files left alone: files skipped by rule (outside the root, or pointed at by a link that
// stays), and files whose turn failed (each failure is logged with its file).
struct MoveCounts {
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
};

// Moves each given file (in the given order) to root/Duplikate/<its path below root>, renamed by
// _free_target when taken (a rename never replaces anything); records a move with a snapshot of its
// row, deletes the row (its group memberships and proposals go along) and commits, file by file.
// Ids without a row are passed over (so is an id given twice). Skipped and counted: files that do
// not lie below root (rows kept from an earlier root), and files that a link with a row points at.
// Before a file moves, its entry must still be what the scan indexed (scanner::check_indexed) with
// the indexed size and modification time, and every folder of its target must be a real one;
// otherwise its turn fails, is counted and logged, and the next file goes on. Returns the ids of
// the new move records in order. Throws NotARealFolder before any file when the duplicates folder
// is not a real folder. A database failure ends the call with that error: files handled before
// stay moved and committed; the failing file is back at its path with its row.
// Moves and undos of moves run one at a time process-wide; a file's move never overlaps a tag write
// of it (file_turns).
std::vector<std::int64_t> move_files(db::Connection& conn, const std::string& root,
                                     std::span<const std::int64_t> file_ids, MoveCounts* counts = nullptr);

// Undoes the standing moves (undone 0): all of them newest first, or those among `move_ids`
// (also newest first). A move whose file is missing in the duplicates folder (or is no longer a
// file or link there) or whose old path is taken is skipped and stays standing, and so is one whose
// way back below the root leads through a folder link or whose file cannot be read for its row
// (logged). Otherwise the file goes back, its row is restored (_restore_row), the move is marked
// undone, and that is committed. Then the folders left empty in the duplicates folder are removed.
// Returns the number of files restored. A database failure ends the call with that error and
// without the folder clean-up: moves handled before stay undone; the failing file is back in the
// duplicates folder and its move still stands. Runs one at a time with moves, process-wide.
std::int64_t undo_moves(db::Connection& conn,
                        const std::optional<std::vector<std::int64_t>>& move_ids = std::nullopt);

// Finishes the moves of move_files() and undo_moves() that a killed process left between the file
// and the commit (their journal entries), so that each file lies where the database has it: a file
// that moved goes back; a copy cut short is removed. Run at start-up, before anything else uses the
// database. A file that cannot be moved is logged and left. Each entry is removed and committed on
// its own. Moves made while the caller held uncommitted changes have no entry.
void recover_moves(db::Connection& conn);

// Stages the row of a file just moved back to `src`: from the move's snapshot (path = src, a new id)
// when the snapshot's size and modification time equal the file's; otherwise (another file was put
// in its place), or without a snapshot, by indexing the file anew (scanner::index_file). Commits nothing. Throws
// what reading the file, the snapshot or the database throws.
void _restore_row(db::Connection& conn, const Move& move, const std::string& src);

// For each move: removes the folder of its dst while it is a real folder (never a link) and empty,
// climbing up, and stops after removing a folder named "Duplikate", at the first folder that is
// missing, a link or not empty (hidden entries count), or at the file-system root. Throws std::filesystem::filesystem_error
// when a removal fails.
void _cleanup_empty_dirs(std::span<const Move> moves);

// The snapshot of a `files` row: every column but `id`, in column order, as CBOR (reals bit for
// bit, the blob byte for byte). _read_snapshot gives the columns back with their types.
db::Blob _snapshot(const db::Row& row);
std::vector<std::pair<std::string, db::Value>> _read_snapshot(std::span<const std::uint8_t> snapshot);

// Moves a file by a rename that never replaces; when the rename fails (another file system), by
// _copy_then_delete. Returns false, changing nothing, when something exists at `to`.
bool _move_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies a regular file (content, permission bits, access and modification times) to a new path,
// then deletes the original. Returns false, changing nothing, when `to` exists. On failure nothing
// is left at `to` and `from` stays.
bool _copy_then_delete(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tonwart::duplicates
