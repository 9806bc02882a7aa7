#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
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

}  // namespace tonwart::platform
