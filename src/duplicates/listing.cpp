// Reading the stored groups for the page and the status, and tidying them after moves.
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/moves_internal.h"
#include "duplicates/ranking.h"
#include "library/settings.h"
#include "library/text_search.h"
#include "text/normalize.h"

namespace tonwart::duplicates {

namespace {

using json = nlohmann::ordered_json;

// The columns of a member, the first eleven as the page always had them.
const char* const MEMBERS_SQL =
    "SELECT f.id, f.path, f.fmt, f.bitrate, f.duration, f.lossless, f.artist, f.title, f.album, f.size, "
    "m.role, "
    "f.genre, f.year, f.is_link, f.hash, f.fp_raw, f.mtime, f.bandwidth, f.cliff, "
    "(SELECT p.place FROM dup_places p WHERE p.group_id = m.group_id AND p.file_id = m.file_id) AS place "
    "FROM dup_members m JOIN files f ON f.id = m.file_id "
    "WHERE m.group_id = ? ORDER BY m.role != 'keep', f.path";
constexpr std::size_t SHOWN_COLUMNS = 11;

FileRecord record_of(const db::Row& r) {
  FileRecord rec;
  rec.id = r["id"].as_int();
  rec.path = r["path"].as_text();
  rec.hash = r["hash"].opt_text();
  rec.duration = r["duration"].opt_real();
  rec.bitrate = r["bitrate"].opt_int();
  rec.lossless = r["lossless"].opt_int();
  rec.artist = r["artist"].opt_text();
  rec.title = r["title"].opt_text();
  rec.album = r["album"].opt_text();
  rec.genre = r["genre"].opt_text();
  rec.year = r["year"].opt_text();
  if (r["fp_raw"].is_blob()) rec.fp_raw = r["fp_raw"].as_blob();
  rec.size = r["size"].opt_int();
  rec.is_link = r["is_link"].opt_int().value_or(0) != 0;
  rec.mtime = r["mtime"].opt_real();
  set_sound(rec, r["bandwidth"].opt_real(), r["cliff"].opt_int());
  return rec;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::string file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What joins `m` to the group, measured against the file to keep.
void add_evidence(json& out, const FileRecord& m, const FileRecord& keep) {
  if (m.id != keep.id && m.hash && keep.hash && !m.hash->empty()) out["same_content"] = *m.hash == *keep.hash;
  if (m.id != keep.id && !m.fp_raw.empty() && !keep.fp_raw.empty()) {
    const double s =
        fingerprint::similarity(fingerprint::from_blob(m.fp_raw), fingerprint::from_blob(keep.fp_raw));
    out["similarity"] = static_cast<int>(std::lround(s * 100));
  }
  const std::string name = file_name(m.path);
  out["key"] = normalize::norm_key(view(m.artist), view(m.title), name);
  json markers = json::array();
  for (std::string_view marker : normalize::variant_markers(m.title.value_or("") + " " + name).names())
    markers.push_back(std::string(marker));
  out["markers"] = markers;
  out["bandwidth"] = m.bandwidth ? json(*m.bandwidth) : json(nullptr);
  out["cliff"] = m.cliff ? json(*m.cliff != 0) : json(nullptr);
}

// What the keep rule weighed beyond the columns shown: the reference folder, the place, the file's
// age and its measured sound.
void add_standing(json& out, const FileRecord& m, const Standing& s) {
  out["reference"] = s.reference;
  static constexpr std::array<const char*, 3> PLACES = {"passing", "loose", "album"};
  out["place"] = PLACES[static_cast<std::size_t>(s.place)];
  out["mtime"] = m.mtime ? json(*m.mtime) : json(nullptr);
  out["transcoded"] = m.lossless.value_or(0) == 1 && !truly_lossless(m);
}

// Links: where one points, and which links of the library point at a file.
void add_links(json& out, db::Connection& conn, const FileRecord& m, const LinkTargets& links) {
  out["is_link"] = m.is_link;
  std::error_code ec;
  if (m.is_link) {
    const auto target = std::filesystem::weakly_canonical(m.path, ec);
    out["link_target"] = ec ? json(nullptr) : json(target.string());
  }
  json from = json::array();
  for (std::int64_t id : links.pointing_at(conn, m.path))
    if (id != m.id) from.push_back(conn.scalar("SELECT path FROM files WHERE id = ?", {id}).as_text());
  out["linked_from"] = from;
}

// What the keep rule knew of each member: its reference folder, the place stored with the group and
// whether it lies outside the library.
std::vector<Standing> standing_of(const std::vector<db::Row>& rows, const std::vector<FileRecord>& recs,
                                  std::span<const std::string> reference, const std::string& root) {
  std::vector<Standing> out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.push_back(
        {below_any(recs[i].path, reference),
         static_cast<Placement>(rows[i]["place"].opt_int().value_or(static_cast<int>(Placement::loose))),
         !inside_library(recs[i].path, root)});
  return out;
}

// What every group of a page is measured against.
struct PageContext {
  KeepChoices choices;
  LinkTargets links;
  Unticks unticks;
  std::string root;                    // the library folder, empty when there is none
  std::vector<std::string> reference;  // the reference folders
};

// Whether each member lies outside the library folder and, for a duplicate, whether it is ticked
// (chosen for moving): never outside, else unless the user's untick holds in this group.
void add_ticks(json& members, const std::vector<FileRecord>& recs, const PageContext& page) {
  std::optional<std::string> signature;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    json& m = members[i];
    const bool outside = !inside_library(recs[i].path, page.root);
    m["outside"] = outside;
    if (m["role"] != "dup") continue;
    if (!signature && page.unticks.contains(recs[i].path)) {
      std::vector<std::string> paths;
      for (const FileRecord& r : recs) paths.push_back(r.path);
      signature = members_signature(std::move(paths));
    }
    m["ticked"] = !outside && !(signature && holds(page.unticks, recs[i].path, *signature));
  }
}

// The members of one group, each with its rank and the reason for it (see list_groups).
json members_of(db::Connection& conn, std::int64_t group_id, bool similar, const PageContext& page,
                bool& user_choice) {
  const std::vector<db::Row> rows = conn.query(MEMBERS_SQL, {group_id});
  std::vector<FileRecord> recs;
  for (const db::Row& r : rows) recs.push_back(record_of(r));
  std::vector<const FileRecord*> ptrs;
  for (const FileRecord& r : recs) ptrs.push_back(&r);
  const std::vector<Standing> standing = standing_of(rows, recs, page.reference, page.root);
  const std::vector<RankKey> keys = rank_keys(ptrs, standing);
  // The file to keep comes first; the others follow in the order the automatic rules give them.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin() + (similar || order.empty() ? 0 : 1), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  std::vector<const FileRecord*> ranked;
  for (std::size_t i : order) ranked.push_back(ptrs[i]);
  user_choice = !similar && chosen_keep(page.choices, ranked) == (recs.empty() ? 0 : recs[0].id);
  json members = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json m = json::object();
    for (std::size_t c = 0; c < SHOWN_COLUMNS; ++c) m[rows[i].keys()[c]] = rows[i][c].to_json();
    const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), i) - order.begin());
    m["rank"] = at + 1;
    if (!similar && order.size() > 1) {
      const bool user_keep = user_choice && (at == 0 || at == 1);
      m["reason"] = user_keep ? "user"
                              : std::string(at == 0 ? rank_reason(keys[order[0]], keys[order[1]])
                                                    : rank_reason(keys[order[at - 1]], keys[order[at]]));
      add_standing(m, recs[i], standing[i]);
    }
    add_links(m, conn, recs[i], page.links);
    add_evidence(m, recs[i], recs[0]);
    members.push_back(std::move(m));
  }
  if (!similar) add_ticks(members, recs, page);
  return members;
}

// The WHERE clause of a query and its values; only fixed texts enter the SQL.
std::string where_of(db::Connection& conn, const GroupQuery& q, std::int64_t few, db::Params& params) {
  std::string sql = q.similar ? "g.kind = 'similar'" : "g.kind != 'similar'";
  if (q.kind && !q.kind->empty()) {
    sql += " AND g.kind = ?";
    params.emplace_back(*q.kind);
  }
  if (q.folder && !q.folder->empty()) {
    std::string folder = *q.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder != "/") folder += '/';
    // Compared byte by byte: the length is the folder's in bytes, and a path need not be valid UTF-8.
    sql +=
        " AND EXISTS (SELECT 1 FROM dup_members m JOIN files f ON f.id = m.file_id "
        "WHERE m.group_id = g.id AND substr(CAST(f.path AS BLOB), 1, ?) = CAST(? AS BLOB))";
    params.emplace_back(static_cast<std::int64_t>(folder.size()));
    params.emplace_back(folder);
  }
  if (q.search && !q.search->empty()) {
    // "%" and "_" in the text stay wildcards, as in the proposals' search; the text is only a value.
    const text_search::FileFilter filter(*q.search);
    if (filter.candidates(conn, few) <= few) {
      // The index names the few files, and their members' rows name the groups.
      sql += " AND g.id IN (SELECT m.group_id FROM dup_members m WHERE m.file_id IN (" +
             filter.ids_sql(params) + "))";
    } else {
      // Each group is looked at until a page is full (gathering a million matching files first took
      // seconds): a text without wildcards in its row of members' texts, else each member's texts
      // until one matches.
      const std::optional<std::string> literal = filter.literal();
      if (literal) {
        sql += " AND coalesce((SELECT instr(dt.texts, ?) > 0 FROM dup_texts dt WHERE dt.group_id = g.id), ";
        params.emplace_back(*literal);
      } else {
        sql += " AND (";
      }
      sql += "EXISTS (SELECT 1 FROM dup_members m WHERE m.group_id = g.id AND " +
             filter.file_condition("m.file_id", params) + "))";
    }
  }
  return sql;
}

// The column of dup_order that a sort name orders by ("id" orders by the group's id itself).
std::string order_of(const std::string& sort) {
  if (sort == "id") return "g.id";
  for (const char* column : {"kind", "title", "path", "members", "size"})
    if (sort == column) return std::string("o.") + column;
  throw std::invalid_argument("unknown order: " + sort);
}

}  // namespace

json list_groups(db::Connection& conn, const GroupQuery& q) {
  // One read snapshot for the whole page: moves commit file by file meanwhile, and a page shows the
  // groups as one state of the database, never a group whose members are half gone.
  const bool own = !conn.in_transaction();
  if (own) conn.execute_script("BEGIN");
  try {
    json out = _list_groups(conn, q, text_search::FEW_FILES);
    if (own) conn.rollback();
    return out;
  } catch (...) {
    if (own) conn.rollback();
    throw;
  }
}

json _list_groups(db::Connection& conn, const GroupQuery& q, std::int64_t few) {
  const std::string order = order_of(q.sort);
  const char* dir = q.descending ? " DESC" : "";
  db::Params params;
  const std::string where = where_of(conn, q, few, params);
  json out = json::object();
  out["total"] = conn.scalar("SELECT count(*) FROM dup_groups g WHERE " + where, params).as_int();
  params.emplace_back(static_cast<std::int64_t>(q.limit));
  params.emplace_back(static_cast<std::int64_t>(q.offset));
  const PageContext page{read_keep_choices(conn), LinkTargets(conn, /*marked_only=*/true), read_unticks(conn),
                         settings::root(conn).value_or(""), settings::reference_folders(conn)};
  json groups = json::array();
  // Any other order than the id's is read from dup_order, one small row per group (a group without
  // its row, written by another way than the grouping, is still listed: its keys count as null).
  const std::string from =
      q.sort == "id" ? "dup_groups g" : "dup_groups g LEFT JOIN dup_order o ON o.group_id = g.id";
  // SQLite keeps all rows for a negative LIMIT and skips none for a negative OFFSET.
  for (const auto& g : conn.query("SELECT g.id, g.kind FROM " + from + " WHERE " + where + " ORDER BY " +
                                      order + dir + ", g.id" + dir + " LIMIT ? OFFSET ?",
                                  params)) {
    bool user_choice = false;
    json members = members_of(conn, g[0].as_int(), q.similar, page, user_choice);
    json group = json{{"id", g[0].as_int()}, {"kind", g[1].as_text()}, {"members", std::move(members)}};
    if (!q.similar) group["user_choice"] = user_choice;
    groups.push_back(std::move(group));
  }
  out["groups"] = groups;
  return out;
}

std::vector<std::int64_t> shown_group_ids(db::Connection& conn, const GroupQuery& filters) {
  GroupQuery q = filters;
  q.similar = false;
  db::Params params;
  const std::string where = where_of(conn, q, text_search::FEW_FILES, params);
  std::vector<std::int64_t> ids;
  for (const db::Row& r :
       conn.query("SELECT g.id FROM dup_groups g WHERE " + where + " ORDER BY g.id", params))
    ids.push_back(r[0].as_int());
  return ids;
}

json list_groups(db::Connection& conn, bool similar, long long limit, long long offset) {
  GroupQuery q;
  q.similar = similar;
  q.limit = limit;
  q.offset = offset;
  return list_groups(conn, q);
}

GroupCounts group_counts(db::Connection& conn) {
  GroupCounts out;
  out.dup_files = conn.scalar("SELECT count(*) FROM dup_members WHERE role = 'dup'").as_int();
  out.dup_groups = conn.scalar("SELECT count(*) FROM dup_groups WHERE kind != 'similar'").as_int();
  return out;
}

void renew_dup_texts(db::Connection& conn, std::optional<std::int64_t> group) {
  // Each member's texts as the text index keeps them, or folded from its row when the index does
  // not hold it yet.
  static const std::string sql = R"SQL(
INSERT OR REPLACE INTO dup_texts (group_id, texts)
SELECT m.group_id, group_concat(coalesce(
    (SELECT t.path || char(10) || coalesce(t.artist, '') || char(10) || coalesce(t.title, '')
     FROM file_texts t WHERE t.id = m.file_id),
    (SELECT search_fold(f.path) || char(10) || coalesce(search_fold(f.artist), '') || char(10) ||
            coalesce(search_fold(f.title), '')
     FROM files f WHERE f.id = m.file_id)), char(10))
FROM dup_members m WHERE m.group_id BETWEEN ?1 AND ?2 GROUP BY m.group_id
)SQL";
  conn.execute(sql, {group.value_or(std::numeric_limits<std::int64_t>::min()),
                     group.value_or(std::numeric_limits<std::int64_t>::max())});
}

std::vector<std::int64_t> groups_of(db::Connection& conn, std::int64_t file_id) {
  std::vector<std::int64_t> out;
  for (const db::Row& r : conn.query("SELECT group_id FROM dup_members WHERE file_id = ?", {file_id}))
    out.push_back(r[0].as_int());
  return out;
}

void settle_groups(db::Connection& conn, std::span<const std::int64_t> groups) {
  for (const std::int64_t g : groups) {
    if (conn.execute("DELETE FROM dup_groups WHERE id = ? AND (SELECT count(*) FROM dup_members WHERE "
                     "group_id = ?) < 2",
                     {g, g}) > 0)
      continue;
    db::renew_dup_order(conn, g);
    renew_dup_texts(conn, g);
  }
}

void drop_small_groups(db::Connection& conn) {
  conn.execute(
      "DELETE FROM dup_groups WHERE (SELECT count(*) FROM dup_members m WHERE m.group_id = dup_groups.id) < "
      "2");
  // The groups that lost members (a move deletes its file's row) get their orders renewed.
  for (const db::Row& r :
       conn.query("SELECT o.group_id FROM dup_order o "
                  "WHERE o.members != (SELECT count(*) FROM dup_members m WHERE m.group_id = o.group_id)")) {
    db::renew_dup_order(conn, r[0].as_int());
    renew_dup_texts(conn, r[0].as_int());
  }
  conn.commit();
}

}  // namespace tonwart::duplicates
