// The undoable moving of duplicates: move_files moves chosen files into the folder "Duplikate"
// directly under the library root, keeping a snapshot of each file row in its move record;
// undo_moves brings them back and restores the rows from the snapshots, so fingerprints, lookup
// results and languages survive the round trip. recover_moves finishes what a killed process left.
//
// The pieces (free names, snapshots, the file move itself) are declared in moves_internal.h for the
// module and its tests.
//
// Thread-safety: every function uses its connection from the calling thread only (one caller per
// connection at a time). Moves and undos of moves run one at a time process-wide, and a file's move
// never overlaps a tag write of it (file_turns).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "library/db.h"

namespace tonwart::duplicates {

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
// row, deletes the row (its group memberships and proposals go along; the unticks of the members
// staying in its groups carry over to them, see set_ticks) and commits, file by file.
// Ids without a row are passed over (so is an id given twice). Skipped and counted: files that do
// not lie below root (rows kept from an earlier root), and files that a link with a row points at.
// Before a file moves, its entry must still be what the scan indexed (scanner::check_indexed) with
// the indexed size and modification time, and every folder of its target must be a real one;
// otherwise its turn fails, is counted and logged, and the next file goes on. Returns the ids of
// the new move records in order. Throws NotARealFolder before any file when the duplicates folder
// is not a real folder. A database failure ends the call with that error: files handled before
// stay moved and committed; the failing file is back at its path with its row.
std::vector<std::int64_t> move_files(db::Connection& conn, const std::string& root,
                                     std::span<const std::int64_t> file_ids, MoveCounts* counts = nullptr);

// What move_files would do with the given files, counted without changing anything.
struct MovePlan {
  std::int64_t files = 0;        // files that would move (links among them)
  std::int64_t links = 0;        // of those, links: moving one frees nothing
  std::int64_t folders = 0;      // the folders they would leave
  std::int64_t bytes = 0;        // their sizes as indexed, links counted with their target's
  std::int64_t freed = 0;        // what emptying the duplicates folder afterwards would free
  std::int64_t stay_linked = 0;  // files left in place because a link that stays points at them
  std::int64_t outside = 0;      // files not below root, left alone
  std::string target;            // the duplicates folder
};
// A file frees its size only when every name of it goes (a second hard link keeps the data); a link
// frees nothing. Ids without a row, or given twice, count once or not at all.
MovePlan plan_moves(db::Connection& conn, const std::string& root, std::span<const std::int64_t> file_ids);

// Undoes the standing moves (undone 0): all of them newest first, or those among `move_ids`
// (also newest first). A move whose file is missing in the duplicates folder (or is no longer a
// file or link there) or whose old path is taken is skipped and stays standing, and so is one whose
// way back below the root leads through a folder link or whose file cannot be read for its row
// (logged). Otherwise the file goes back, its row is restored (_restore_row), the move is marked
// undone, and that is committed. Then the folders left empty in the duplicates folder are removed.
// Returns the number of files restored. A database failure ends the call with that error and
// without the folder clean-up: moves handled before stay undone; the failing file is back in the
// duplicates folder and its move still stands.
std::int64_t undo_moves(db::Connection& conn,
                        const std::optional<std::vector<std::int64_t>>& move_ids = std::nullopt);

// The number of moves not undone.
std::int64_t standing_moves(db::Connection& conn);

// After tags were written to `dst`, a file lying in the duplicates folder under a standing move:
// renews the move's snapshot of its row (size, time, content hash and the six tag fields), so that
// undoing the move brings the row back as the file now is, with its other results. Nothing happens
// when no standing move has put a file at `dst`. Stages only. Throws what reading the file or the
// database throws.
void refresh_moved_file(db::Connection& conn, const std::string& dst);

// Finishes the moves of move_files() and undo_moves() that a killed process left between the file
// and the commit (their journal entries), so that each file lies where the database has it: a file
// that moved goes back; a copy cut short is removed. Run at start-up, before anything else uses the
// database. A file that cannot be moved is logged and left. Each entry is removed and committed on
// its own. Moves made while the caller held uncommitted changes have no entry.
void recover_moves(db::Connection& conn);

}  // namespace tonwart::duplicates
