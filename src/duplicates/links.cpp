// Which links of the library point at which file.
#include <sys/stat.h>

#include "duplicates/moves_internal.h"

namespace tonwart::duplicates {

// Follows each link row to its final file and files the row's id under that file's device and
// inode, so differently spelled paths still meet.
LinkTargets::LinkTargets(db::Connection& conn, bool marked_only) {
  // Both read through the partial index files_links instead of every row.
  const char* sql =
      marked_only
          ? "SELECT id, path, is_link FROM files WHERE (is_link = 1 OR is_link IS NULL) AND is_link = 1"
          : "SELECT id, path, is_link FROM files WHERE is_link = 1 OR is_link IS NULL";
  for (const db::Row& r : conn.query(sql)) {
    const std::string path = r[1].as_text();
    struct stat st;
    if (r[2].is_null() && (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) continue;
    // stat follows the link and overwrites st with the target's data; dangling links and links to
    // folders drop out here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    by_file_[{st.st_dev, st.st_ino}].push_back(r[0].as_int());
  }
}

std::vector<std::int64_t> LinkTargets::pointing_at(db::Connection& conn, const std::string& path) const {
  std::vector<std::int64_t> out;
  if (by_file_.empty()) return out;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // Hard links share this key, so a link to one name counts for the others too.
  auto it = by_file_.find({st.st_dev, st.st_ino});
  if (it == by_file_.end()) return out;
  // The map is as old as the constructor, so links whose rows move_files has since deleted are
  // dropped here, which frees their waiting target.
  for (std::int64_t link : it->second)
    if (conn.query_one("SELECT 1 FROM files WHERE id = ?", {link})) out.push_back(link);
  return out;
}

}  // namespace tonwart::duplicates
