// Files the user set apart ("not duplicates of each other"): stored by path, kept out of one group by
// every grouping, listed and taken back.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "duplicates/grouping_internal.h"

namespace tonwart::duplicates {

namespace {

// The parse runs without exceptions: malformed text yields a discarded value, which is no array,
// so it reads as an empty list. Entries that are not strings are skipped.
std::vector<std::string> paths_of(const std::string& text) {
  std::vector<std::string> out;
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return out;
  for (const auto& p : value)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

}  // namespace

// Without `file_id` the choice covers every pair of the group's members; with it, only that file
// against the others. Paths are stored, not ids, because a row put back from a snapshot gets a new
// id.
ApartOutcome set_apart(db::Connection& conn, std::int64_t group_id, std::optional<std::int64_t> file_id) {
  const auto group = conn.query_one("SELECT kind FROM dup_groups WHERE id = ?", {group_id});
  if (!group || (*group)[0].as_text() == SIMILAR) return ApartOutcome::no_group;
  std::vector<std::string> paths;
  std::optional<std::string> file;
  for (const db::Row& r : conn.query(
           "SELECT f.id, f.path FROM dup_members m JOIN files f ON f.id = m.file_id WHERE m.group_id = ?",
           {group_id})) {
    paths.push_back(r[1].as_text());
    if (file_id && r[0].as_int() == *file_id) file = r[1].as_text();
  }
  // Tested before the insert, so a file outside the group leaves nothing stored.
  if (file_id && !file) return ApartOutcome::not_member;
  conn.execute("INSERT INTO apart_choices (file, paths, ts) VALUES (?, ?, ?)",
               {file ? db::Value(*file) : db::Value(), members_signature(paths), clock::now_seconds()});
  conn.commit();
  return ApartOutcome::done;
}

nlohmann::ordered_json apart_choices(db::Connection& conn) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::Row& r : conn.query("SELECT id, file, paths, ts FROM apart_choices ORDER BY id DESC")) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = r[0].as_int();
    item["file"] = r[1].is_null() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r[1].as_text());
    item["paths"] = paths_of(r[2].as_text());
    item["ts"] = r[3].opt_real().value_or(0);
    out.push_back(std::move(item));
  }
  return out;
}

bool forget_apart(db::Connection& conn, std::int64_t id) {
  const bool gone = conn.execute("DELETE FROM apart_choices WHERE id = ?", {id}) > 0;
  conn.commit();
  return gone;
}

// Turns stored paths into the ids of `records`; a path with no record drops out. A choice over
// files 1, 2, 3 gives three pairs; with file 1 named it gives 1–2 and 1–3, and 2 and 3 may still
// be joined.
Apart::Apart(db::Connection& conn, std::span<const FileRecord> records) {
  const std::vector<db::Row> rows = conn.query("SELECT file, paths FROM apart_choices");
  if (rows.empty()) return;
  std::unordered_map<std::string_view, std::int64_t> id_of;
  for (const FileRecord& r : records) id_of.emplace(r.path, r.id);
  const auto set_apart_pair = [&](std::int64_t a, std::int64_t b) {
    // The stored list contains the named file too, which must not become its own partner.
    if (a == b) return;
    partners_[a].push_back(b);
    partners_[b].push_back(a);
  };
  for (const db::Row& r : rows) {
    std::vector<std::int64_t> ids;
    for (const std::string& p : paths_of(r[1].as_text()))
      if (const auto it = id_of.find(p); it != id_of.end()) ids.push_back(it->second);
    if (r[0].is_null()) {
      for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t k = i + 1; k < ids.size(); ++k) set_apart_pair(ids[i], ids[k]);
    } else if (const auto one = id_of.find(r[0].as_text()); one != id_of.end()) {
      for (std::int64_t other : ids) set_apart_pair(one->second, other);
    }
  }
  // Each file with a partner starts as its own root, as in a fresh UnionFind.
  for (const auto& [id, partners] : partners_) held_[id] = {id};
}

// To be asked before a union: true when some file under one root has a partner under the other.
bool Apart::keeps_apart(UnionFind& joined, std::int64_t a, std::int64_t b) {
  if (partners_.empty()) return false;
  const std::int64_t ra = joined.find(a), rb = joined.find(b);
  if (ra == rb) return false;
  const auto in_a = held_.find(ra), in_b = held_.find(rb);
  // Partners are entered both ways, so a forbidden pair needs an entry on both sides.
  if (in_a == held_.end() || in_b == held_.end()) return false;
  // The smaller side's files are checked against the other tree.
  const bool a_smaller = in_a->second.size() <= in_b->second.size();
  const std::int64_t other = a_smaller ? rb : ra;
  for (std::int64_t x : (a_smaller ? in_a : in_b)->second)
    for (std::int64_t p : partners_.at(x))
      if (joined.find(p) == other) return true;
  return false;
}

// Must follow each union, with the root that survived, since `held_` is looked up by current root.
// After 1 absorbs 2, `held_[1]` lists both.
void Apart::joined(std::int64_t root, std::int64_t absorbed) {
  if (partners_.empty() || root == absorbed) return;
  const auto from = held_.find(absorbed);
  if (from == held_.end()) return;
  // Taken out before `held_[root]`, which may insert, rehash and invalidate `from`.
  std::vector<std::int64_t> moved = std::move(from->second);
  held_.erase(from);
  auto& into = held_[root];
  into.insert(into.end(), moved.begin(), moved.end());
}

}  // namespace tonwart::duplicates
