// The pieces of moving and undoing, for the module and its tests: not for other modules, which
// call moves.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "duplicates/moves.h"
#include "library/db.h"
#include "platform/files.h"

namespace spdlog {
class logger;
}

namespace tonwart::duplicates {

// The link rows of the library by the file they point at, so that a move never takes away a file
// that a link staying in the library points at. Rows indexed before links were marked (is_link
// null) are looked at on the disk, unless `marked_only` (for what is only shown: such rows learn
// their mark at the next scan, and looking at every one of them costs a call per file).
class LinkTargets {
 public:
  explicit LinkTargets(db::Connection& conn, bool marked_only = false);
  // The ids of the links that still have their row and point at the file at `path`.
  std::vector<std::int64_t> pointing_at(db::Connection& conn, const std::string& path) const;

 private:
  std::map<std::pair<dev_t, ino_t>, std::vector<std::int64_t>> by_file_;
};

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
// The same, asking the open folder `dir` (the one `path` names as its folder) which names are taken.
// Throws tonwart::Error when a name cannot be looked up.
std::filesystem::path _free_target(int dir, const std::filesystem::path& path);

// An entry in a folder held open: the folder's descriptor (the caller keeps it open), the entry's
// name in it, and its path as the records name it (for the journal and messages).
struct Place {
  int dir = -1;
  std::string name;
  std::filesystem::path path;
};

// Stages the row of a file just moved back to `src`: from the move's snapshot (path = src, a new id)
// when the snapshot's size and modification time equal the file's; otherwise (another file was put
// in its place), or without a snapshot, by indexing the file anew (scanner::index_file). Commits
// nothing. Throws what reading the file, the snapshot or the database throws.
void _restore_row(db::Connection& conn, const Move& move, const std::string& src);

// For each move: removes the folder of its dst while it is a real folder (never a link) and empty,
// climbing up, and stops after removing the nearest folder above dst named "Duplikate", or at the
// first folder that is missing, a link or not empty (hidden entries count); a dst with no such
// folder above it is left alone. The folders are opened from the one above "Duplikate" down
// without following links and removed relative to their parents, so that a folder swapped for a
// link meanwhile leads nowhere outside. Throws std::filesystem::filesystem_error when a removal
// fails for another reason.
void _cleanup_empty_dirs(std::span<const Move> moves);

// The snapshot of a `files` row: every column but `id`, in column order, as CBOR (reals bit for
// bit, the blob byte for byte). read_snapshot gives the columns back with their types.
db::Blob snapshot(const db::Row& row);
std::vector<std::pair<std::string, db::Value>> read_snapshot(std::span<const std::uint8_t> snapshot);
// The snapshot of the columns `cols` (without `id`), as snapshot() makes it of a row.
db::Blob snapshot_of(std::span<const std::pair<std::string, db::Value>> cols);
// Sets the column `name` of snapshot columns to `value`, adding it when missing.
void set_column(std::vector<std::pair<std::string, db::Value>>& cols, std::string_view name, db::Value value);

// The applied and undone proposals of the file row `file_id` go along with its move `move_id`
// (table moved_proposals), before the row is deleted. Stages only.
void park_changes(db::Connection& conn, std::int64_t file_id, std::int64_t move_id);
// They come back to the file's restored row `file_id` when the move is undone, with their ids (their
// backups name them). Stages only.
void unpark_changes(db::Connection& conn, std::int64_t move_id, std::int64_t file_id);

// Moves an entry by a rename that never replaces, relative to the folders held open, so that what
// moves is the entry of the folder that was opened, wherever its path leads by now; when the rename
// fails (another file system), by copy_then_delete. A link moves as a link. Returns false, changing
// nothing, when something exists at `to`.
bool move_file(const Place& from, const Place& to);
// Copies a regular file (content, permission bits, access and modification times) or a link (as a
// link with the same text) to a new entry, then deletes the original. Returns false, changing
// nothing, when `to` exists. On failure nothing is left at `to` and `from` stays.
bool copy_then_delete(const Place& from, const Place& to);
// The same by path, for what is known only by its path (recovery after a killed process, putting a
// file back): each folder opened by its path, links on the way followed.
bool move_file(const std::filesystem::path& from, const std::filesystem::path& to);
bool copy_then_delete(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens a folder by its path, links on the way followed; throws tonwart::Error naming it.
platform::Fd open_folder(const std::filesystem::path& folder);

// ---- shared by moving, undoing and recovery -----------------------------------------------------

std::shared_ptr<spdlog::logger> logger();

// The process-wide order of moves and undos of moves: two requests never move files at once, so
// they can neither pick the same free name nor undo a move that the other is making.
std::mutex& moves_mutex();

// Both ends of a move that was made, their folders held open (descriptors of their own).
struct MoveEnds {
  platform::Fd from_dir, to_dir;
  Place from, to;
};

// Moves the file with a journal entry made durable first (see recover_moves). `moved` is false when
// `to` was taken (nothing moved); `entry` is the journal entry, which the caller's commit closes. A
// failed or refused move closes it at once. A caller that holds uncommitted changes gets no entry:
// committing it would take them along. `ends`, for a file that moved, keeps the folders it left
// and entered open, so that put_back takes it the same way back whatever their paths lead to by then.
struct Journaled {
  bool moved = false;
  std::optional<std::int64_t> entry;
  std::shared_ptr<const MoveEnds> ends;
};
Journaled journaled_move(db::Connection& conn, const Place& from, const Place& to);

// Removes a journal entry whose file is known to lie where the database has it; a failure is only
// logged, as recover_moves settles the entry at the next start.
void close_journal(db::Connection& conn, const std::optional<std::int64_t>& entry) noexcept;

// One file's database half. The file has already moved when it begins; when it fails, only its own
// staged changes are discarded (a savepoint protects what the caller staged before), so that the
// caller can move the file back and both halves are as they were.
class Turn {
 public:
  explicit Turn(db::Connection& conn);
  void discard() noexcept;

 private:
  db::Connection& conn_;
  bool nested_;
};

// The file went one way (`move`, which moved it) and its database half failed: it goes back the
// other way, between the same folders. The original failure is reported; when the way back fails
// too, the message says where the file now lies. `back_in_place` runs once the file is back.
[[noreturn]] void put_back(const Journaled& move, std::exception_ptr failure,
                           const std::function<void()>& back_in_place);

// src below root, worked out on the texts alone; nothing when src is not below root.
std::optional<std::string> relative_to_root(const std::string& src, const std::string& root);

// Creates the folders `parts` below `base` where missing, and returns the last one open (`base`
// itself for no parts; `base` is opened by its path, links followed). Each must be a real folder: a
// link met on the way (to somewhere outside the library, say) is refused with "Kein echter Ordner",
// and so is anything else that is not a folder.
platform::Fd make_real_folders(const std::filesystem::path& base, const std::vector<std::string>& parts);
// The same for folders that must exist already: nothing is created.
platform::Fd open_real_folders(const std::filesystem::path& base, const std::vector<std::string>& parts);

// The folder components of a relative path (all but its last component).
std::vector<std::string> folders_of(const std::string& rel);

// Whether anything, a dangling link too, exists at `p`.
bool lexists(const std::filesystem::path& p);

}  // namespace tonwart::duplicates
