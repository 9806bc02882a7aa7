/*
 * Wraps POSIX file calls so that failures become exceptions carrying the system's message and the
 * path, or a false or empty result whose cause the caller reads from errno. Much of it acts on a
 * name inside an already open folder, so a folder renamed or swapped along the path cannot
 * redirect the call. The copying functions open the source, pass it to one shared routine that
 * creates the target exclusively, and answer false when the target name is taken. Descriptors
 * travel in Fd, which hands over or closes what it owns.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"

namespace tonwart::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before closing, so a close that fails is not tried again on a number
// another thread may have been given meanwhile. An empty Fd passes without error.
void Fd::close_checked(const fs::path& shown) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw_errno(errno, shown.string());
}

void throw_errno(int err, const std::string& path) {
  throw tonwart::Error(std::generic_category().message(err) + ": " + path, tonwart::errno_cause(err));
}

void copy_bytes(int from, int to, const fs::path& from_name, const fs::path& to_name) {
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0;;) {
    // Reading at an explicit offset copies from the start wherever the descriptor stands, and
    // leaves its position unmoved; the target is written from its current position.
    const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_errno(errno, from_name.string());
    if (got == 0) return;
    at += got;
    // A write may take less than offered: of 1048576 bytes it may take 1000000, and the next round
    // offers the remaining 48576.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw_errno(errno, to_name.string());
      done += put;
    }
  }
}

namespace {

struct timespec access_time(const struct stat& st) {
#ifdef __APPLE__
  return st.st_atimespec;
#else
  return st.st_atim;
#endif
}

struct timespec modification_time(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

struct timespec change_time(const struct stat& st) {
#ifdef __APPLE__
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The change time catches an edit whose modification time was set back afterwards, as futimens can
// do. Access time is left out because mere reading moves it.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(modification_time(a), modification_time(b)) && same_time(change_time(a), change_time(b));
}

// For present-day dates a double resolves about a quarter of a microsecond, so two different
// nanosecond stamps can give the same number; same_version compares exactly.
double mtime_seconds(const struct stat& st) {
  const struct timespec t = modification_time(st);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

// copy_file_new from the open file `in` to the entry `to` in `to_dir`.
bool copy_open_file_new(int in, int to_dir, const std::string& to, const fs::path& from_shown,
                        const fs::path& to_shown) {
  struct stat st;
  // The open descriptor is examined, not the name, so type, mode and times belong to the very file
  // being read.
  if (::fstat(in, &st) != 0) throw_errno(errno, from_shown.string());
  if (!S_ISREG(st.st_mode)) throw tonwart::Error("Keine reguläre Datei: " + from_shown.string());
  // O_EXCL makes the test for an existing entry and the creation one step. Mode 0600 keeps the
  // content from other users until the source's mode is applied after copying.
  Fd out = open_at(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out.valid() && errno == EEXIST) return false;
  if (!out.valid()) throw_errno(errno, to_shown.string());
  // From here on the entry is this call's own, so any failure removes it; the exits above leave an
  // existing entry alone.
  try {
    copy_bytes(in, out.get(), from_shown, to_shown);
    // The mask drops the file type bits: 0100644 becomes 0644. Unlike the mode given at creation,
    // fchmod is not cut by the umask.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_errno(errno, to_shown.string());
    const struct timespec times[2] = {access_time(st), modification_time(st)};
    // Times are set after the last write, which would otherwise move the modification time again.
    if (::futimens(out.get(), times) != 0) throw_errno(errno, to_shown.string());
    if (::fsync(out.get()) != 0) throw_errno(errno, to_shown.string());
    out.close_checked(to_shown);
  } catch (...) {
    ::unlinkat(to_dir, to.c_str(), 0);
    throw;
  }
  return true;
}

}  // namespace

bool copy_file_new(const fs::path& from, const fs::path& to) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular file
  // could refuse it. A symbolic link is followed here, unlike in copy_file_new_at.
  Fd in = open_at(AT_FDCWD, from.string(), O_RDONLY | O_NONBLOCK);
  if (!in.valid()) throw_errno(errno, from.string());
  return copy_open_file_new(in.get(), AT_FDCWD, to.string(), from, to);
}

bool copy_file_new_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      const fs::path& from_shown, const fs::path& to_shown) {
  Fd in = open_at(from_dir, from, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!in.valid() && errno == ELOOP) throw tonwart::Error("Keine reguläre Datei: " + from_shown.string());
  if (!in.valid()) throw_errno(errno, from_shown.string());
  return copy_open_file_new(in.get(), to_dir, to, from_shown, to_shown);
}

// The link's text is copied unchanged, so a relative target is resolved from the new link's
// folder.
bool copy_link_new_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      const fs::path& shown) {
  const auto text = read_link_at(from_dir, from);
  if (!text) throw_errno(errno, shown.string());
  if (::symlinkat(text->c_str(), to_dir, to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  throw_errno(errno, shown.string());
}

// ---- acting through open folders ------------------------------------------------------------

Fd duplicate(int fd) {
  // The copy shares its file offset with the original.
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) throw_errno(errno, "fd " + std::to_string(fd));
  return copy;
}

Fd open_at(int dir, const std::string& name, int flags, mode_t mode) {
  return Fd(::openat(dir, name.c_str(), flags | O_CLOEXEC, mode));
}

Fd open_real_folder_at(int dir, const std::string& name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool stat_at(int dir, const std::string& name, struct stat& st, bool follow) {
  return ::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool may_write_at(int dir, const std::string& name) {
  return ::faccessat(dir, name.c_str(), W_OK, 0) == 0;
}

std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (got < 0) return std::nullopt;
    // readlinkat cuts long text silently, so only a result shorter than the buffer is surely
    // whole. A target of exactly 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    text.resize(text.size() * 2);  // perhaps cut short: once more with room to spare
  }
}

bool make_folder_at(int dir, const std::string& name, mode_t mode) {
  return ::mkdirat(dir, name.c_str(), mode) == 0;
}

bool unlink_at(int dir, const std::string& name) {
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

bool remove_folder_at(int dir, const std::string& name) {
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

bool rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0;
}

void fsync_fd(int fd, const fs::path& shown) {
  if (::fsync(fd) != 0) throw_errno(errno, shown.string());
}

std::vector<std::string> list_folder(int dir, const fs::path& shown) {
  // A descriptor of its own: reading a folder moves the offset of the descriptor it reads through.
  Fd own = open_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!own.valid()) throw_errno(errno, shown.string());
  DIR* listing = ::fdopendir(own.get());
  if (listing == nullptr) throw_errno(errno, shown.string());
  own.release();  // the listing owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir can overwrite it.
  const int err = errno;
  ::closedir(listing);
  if (err != 0) throw_errno(err, shown.string());
  return names;
}

std::size_t name_limit(int dir) {
  const long limit = ::fpathconf(dir, _PC_NAME_MAX);
  // A negative answer means no fixed limit or a failed query; both fall back to NAME_MAX.
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

Fd create_temporary_at(int dir, const std::string& prefix, std::size_t random, const std::string& suffix,
                       std::string& name, const fs::path& shown) {
  static constexpr std::string_view LETTERS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    // Each byte picks one of 62 characters: 200 % 62 is 14, the letter O.
    for (const unsigned char b : random_bytes(random)) candidate += LETTERS[b % LETTERS.size()];
    candidate += suffix;
    Fd fd = open_at(dir, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd.valid()) {
      name = std::move(candidate);
      return fd;
    }
    // Only a taken name is worth another draw; `name` stays untouched unless a file was created.
    if (errno != EEXIST) throw_errno(errno, shown.string());
  }
  throw_errno(EEXIST, shown.string());
}

std::string descriptor_path(int fd) {
  return "/dev/fd/" + std::to_string(fd);
}

void make_private_dir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw_errno(ec.value(), dir.parent_path().string());
  }
  // Created with 0700 at once, the folder is never briefly open to others. Missing parents get
  // default permissions, and an existing folder is narrowed instead.
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw_errno(errno, dir.string());
  make_private(dir);
}

void create_private_file(const fs::path& file) {
  // Without O_EXCL or O_TRUNC, an existing file keeps its content and its mode.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw_errno(errno, file.string());
}

void make_private(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_errno(errno, path.string());
  }
  // Clears group and other bits while keeping the owner's: 0644 becomes 0600, 0750 becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0)
    throw_errno(errno, path.string());
}

// The lock lasts while the returned descriptor, or a duplicate of it, stays open. An invalid Fd
// means the wait ran out; a wait of zero still makes one attempt, and 250 ms gives tries at about
// 0, 100, 200 and 300 ms.
Fd lock_file(const fs::path& path, std::chrono::milliseconds wait) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw_errno(errno, path.string());
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) throw_errno(errno, path.string());
    if (std::chrono::steady_clock::now() >= until) return Fd();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tonwart::platform
