// Moving one file safely: free names in the duplicates folder, real folders on the way, and a
// move that never replaces anything, made relative to folders held open.
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// The first free name for `path`, `taken` telling which paths are taken.
template <typename Taken>
fs::path free_target(const fs::path& path, const Taken& taken) {
  const std::string name = path.filename().string();
  if (name.size() <= NAME_MAX && !taken(path)) return path;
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
    if (!taken(candidate)) return candidate;
  }
}

// Opens `base` (links followed: the user's own way to the library), then each of `parts` below it
// without following a link, creating the missing ones first when `create`.
platform::Fd walk_real_folders(const fs::path& base, const std::vector<std::string>& parts, bool create) {
  platform::Fd dir = open_folder(base);
  fs::path at = base;
  for (const auto& part : parts) {
    at /= part;
    if (create && !platform::make_folder_at(dir.get(), part, 0777) && errno != EEXIST)
      platform::throw_errno(errno, at.string());
    platform::Fd next = platform::open_real_folder_at(dir.get(), part);
    if (!next.valid() && (errno == ELOOP || errno == ENOTDIR))
      throw tonwart::Error("Kein echter Ordner: " + at.string());
    if (!next.valid()) platform::throw_errno(errno, at.string());
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

fs::path _free_target(const fs::path& path) {
  return free_target(path, [](const fs::path& p) { return lexists(p); });
}

fs::path _free_target(int dir, const fs::path& path) {
  return free_target(path, [dir](const fs::path& p) {
    struct stat st;
    if (platform::stat_at(dir, p.filename().string(), st, false)) return true;
    if (errno != ENOENT) platform::throw_errno(errno, p.string());
    return false;
  });
}

platform::Fd open_folder(const fs::path& folder) {
  platform::Fd dir = platform::open_at(AT_FDCWD, folder.empty() ? std::string(".") : folder.string(),
                                       O_RDONLY | O_DIRECTORY);
  if (!dir.valid()) platform::throw_errno(errno, folder.string());
  return dir;
}

platform::Fd make_real_folders(const fs::path& base, const std::vector<std::string>& parts) {
  return walk_real_folders(base, parts, true);
}

platform::Fd open_real_folders(const fs::path& base, const std::vector<std::string>& parts) {
  return walk_real_folders(base, parts, false);
}

std::vector<std::string> folders_of(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (std::size_t j; (j = rel.find('/', i)) != std::string::npos; i = j + 1)
    if (j > i) parts.push_back(rel.substr(i, j - i));
  return parts;
}

bool copy_then_delete(const Place& from, const Place& to) {
  struct stat st;
  if (!platform::stat_at(from.dir, from.name, st, false)) platform::throw_errno(errno, from.path.string());
  const bool copied =
      S_ISLNK(st.st_mode)
          ? platform::copy_link_new_at(from.dir, from.name, to.dir, to.name, to.path)
          : platform::copy_file_new_at(from.dir, from.name, to.dir, to.name, from.path, to.path);
  if (!copied) return false;
  // The copy is on the disk: the original may go.
  if (!platform::unlink_at(from.dir, from.name)) {
    const int err = errno;
    platform::unlink_at(to.dir, to.name);
    platform::throw_errno(err, from.path.string());
  }
  return true;
}

bool move_file(const Place& from, const Place& to) {
  try {
    return platform::rename_no_replace_at(from.dir, from.name, to.dir, to.name);
  } catch (const std::system_error&) {
    return copy_then_delete(from, to);  // another file system, or a rename refused for another reason
  }
}

namespace {

// Both ends of a move known by their paths, each folder opened by its path.
struct ByPath {
  platform::Fd from_dir, to_dir;
  Place from, to;
  ByPath(const fs::path& f, const fs::path& t)
      : from_dir(open_folder(f.parent_path())),
        to_dir(open_folder(t.parent_path())),
        from{from_dir.get(), f.filename().string(), f},
        to{to_dir.get(), t.filename().string(), t} {}
};

}  // namespace

bool copy_then_delete(const fs::path& from, const fs::path& to) {
  const ByPath b(from, to);
  return copy_then_delete(b.from, b.to);
}

bool move_file(const fs::path& from, const fs::path& to) {
  const ByPath b(from, to);
  return move_file(b.from, b.to);
}

}  // namespace tonwart::duplicates
