// File primitives for the modules that touch the user's files (tags, the scanner, moving
// duplicates): an owned descriptor, the system's failure as this program's error, copying bytes
// between descriptors, flushing to disk, and renaming without replacing. POSIX calls only; what
// differs between macOS and Linux stays in platform_posix.cpp.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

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

// Reads `from` to its end and writes all of it to `to`, retrying interrupted calls. A failure is
// thrown naming `from_name` (reading) or `to_name` (writing).
void copy_bytes(int from, int to, const fs::path& from_name, const fs::path& to_name);

// Opens `path` with `flags` (O_RDONLY for a file, O_RDONLY | O_DIRECTORY for a folder), flushes it
// to the disk and closes it; throws naming `shown` (`path` when empty) on failure.
void fsync_path(const fs::path& path, int flags, const fs::path& shown = {});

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
