// The folder scanner: keeps the table `files` in step with one library folder, the root. A scan
// walks the root, analyses new and changed audio files (audio properties, tags, content hash),
// records the ones it cannot analyse with the failure's text, and removes the rows of files below
// the root that it no longer finds.
//
// Stored paths are the walk's own texts: the root as given (without trailing "/"), then the folder
// and file names below it, joined by "/". They are never made absolute nor resolved through links,
// and rows are found by exact comparison of that text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "library/db.h"
#include "library/tags.h"
#include "platform/files.h"

namespace tonwart::scanner {

// The duplicates folder directly below the root; the walk never enters it.
inline constexpr std::string_view DUP_DIR = "Duplikate";
// Block size of the content hash.
inline constexpr std::size_t CHUNK = 1'048'576;

// What one scan did. The pipeline only logs it.
struct ScanResult {
  long long new_ = 0;       // rows inserted ("new" is a keyword)
  long long updated = 0;    // known rows analysed again
  long long unchanged = 0;  // known rows whose file had the same size and time
  long long removed = 0;    // rows deleted at the end
  long long errors = 0;     // files whose handling failed (each has an error row)
  bool operator==(const ScanResult&) const = default;
};

// Column names of `files` with their values, in statement order.
using Columns = std::vector<std::pair<std::string, db::Value>>;

// Clears everything later phases derived from a file's content (fingerprint and spectrum, lookup,
// language).
extern const Columns RESET;

// The content hash: SHA-1 over the decimal text of `size`, the first CHUNK bytes of the file, and
// (only when size > 2 * CHUNK) its last CHUNK bytes. Returns 40 lower-case hex digits. Reads at most
// 2 MiB however large the file is. Throws tonwart::Error with the system's message when the file
// cannot be opened or read. Safe to call from any thread.
std::string file_hash(const std::string& path, std::uintmax_t size);

// The audio files below `root`, in walk order: a folder's files (OS listing order, not sorted)
// before its subfolders, each subfolder walked completely before the next. Skips names beginning
// with ".", files that tags::is_audio rejects, and the folder DUP_DIR directly below the root.
// Links to folders are not followed; links to files (also dangling ones) are listed.
// Never throws for a folder it cannot list: it passes over it, and when `unlisted` is given,
// appends that folder there. Safe to call from any thread.
struct UnlistedFolder {
  std::string path;    // the folder's path text
  std::string reason;  // the system's message
};
std::vector<std::string> iter_audio(const std::string& root, std::vector<UnlistedFolder>* unlisted = nullptr);

// Brings `files` in step with the folder `root` and commits (every 50 files and at the end).
// Reports (files handled, total) after each file when `progress` is given. When `stop` is set the
// scan ends before the next file and removes nothing; what it did so far is committed.
// A file whose handling fails is counted in `errors` and gets an error row; the scan goes on.
// A row with applied or undone proposals whose file was renamed or moved within the root follows
// it (same content hash and size, one old and one new row): it keeps its id and all it holds, and
// takes the new path; it is not counted among the removed rows, the new one still among the new.
// Folders that cannot be listed (also the root itself) are logged, and the rows below them are kept.
// Throws db::DbError when looking up a row, committing or the final clean-up fails; what was
// committed stays. `threads`: 0 analyses new and changed files on one worker per core, 1 on the
// calling thread, n on n workers; rows, counters, commits and reports are the same either way.
// Uses `conn` from the calling thread only; one scan per connection at a time.
ScanResult scan(db::Connection& conn, const std::string& root, const Progress& progress = {},
                const StopFlag* stop = nullptr, unsigned threads = 0);

// After tags were written to `path`: updates the row's size, time, content hash and six tag fields
// from the file; every other column keeps its value, so the next scan counts the file unchanged.
// It is not an error if no row has this path. Does not commit. Throws what reading the file or the update
// throws.
void refresh_file(db::Connection& conn, const std::string& path);

// Enters `path` from a fresh analysis with every derived result cleared and the current scan
// generation (not a new one): inserts a row, or overwrites the analysed columns of the row with
// this path (keeping its id). Does not commit. Throws every failure to the caller.
void index_file(db::Connection& conn, const std::string& path);

// Size and modification time (seconds since the epoch with fraction) of a file, following links.
struct FileStatus {
  std::int64_t size = 0;
  double mtime = 0;
  bool regular = true;  // a plain file, not a pipe or device
  bool link = false;    // the path itself is a symbolic link (size and time are its target's)
};
// Throws tonwart::Error "{system message}: {path}" when the status cannot be taken.
FileStatus file_status(const std::string& path);

// Before a file is moved or its tags are written: makes sure the entry at `path` is still the kind
// of thing the scan indexed, so that nothing else that now lies there (a pipe, a folder, a file
// reached through a folder link, a link where a file was) is acted on. The entry must be a regular
// file, or a link to one when `was_link` is true or unknown (a row indexed before links were
// marked); below `root` (compared on the texts, as the scan joins them) no folder on the way may
// be a link (the walk never enters one; links at or above the root are followed). The file is
// opened without blocking and its status taken from the open file. Returns that status; throws
// tonwart::Error naming the path when the entry is not acceptable or cannot be reached.
FileStatus check_indexed(const std::string& root, const std::string& path, std::optional<bool> was_link);

// check_indexed that keeps the file open: the descriptor (read-only) is the very file that passed the
// checks, so reading through it cannot be led elsewhere by a swap made after them. The folder that
// holds the entry stays open too, as it was reached on the checked way (below the root through real
// folders only): an action relative to it, such as a tag write (tags::write with opened()), stays
// in that folder whatever its path leads to by now.
struct IndexedFile {
  platform::Fd fd;
  FileStatus status;
  platform::Fd folder;
  std::string name;  // the entry's name in `folder`

  // The file as tags::write(), capture() and restore() take it; valid while this lives.
  tags::Opened opened() const { return {folder.get(), name, fd.get(), status.link}; }
};
IndexedFile open_indexed(const std::string& root, const std::string& path, std::optional<bool> was_link);

// Whether `path` lies below `root`, on the texts alone (no links resolved, no file system access);
// never below an empty root.
// On success `rest` (when given) receives the components below the root.
bool below_root(const std::string& path, const std::string& root, std::vector<std::string>* rest = nullptr);
}  // namespace tonwart::scanner
