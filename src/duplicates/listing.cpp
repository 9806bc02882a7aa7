// Reading the stored groups for the page and the status, and tidying them after moves.
#include "duplicates/grouping.h"

namespace tonwart::duplicates {

nlohmann::ordered_json list_groups(db::Connection& conn, bool similar, long long limit, long long offset) {
  const std::string family = similar ? "kind = 'similar'" : "kind != 'similar'";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = conn.scalar("SELECT count(*) FROM dup_groups WHERE " + family).as_int();
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  // SQLite keeps all rows for a negative LIMIT and skips none for a negative OFFSET.
  for (const auto& g :
       conn.query("SELECT id, kind FROM dup_groups WHERE " + family + " ORDER BY id LIMIT ? OFFSET ?",
                  {limit, offset})) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const auto& m : conn.query(
             "SELECT f.id, f.path, f.fmt, f.bitrate, f.duration, f.lossless, f.artist, f.title, f.album, "
             "f.size, m.role FROM dup_members m JOIN files f ON f.id = m.file_id WHERE m.group_id = ? "
             "ORDER BY m.role != 'keep', f.path",
             {g[0]}))
      members.push_back(m.to_json());
    groups.push_back(
        nlohmann::ordered_json{{"id", g[0].as_int()}, {"kind", g[1].as_text()}, {"members", members}});
  }
  out["groups"] = groups;
  return out;
}

std::vector<std::int64_t> dup_file_ids(db::Connection& conn) {
  std::vector<std::int64_t> ids;
  for (const auto& r :
       conn.query("SELECT DISTINCT file_id FROM dup_members WHERE role = 'dup' ORDER BY file_id"))
    ids.push_back(r[0].as_int());
  return ids;
}

GroupCounts group_counts(db::Connection& conn) {
  GroupCounts out;
  out.dup_files = conn.scalar("SELECT count(*) FROM dup_members WHERE role = 'dup'").as_int();
  out.dup_groups = conn.scalar("SELECT count(*) FROM dup_groups WHERE kind != 'similar'").as_int();
  return out;
}

void drop_small_groups(db::Connection& conn) {
  conn.execute(
      "DELETE FROM dup_groups WHERE (SELECT count(*) FROM dup_members m WHERE m.group_id = dup_groups.id) < "
      "2");
  conn.commit();
}

}  // namespace tonwart::duplicates
