#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.h"

namespace tonwart::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void Fd::close_checked(const fs::path& shown) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw_errno(errno, shown.string());
}

void throw_errno(int err, const std::string& path) {
  throw tonwart::Error(std::generic_category().message(err) + ": " + path);
}

void copy_bytes(int from, int to, const fs::path& from_name, const fs::path& to_name) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_errno(errno, from_name.string());
    if (got == 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw_errno(errno, to_name.string());
      done += put;
    }
  }
}

void fsync_path(const fs::path& path, int flags, const fs::path& shown) {
  const std::string name = (shown.empty() ? path : shown).string();
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) throw_errno(errno, name);
  if (::fsync(fd.get()) != 0) throw_errno(errno, name);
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

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(modification_time(a), modification_time(b)) && same_time(change_time(a), change_time(b));
}

double mtime_seconds(const struct stat& st) {
  const struct timespec t = modification_time(st);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool copy_file_new(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) throw_errno(errno, from.string());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw_errno(errno, from.string());
  if (!S_ISREG(st.st_mode)) throw tonwart::Error("Keine reguläre Datei: " + from.string());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid() && errno == EEXIST) return false;
  if (!out.valid()) throw_errno(errno, to.string());
  try {
    copy_bytes(in.get(), out.get(), from, to);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_errno(errno, to.string());
    const struct timespec times[2] = {access_time(st), modification_time(st)};
    if (::futimens(out.get(), times) != 0) throw_errno(errno, to.string());
    if (::fsync(out.get()) != 0) throw_errno(errno, to.string());
    out.close_checked(to);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
  return true;
}

void make_private_dir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw_errno(ec.value(), dir.parent_path().string());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw_errno(errno, dir.string());
  make_private(dir);
}

void create_private_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw_errno(errno, file.string());
}

void make_private(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_errno(errno, path.string());
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0)
    throw_errno(errno, path.string());
}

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
