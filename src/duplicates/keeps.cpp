// The user's own choice of the file to keep in a duplicate group. A choice is stored by the chosen
// file's path together with the paths of the group's members at that moment; the grouping follows
// it for as long as a group has exactly those members, whatever ids the rows have by then.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/ranking.h"
#include "library/settings.h"

namespace tonwart::duplicates {

KeepChoices read_keep_choices(db::Connection& conn) {
  KeepChoices out;
  for (const db::Row& r : conn.query("SELECT path, members FROM keep_choices"))
    out.emplace(r[0].as_text(), r[1].as_text());
  return out;
}

std::string members_signature(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  // A name that is not valid UTF-8 is kept recognisable rather than refused.
  return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::int64_t> chosen_keep(const KeepChoices& choices, std::span<const FileRecord* const> rows) {
  if (choices.empty()) return std::nullopt;
  std::optional<std::string> signature;
  for (const FileRecord* r : rows) {
    auto it = choices.find(r->path);
    if (it == choices.end()) continue;
    if (!signature) {
      std::vector<std::string> paths;
      for (const FileRecord* m : rows) paths.push_back(m->path);
      signature = members_signature(std::move(paths));
    }
    if (it->second == *signature) return r->id;
  }
  return std::nullopt;
}

KeepOutcome choose_keep(db::Connection& conn, std::int64_t group_id, std::int64_t file_id) {
  // The roles change first, in one statement that checks the group and the membership: that write
  // takes the database's write lock, so a grouping that renumbers the groups meanwhile cannot make
  // this touch another group. What follows reads under the same lock.
  const auto changed = conn.execute(
      "UPDATE dup_members SET role = CASE WHEN file_id = ? THEN 'keep' ELSE 'dup' END WHERE group_id = ? "
      "AND EXISTS (SELECT 1 FROM dup_groups WHERE id = ? AND kind != 'similar') "
      "AND EXISTS (SELECT 1 FROM dup_members WHERE group_id = ? AND file_id = ?)",
      {file_id, group_id, group_id, group_id, file_id});
  if (changed == 0) {
    conn.rollback();
    const auto group = conn.query_one("SELECT kind FROM dup_groups WHERE id = ?", {group_id});
    return !group || (*group)[0].as_text() == SIMILAR ? KeepOutcome::no_group : KeepOutcome::not_member;
  }
  std::vector<std::string> paths;
  const std::vector<std::string> reference = settings::reference_folders(conn);
  for (const db::Row& r : conn.query(
           "SELECT f.id, f.path FROM dup_members m JOIN files f ON f.id = m.file_id WHERE m.group_id = ?",
           {group_id})) {
    paths.push_back(r[1].as_text());
    // A file of a reference folder that is not kept stays where it is.
    if (r[0].as_int() != file_id && below_any(paths.back(), reference))
      conn.execute("UPDATE dup_members SET role = ? WHERE group_id = ? AND file_id = ?",
                   {PROTECTED, group_id, r[0].as_int()});
  }
  const std::string chosen = conn.scalar("SELECT path FROM files WHERE id = ?", {file_id}).as_text();
  // An earlier choice for any member of the group no longer counts.
  for (const std::string& p : paths) conn.execute("DELETE FROM keep_choices WHERE path = ?", {p});
  conn.execute("INSERT INTO keep_choices (path, members, ts) VALUES (?, ?, ?)",
               {chosen, members_signature(paths), clock::now_seconds()});
  db::renew_dup_order(conn, group_id);  // the group's first member is now the chosen one
  conn.commit();
  return KeepOutcome::done;
}

}  // namespace tonwart::duplicates
