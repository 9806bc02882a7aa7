// The user's unticked duplicates: which files marked "dup" stay out of a move. An untick is stored
// by the file's path together with the paths of its group's members, as a choice of the file to keep
// is (keeps.cpp), so that it survives every regrouping that leaves the group as it was.
#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"
#include "duplicates/grouping_internal.h"
#include "library/scanner.h"

namespace tonwart::duplicates {

bool inside_library(const std::string& path, const std::string& root) {
  return root.empty() || scanner::below_root(path, root);
}

Unticks read_unticks(db::Connection& conn) {
  Unticks out;
  for (const db::Row& r : conn.query("SELECT path, members FROM dup_unticks"))
    out[r[0].as_text()].push_back(r[1].as_text());
  return out;
}

bool holds(const Unticks& unticks, const std::string& path, const std::string& signature) {
  const auto it = unticks.find(path);
  return it != unticks.end() &&
         std::find(it->second.begin(), it->second.end(), signature) != it->second.end();
}

namespace {

// One member of a duplicate group as the ticks see it.
struct Member {
  std::int64_t id;
  std::string path;
  bool dup;
};

// The members of the duplicate groups `groups` (versions left out), group by group in the given
// order: each(members) once per group.
void each_group(db::Connection& conn, std::span<const std::int64_t> groups,
                const std::function<void(const std::vector<Member>&)>& each) {
  if (groups.empty()) return;
  const nlohmann::json ids(groups);
  std::vector<Member> members;
  std::optional<std::int64_t> current;
  for (const db::Row& r :
       conn.query("SELECT m.group_id, m.file_id, f.path, m.role = 'dup' FROM json_each(?) j "
                  "JOIN dup_groups g ON g.id = j.value AND g.kind != 'similar' "
                  "JOIN dup_members m ON m.group_id = g.id JOIN files f ON f.id = m.file_id ORDER BY j.key",
                  {ids.dump()})) {
    if (current && *current != r[0].as_int()) {
      each(members);
      members.clear();
    }
    current = r[0].as_int();
    members.push_back({r[1].as_int(), r[2].as_text(), r[3].as_int() != 0});
  }
  if (!members.empty()) each(members);
}

std::string signature_of(const std::vector<Member>& members) {
  std::vector<std::string> paths;
  paths.reserve(members.size());
  for (const Member& m : members) paths.push_back(m.path);
  return members_signature(std::move(paths));
}

// A "dup" file of a group, where it stands, and the signature of its group.
struct DupFile {
  std::int64_t id;
  std::string path;
  std::shared_ptr<const std::string> signature;  // shared by the files of one group
  bool unticked, outside;
};

// The "dup" files of the groups, in group order.
std::vector<DupFile> dup_files(db::Connection& conn, std::span<const std::int64_t> groups,
                               const Unticks& unticks, const std::string& root) {
  std::vector<DupFile> out;
  each_group(conn, groups, [&](const std::vector<Member>& members) {
    auto signature = std::make_shared<const std::string>(signature_of(members));
    for (const Member& m : members) {
      if (!m.dup) continue;
      const bool outside = !inside_library(m.path, root);
      out.push_back({m.id, m.path, signature, !outside && holds(unticks, m.path, *signature), outside});
    }
  });
  return out;
}

// The groups in which a stored untick may hold: those with a "dup" member whose path has one.
std::vector<std::int64_t> groups_with_unticks(db::Connection& conn) {
  std::vector<std::int64_t> out;
  for (const db::Row& r :
       conn.query("SELECT DISTINCT m.group_id FROM dup_unticks u JOIN files f ON f.path = u.path "
                  "JOIN dup_members m ON m.file_id = f.id AND m.role = 'dup' ORDER BY m.group_id"))
    out.push_back(r[0].as_int());
  return out;
}

// The duplicate groups that hold the given files.
std::vector<std::int64_t> groups_holding(db::Connection& conn, std::span<const std::int64_t> files) {
  const nlohmann::json ids(files);
  std::vector<std::int64_t> out;
  for (const db::Row& r :
       conn.query("SELECT DISTINCT m.group_id FROM json_each(?) j JOIN dup_members m ON m.file_id = j.value "
                  "AND m.role = 'dup' ORDER BY m.group_id",
                  {ids.dump()}))
    out.push_back(r[0].as_int());
  return out;
}

// Runs `body` in one read snapshot unless the connection is in a transaction already.
template <typename F>
auto in_snapshot(db::Connection& conn, F body) {
  const bool own = !conn.in_transaction();
  if (own) conn.execute_script("BEGIN");
  try {
    auto out = body();
    if (own) conn.rollback();
    return out;
  } catch (...) {
    if (own) conn.rollback();
    throw;
  }
}

std::int64_t count_unticked(db::Connection& conn, const std::string& root) {
  const Unticks unticks = read_unticks(conn);
  if (unticks.empty()) return 0;
  std::int64_t n = 0;
  for (const DupFile& f : dup_files(conn, groups_with_unticks(conn), unticks, root)) n += f.unticked ? 1 : 0;
  return n;
}

std::int64_t change_ticks(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids,
                          Tick tick, const GroupQuery& filters, const std::string& root) {
  const Unticks unticks = read_unticks(conn);
  std::vector<DupFile> files =
      dup_files(conn, ids ? groups_holding(conn, *ids) : shown_group_ids(conn, filters), unticks, root);
  if (ids) {
    const std::unordered_set<std::int64_t> chosen(ids->begin(), ids->end());
    std::erase_if(files, [&](const DupFile& f) { return !chosen.contains(f.id); });
  }
  const double now = clock::now_seconds();
  for (const DupFile& f : files) {
    if (f.outside) continue;
    const bool untick = tick == Tick::off || (tick == Tick::invert && !f.unticked);
    if (!untick) {
      if (unticks.contains(f.path)) conn.execute("DELETE FROM dup_unticks WHERE path = ?", {f.path});
    } else if (!f.unticked) {
      conn.execute("INSERT OR IGNORE INTO dup_unticks (path, members, ts) VALUES (?, ?, ?)",
                   {f.path, *f.signature, now});
    }
  }
  return count_unticked(conn, root);
}

}  // namespace

ShownDups shown_dups(db::Connection& conn, const GroupQuery& filters, const std::string& root) {
  return in_snapshot(conn, [&] {
    ShownDups out;
    const std::vector<std::int64_t> groups = shown_group_ids(conn, filters);
    out.groups = static_cast<std::int64_t>(groups.size());
    for (const DupFile& f : dup_files(conn, groups, read_unticks(conn), root))
      (f.outside ? out.outside : f.unticked ? out.unticked : out.ticked).push_back(f.id);
    return out;
  });
}

std::int64_t unticked_count(db::Connection& conn, const std::string& root) {
  return in_snapshot(conn, [&] { return count_unticked(conn, root); });
}

std::int64_t set_ticks(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids, Tick tick,
                       const GroupQuery& filters, const std::string& root) {
  // The groups are read under the write lock: a move that changes a group meanwhile (and carries
  // its unticks over) comes before or after, never between the reading and the writing.
  if (!conn.in_transaction()) conn.execute_script("BEGIN IMMEDIATE");
  try {
    const std::int64_t unticked = change_ticks(conn, ids, tick, filters, root);
    conn.commit();
    return unticked;
  } catch (...) {
    conn.rollback();
    throw;
  }
}

void carry_unticks(db::Connection& conn, std::span<const std::int64_t> groups, const std::string& path) {
  if (conn.scalar("SELECT EXISTS (SELECT 1 FROM dup_unticks)").as_int() == 0) return;
  each_group(conn, groups, [&](const std::vector<Member>& members) {
    std::vector<Member> staying;
    for (const Member& m : members)
      if (m.path != path) staying.push_back(m);
    if (staying.size() == members.size()) return;
    conn.execute(
        "INSERT OR IGNORE INTO dup_unticks (path, members, ts) SELECT path, ?, ts FROM dup_unticks "
        "WHERE members = ? AND path != ?",
        {signature_of(staying), signature_of(members), path});
  });
}

}  // namespace tonwart::duplicates
