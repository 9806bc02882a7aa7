/*
 * Builds the change history as one SQL union over applied proposals, the applied proposals of
 * moved files and standing moves, and turns each row into JSON. It also finds the indexed files
 * outside a given root. One helper makes that selection for both the summary and the deletion, so
 * the number announced and the rows removed follow the same rule. Only the deletion writes, and it
 * commits its own work.
 */
#include "shell/review.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "library/scanner.h"

namespace tonwart::review {

using json = nlohmann::ordered_json;

// Each branch of the union must supply the same eight columns in the same order, since the first
// SELECT names them; columns a branch lacks are filled with NULL.
json history(db::Connection& conn, long long limit, long long offset) {
  // An applied proposal's time is that of its backup, taken when it was written.
  const std::string items =
      "SELECT 'proposal' AS type, p.id AS id, (SELECT max(b.ts) FROM backups b WHERE b.proposal_id = p.id) "
      "AS ts, "
      "f.path AS path, p.field AS field, p.old AS old, p.new AS new, NULL AS dst "
      "FROM proposals p LEFT JOIN files f ON f.id = p.file_id WHERE p.status = 'applied' "
      // A file in the duplicates folder keeps its applied changes there, under its new name.
      "UNION ALL SELECT 'proposal', p.id, (SELECT max(b.ts) FROM backups b WHERE b.proposal_id = p.id), "
      "m.dst, p.field, p.old, p.new, NULL FROM moved_proposals p JOIN moves m ON m.id = p.move_id "
      "WHERE p.status = 'applied' AND m.undone = 0 "
      "UNION ALL SELECT 'move', m.id, m.ts, m.src, NULL, NULL, NULL, m.dst FROM moves m WHERE m.undone = 0";
  json out = json::object();
  out["total"] = conn.scalar("SELECT count(*) FROM (" + items + ")").as_int();
  json rows = json::array();
  // Changes sharing a timestamp are ordered by type, then by higher id, so that pages don't
  // shuffle them between requests.
  for (const db::Row& r :
       conn.query("SELECT * FROM (" + items + ") ORDER BY ts DESC, type, id DESC LIMIT ? OFFSET ?",
                  {static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)})) {
    json item = r.to_json();
    if (item["type"] == "move") {
      item.erase("field");
      item.erase("old");
      item.erase("new");
    } else {
      item.erase("dst");
    }
    rows.push_back(std::move(item));
  }
  out["items"] = rows;
  return out;
}

namespace {

// The ids of the rows outside `root`, and whether each has applied changes.
struct OutsideRow {
  std::int64_t id;
  std::string path;
  bool changed;
};

std::vector<OutsideRow> outside_rows(db::Connection& conn, const std::string& root) {
  std::vector<OutsideRow> out;
  for (const db::Row& r : conn.query("SELECT id, path, EXISTS (SELECT 1 FROM proposals p WHERE p.file_id = "
                                     "files.id AND p.status = 'applied') "
                                     "FROM files ORDER BY id"))
    if (!scanner::below_root(r[1].as_text(), root))
      out.push_back({r[0].as_int(), r[1].as_text(), r[2].as_int() != 0});
  return out;
}

}  // namespace

json outside(db::Connection& conn, const std::string& root) {
  const auto rows = outside_rows(conn, root);
  std::int64_t changed = 0;
  // The deepest folder that holds them all.
  std::filesystem::path common;
  for (const OutsideRow& r : rows) {
    changed += r.changed ? 1 : 0;
    const std::filesystem::path folder = std::filesystem::path(r.path).parent_path();
    // The first folder has to seed the result: starting from an empty path would leave every later
    // comparison empty.
    if (&r == &rows.front()) {
      common = folder;
      continue;
    }
    std::filesystem::path shared;
    // Whole path components are compared, not characters: /m/rock and /m/rocky share /m, not
    // /m/rock.
    for (auto a = common.begin(), b = folder.begin(); a != common.end() && b != folder.end() && *a == *b;
         ++a, ++b)
      shared /= *a;
    common = shared;
  }
  return json{{"count", static_cast<std::int64_t>(rows.size())},
              {"with_changes", changed},
              {"folder", rows.empty() ? json(nullptr) : json(common.string())}};
}

std::int64_t forget_outside(db::Connection& conn, const std::string& root) {
  std::int64_t gone = 0;
  // The list is complete before the first DELETE runs. Of five outside rows with two changed,
  // three go.
  for (const OutsideRow& r : outside_rows(conn, root))
    if (!r.changed) gone += conn.execute("DELETE FROM files WHERE id = ?", {r.id});
  // Uncommitted work is discarded when the request's handler returns, so the deletions would be
  // lost without this.
  conn.commit();
  return gone;
}

}  // namespace tonwart::review
