// Counting what a move of chosen files would do, for the question the page asks before moving.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include "duplicates/moves_internal.h"
#include "library/scanner.h"

namespace tonwart::duplicates {

namespace {

// The files of one inode that the plan moves, and how many names the inode has.
struct Inode {
  std::int64_t size = 0;
  nlink_t names = 1;
  nlink_t moved = 0;
};

}  // namespace

// Each id passes the checks in a fixed order (repeat, row, root, links), so one file adds to at
// most one of outside, stay_linked and files.
MovePlan plan_moves(db::Connection& conn, const std::string& root, std::span<const std::int64_t> file_ids) {
  MovePlan plan;
  plan.target = (std::filesystem::path(root) / scanner::DUP_DIR).string();
  const LinkTargets links(conn);
  const std::unordered_set<std::int64_t> requested(file_ids.begin(), file_ids.end());
  std::unordered_set<std::int64_t> seen;
  std::set<std::string> folders;
  std::map<std::pair<dev_t, ino_t>, Inode> inodes;
  for (const std::int64_t id : file_ids) {
    if (!seen.insert(id).second) continue;
    const auto row = conn.query_one("SELECT path, size, is_link FROM files WHERE id = ?", {id});
    if (!row) continue;
    const std::string path = (*row)[0].as_text();
    if (!scanner::below_root(path, root)) {
      ++plan.outside;
      continue;
    }
    const auto pointing = links.pointing_at(conn, path);
    // Tested against the whole request, not just the ids seen so far, so a link listed after its
    // target still counts as going along. With no links pointing here, all_of is true and the file
    // moves.
    if (!std::all_of(pointing.begin(), pointing.end(),
                     [&](std::int64_t l) { return requested.contains(l); })) {
      ++plan.stay_linked;
      continue;
    }
    ++plan.files;
    plan.bytes += (*row)[1].opt_int().value_or(0);
    folders.insert(std::filesystem::path(path).parent_path().string());
    struct stat st;
    // A file that cannot be examined stays in files, bytes and folders, which rest on the indexed
    // row, but adds nothing to freed.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      ++plan.links;
      continue;
    }
    Inode& inode = inodes[{st.st_dev, st.st_ino}];
    inode.size = static_cast<std::int64_t>(st.st_size);
    inode.names = st.st_nlink;
    ++inode.moved;
  }
  // Decided only after the loop, when all chosen names are counted. With two names, one moved
  // gives 1 >= 2 and frees nothing; both moved add the size once.
  for (const auto& [key, inode] : inodes)
    if (inode.moved >= inode.names) plan.freed += inode.size;
  plan.folders = static_cast<std::int64_t>(folders.size());
  return plan;
}

}  // namespace tonwart::duplicates
