// File primitives for the modules that touch the user's files (tags, the scanner, moving
// duplicates): an owned descriptor, the system's failure as this program's error, copying bytes
// between descriptors, flushing to disk, renaming without replacing, and acting relative to folders
// held open. POSIX calls only; what differs between macOS and Linux stays in platform_posix.cpp.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tonwart::platform {

namespace fs = std::filesystem;

// Owns an open file descriptor (-1: none) and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (a failure goes unnoticed) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and throws (throw_errno, naming `shown`) when closing fails, as it can for a
  // written file whose last bytes reach the disk only then.
  void close_checked(const fs::path& shown);

 private:
  int fd_ = -1;
};

// Throws tonwart::Error "{the system's message for err}: {path}".
[[noreturn]] void throw_errno(int err, const std::string& path);

// Reads `from` from its start to its end (by position: where its offset stands does not matter, and
// it stays there) and writes all of it to `to`, retrying interrupted calls. A failure is thrown
// naming `from_name` (reading) or `to_name` (writing).
void copy_bytes(int from, int to, const fs::path& from_name, const fs::path& to_name);

// Renames `from` to `to` only when nothing exists at `to` (a link, even a dangling one, counts):
// renameat2 with RENAME_NOREPLACE on Linux, renamex_np with RENAME_EXCL on macOS, and where the
// file system offers neither, a hard link followed by removing `from`. Returns false, changing
// nothing, when `to` is taken. Throws std::system_error with the system's code for any other
// failure (EXDEV between two file systems, among others).
bool rename_no_replace(const fs::path& from, const fs::path& to);

// The modification time of a stat result in seconds since the epoch, nanoseconds included.
double mtime_seconds(const struct stat& st);

// Whether two statuses show one version of one file: the same device and inode, size, modification
// time and change time, to the nanosecond where the system keeps them. A replacement by rename, any
// write, even a change of mode or times alone makes another version.
bool same_version(const struct stat& a, const struct stat& b);

// Copies the regular file `from` (content, permission bits, access and modification times) to a
// new file at `to`, created exclusively and flushed to the disk before this returns. Returns false,
// changing nothing, when something exists at `to`. On failure nothing is left at `to`; throws
// tonwart::Error naming the file, and for a `from` that is no regular file "Keine reguläre Datei".
bool copy_file_new(const fs::path& from, const fs::path& to);

// ---- acting through open folders ------------------------------------------------------------
//
// A check made on a path holds for the descriptors it opened, not for the path: a folder on the way
// can be swapped for a link a moment later, and the same path then leads somewhere else. These act
// relative to folders held open (AT_FDCWD stands for the current folder, and a path given instead
// of a name is looked up from there as the system does), so that an action reaches exactly what
// its check passed. Unless said otherwise they return like the call they wrap: an invalid Fd or
// false, with errno set.

// A descriptor of its own for the open file or folder `fd` (F_DUPFD_CLOEXEC); throws (throw_errno)
// on failure.
Fd duplicate(int fd);

// openat(dir, name, flags | O_CLOEXEC, mode).
Fd open_at(int dir, const std::string& name, int flags, mode_t mode = 0);

// The folder `name` in `dir`, a link there not followed: errno ELOOP or ENOTDIR when the entry is a
// link or no folder.
Fd open_real_folder_at(int dir, const std::string& name);

// The status of the entry `name` in `dir` (fstatat); with `follow` false a link's own.
bool stat_at(int dir, const std::string& name, struct stat& st, bool follow);

// Whether this process may write the file `name` in `dir` (faccessat, links followed).
bool may_write_at(int dir, const std::string& name);

// The text of the link `name` in `dir` (readlinkat); nothing, with errno set, on failure.
std::optional<std::string> read_link_at(int dir, const std::string& name);

// Creates the folder `name` in `dir` (mkdirat).
bool make_folder_at(int dir, const std::string& name, mode_t mode);

// Removes the entry `name` (no folder) from `dir` (unlinkat).
bool unlink_at(int dir, const std::string& name);

// Removes the empty folder `name` from `dir` (unlinkat with AT_REMOVEDIR): a link there is never
// removed (ENOTDIR), nor a folder that holds anything (ENOTEMPTY or EEXIST).
bool remove_folder_at(int dir, const std::string& name);

// Renames `from` in `from_dir` to `to` in `to_dir`, replacing what lies there (renameat).
bool rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// rename_no_replace between two folders held open, with the same outcome and failures.
bool rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Flushes the open file or folder `fd` to the disk; throws (throw_errno) naming `shown`.
void fsync_fd(int fd, const fs::path& shown);

// The names in the folder `dir` but "." and "..", read through a descriptor of their own (the
// folder's own offset is left alone). Throws (throw_errno) naming `shown` when it cannot be read.
std::vector<std::string> list_folder(int dir, const fs::path& shown);

// The longest name in bytes that the folder `dir` takes (fpathconf), NAME_MAX when it tells none.
std::size_t name_limit(int dir);

// Creates a new file in `dir` named `prefix`, `random` letters and digits drawn at random, then
// `suffix`: exclusively (never an existing entry, nor through a link), open for reading and
// writing, readable by its owner only. `name` receives its name. A name that is taken is drawn
// again; any other failure is thrown (throw_errno) naming `shown`.
Fd create_temporary_at(int dir, const std::string& prefix, std::size_t random, const std::string& suffix,
                       std::string& name, const fs::path& shown);

// copy_file_new from the entry `from` in `from_dir` to a new entry `to` in `to_dir`. The source is
// opened without following a link: a link there fails as "Keine reguläre Datei". Failures name
// `from_shown` and `to_shown`.
bool copy_file_new_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      const fs::path& from_shown, const fs::path& to_shown);

// Makes a new link `to` in `to_dir` with the text of the link `from` in `from_dir`, so that it
// points where that one does. Returns false, changing nothing, when something exists at `to`;
// throws (throw_errno) naming `shown` on any other failure.
bool copy_link_new_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      const fs::path& shown);

// A path by which another program's code (FFmpeg) opens the open file `fd` itself: its entry in
// /dev/fd, which both systems offer.
std::string descriptor_path(int fd);

// ---- the support folder's privacy and the one-instance lock -----------------------------------

// Creates `dir` (its missing ancestors with the usual mode) readable by its owner only (0700); a
// folder that exists already loses its permissions for group and others. Throws tonwart::Error
// naming the folder on failure.
void make_private_dir(const fs::path& dir);

// Creates an empty file at `file` readable and writable by its owner only (0600) from the start.
// Something that exists there already is left as it is. Throws tonwart::Error on failure. Not for a
// database: opening and closing it here would drop every lock this process holds on the file.
void create_private_file(const fs::path& file);

// Takes away the permissions of group and others from an existing file or folder (links are
// followed). Nothing at `path` is not an error; a failure to change it is thrown (tonwart::Error).
void make_private(const fs::path& path);

// Takes the exclusive lock (flock) of the file at `path`, created owner-only when missing, trying
// again until `wait` has passed. Returns the descriptor that holds it: the lock lasts while that
// stays open (at the latest until the process ends) and no child process inherits it. An invalid
// Fd means another process still held the lock when the wait was over. Throws tonwart::Error when
// the file cannot be opened.
Fd lock_file(const fs::path& path, std::chrono::milliseconds wait);

}  // namespace tonwart::platform
