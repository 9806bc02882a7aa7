#include <map>
#include <utility>

#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

namespace {

std::string placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

db::Params id_params(const std::vector<std::int64_t>& ids) {
  db::Params params;
  params.reserve(ids.size());
  for (auto id : ids) params.emplace_back(id);
  return params;
}

}  // namespace

long long apply(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids,
                const std::optional<std::string>& confidence) {
  std::vector<db::Row> selected;
  if (ids) {
    if (ids->empty()) return 0;
    // A list longer than the engine's parameter limit fails here, before any file is touched.
    selected = conn.query(
        "SELECT p.id, f.path, p.file_id, p.field, p.new FROM proposals p JOIN files f ON f.id = p.file_id "
        "WHERE p.status = 'pending' AND p.id IN (" +
            placeholders(ids->size()) + ") ORDER BY p.id",
        id_params(*ids));
  } else {
    if (!confidence) return 0;
    selected = conn.query(
        "SELECT p.id, f.path, p.file_id, p.field, p.new FROM proposals p JOIN files f ON f.id = p.file_id "
        "WHERE p.status = 'pending' AND p.confidence = ? ORDER BY p.id",
        {*confidence});
  }
  const Groups groups = group_by_path(selected);
  if (groups.empty()) return 0;
  conn.commit();  // no turn may wait for a busy file while its connection holds the write lock
  long long written = 0;
  for (const auto& [path, group] : groups) written += apply_turn(conn, path, group);
  return written;
}

long long undo(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids) {
  if (ids && ids->empty()) return 0;
  // The newest backup naming a proposal is the one written when it was applied: an older one may
  // name a deleted proposal whose id was given again. Backups are never deleted, so the newest is
  // the one with the highest id.
  // The proposals of a file that lies in the duplicates folder are undone there, under its new name.
  std::string filter;
  db::Params params;
  if (ids) {
    filter = " AND p.id IN (" + placeholders(ids->size()) + ")";
    params = id_params(*ids);
    const db::Params again = params;
    params.insert(params.end(), again.begin(), again.end());
  }
  const auto rows = conn.query(
      "WITH newest AS (SELECT proposal_id, max(id) AS backup_id FROM backups GROUP BY proposal_id) "
      "SELECT p.id, f.path, n.backup_id, 0 FROM proposals p JOIN newest n ON n.proposal_id = p.id "
      "JOIN files f ON f.id = p.file_id WHERE p.status = 'applied'" +
          filter +
          " UNION ALL SELECT p.id, m.dst, n.backup_id, 1 FROM moved_proposals p JOIN newest n ON "
          "n.proposal_id = p.id JOIN moves m ON m.id = p.move_id WHERE p.status = 'applied' AND m.undone = "
          "0" +
          filter + " ORDER BY 1",
      params);

  std::vector<UndoTurn> turns;
  std::map<std::pair<std::string, bool>, std::size_t> index;
  for (const auto& r : rows) {
    const bool moved = r[3].as_int() != 0;
    auto [it, added] = index.try_emplace({r[1].as_text(), moved}, turns.size());
    if (added) turns.push_back(UndoTurn{r[1].as_text(), moved, {}});
    turns[it->second].selected.emplace_back(r[0].as_int(), r[2].as_int());
  }
  if (turns.empty()) return 0;
  conn.commit();
  long long restored = 0;
  for (const UndoTurn& turn : turns) restored += undo_turn(conn, turn);
  return restored;
}

}  // namespace tonwart::proposals
