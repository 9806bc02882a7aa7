// Moving one file safely: free names in the duplicates folder, real folders on the way, and a
// move that never replaces anything.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "common/error.h"
#include "common/strings.h"
#include "duplicates/moves_internal.h"
#include "library/scanner.h"
#include "platform/files.h"

namespace tonwart::duplicates {

namespace fs = std::filesystem;

bool lexists(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

std::optional<std::string> relative_to_root(const std::string& src, const std::string& root) {
  std::vector<std::string> rest;
  if (!scanner::below_root(src, root, &rest)) return std::nullopt;
  std::string rel;
  for (const auto& part : rest) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

fs::path _free_target(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() <= NAME_MAX && !lexists(path)) return path;
  const std::size_t dot = name.rfind('.');
  const bool has_suffix = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  const std::string stem = has_suffix ? name.substr(0, dot) : name;
  const std::string suffix = has_suffix ? name.substr(dot) : "";
  for (unsigned long n = 2;; ++n) {
    // A name near the limit has no room for " (n)": the stem gives way, the extension stays.
    const std::string mark = " (" + std::to_string(n) + ")";
    const std::size_t room =
        NAME_MAX > mark.size() + suffix.size() ? NAME_MAX - mark.size() - suffix.size() : 1;
    fs::path candidate =
        path.parent_path() / (std::string(strings::utf8_prefix_bytes(stem, room)) + mark + suffix);
    if (!lexists(candidate)) return candidate;
  }
}

void make_real_folders(const fs::path& base, const std::vector<std::string>& parts) {
  platform::Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) platform::throw_errno(errno, base.string());
  fs::path at = base;
  for (const auto& part : parts) {
    at /= part;
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      platform::throw_errno(errno, at.string());
    const int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
      throw tonwart::Error("Kein echter Ordner: " + at.string());
    if (next < 0) platform::throw_errno(errno, at.string());
    dir.reset(next);
  }
}

std::vector<std::string> folders_of(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (std::size_t j; (j = rel.find('/', i)) != std::string::npos; i = j + 1)
    if (j > i) parts.push_back(rel.substr(i, j - i));
  return parts;
}

bool copy_then_delete(const fs::path& from, const fs::path& to) {
  if (!platform::copy_file_new(from, to)) return false;
  // The copy is on the disk: the original may go.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    platform::throw_errno(err, from.string());
  }
  return true;
}

bool move_file(const fs::path& from, const fs::path& to) {
  try {
    return platform::rename_no_replace(from, to);
  } catch (const std::system_error&) {
    return copy_then_delete(from, to);  // another file system, or a rename refused for another reason
  }
}

}  // namespace tonwart::duplicates
