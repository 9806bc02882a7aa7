// Reading the file records of a grouping pass, and the union-find forest.
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <tuple>

#include "common/strings.h"
#include "duplicates/grouping_internal.h"

namespace tonwart::duplicates {

int kind_rank(std::string_view kind) {
  for (std::size_t i = 0; i < KIND_RANK.size(); ++i)
    if (KIND_RANK[i] == kind) return static_cast<int>(i);
  throw std::invalid_argument("unknown group kind: " + std::string(kind));
}

// ---- records -----------------------------------------------------------------------------------

namespace {

[[noreturn]] void db_fail(sqlite3* db, int rc) {
  throw db::DbError(std::string(sqlite3_errmsg(db)) + " (reading the file records)", rc);
}

// Typed reads of the current row of a statement; a column of another type is a DbError.
class Columns {
 public:
  explicit Columns(sqlite3_stmt* stmt) : stmt_(stmt) {}

  std::optional<std::string> text(int col) const {
    if (null(col, SQLITE_TEXT)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::optional<std::int64_t> integer(int col) const {
    if (null(col, SQLITE_INTEGER)) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
  }
  std::optional<double> real(int col) const {
    // An integer is a real as well.
    if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) return sqlite3_column_double(stmt_, col);
    if (null(col, SQLITE_FLOAT)) return std::nullopt;
    return sqlite3_column_double(stmt_, col);
  }
  // The length of a blob (0 for a null) without reading it: the column must be `typeof(x)`
  // followed by `length(x)`, which the engine answers from the record's header.
  std::size_t blob_length(int col) const {
    const std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    if (type == "null") return 0;
    if (type != "blob")
      throw db::DbError(std::string("unexpected type in column ") + sqlite3_column_name(stmt_, col + 1),
                        SQLITE_MISMATCH);
    return static_cast<std::size_t>(sqlite3_column_int64(stmt_, col + 1));
  }

 private:
  // True for a null; false for the expected type; throws for any other.
  bool null(int col, int expected) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return true;
    if (type == expected) return false;
    throw db::DbError(std::string("unexpected type in column ") + sqlite3_column_name(stmt_, col),
                      SQLITE_MISMATCH);
  }

  sqlite3_stmt* stmt_;
};

FileRecord record_of(const Columns& c, sqlite3_stmt* stmt) {
  FileRecord rec;
  rec.id = sqlite3_column_int64(stmt, 0);
  rec.path = c.text(1).value_or("");
  rec.hash = c.text(2);
  rec.duration = c.real(3);
  rec.bitrate = c.integer(4);
  rec.lossless = c.integer(5);
  rec.artist = c.text(6);
  rec.title = c.text(7);
  rec.album = c.text(8);
  rec.genre = c.text(9);
  rec.year = c.text(10);
  rec.fp_stored = c.blob_length(11);
  rec.size = c.integer(13);
  rec.is_link = c.integer(14).value_or(0) != 0;
  rec.mtime = c.real(15);
  set_sound(rec, c.real(16), c.integer(17));
  return rec;
}

}  // namespace

void set_sound(FileRecord& rec, std::optional<double> bandwidth, std::optional<std::int64_t> cliff) {
  if (!bandwidth || *bandwidth < 0) return;
  rec.bandwidth = bandwidth;
  if (cliff) rec.cliff = *cliff != 0 ? 1 : 0;
}

std::vector<FileRecord> read_records(
    db::Connection& conn, const std::function<void(const FileRecord&, std::span<const std::uint8_t>)>& slice,
    std::size_t expected) {
  // Straight from the statement, a million rows without a copy of each through result rows.
  sqlite3* db = conn.handle();
  sqlite3_stmt* raw = nullptr;
  std::string sql =
      "SELECT id, path, hash, duration, bitrate, lossless, artist, title, album, genre, year, "
      "typeof(fp_raw), "
      "length(fp_raw) AS fp_raw, size, is_link, mtime, bandwidth, cliff";
  if (slice)
    sql += ", substr(fp_raw, " + std::to_string(4 * INDEX_SLICE.begin + 1) + ", " +
           std::to_string(4 * (INDEX_SLICE.end - INDEX_SLICE.begin)) + ")";
  sql += " FROM files WHERE error IS NULL ORDER BY id";
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  if (rc != SQLITE_OK) db_fail(db, rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  const Columns columns(raw);
  std::vector<FileRecord> out;
  out.reserve(expected);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    out.push_back(record_of(columns, raw));
    if (slice && out.back().fp_stored > 0) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 18));
      slice(out.back(),
            std::span<const std::uint8_t>(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, 18))));
    }
  }
  if (rc != SQLITE_DONE) db_fail(db, rc);
  return out;
}

// ---- union-find --------------------------------------------------------------------------------

std::int64_t UnionFind::find(std::int64_t x) {
  auto it = parent.try_emplace(x, x).first;
  while (it->second != x) {
    auto up = parent.find(it->second);
    it->second = up->second;  // point at the grandparent
    x = it->second;
    it = parent.find(x);
  }
  return x;
}

void UnionFind::union_(std::int64_t a, std::int64_t b) {
  const std::int64_t ra = find(a), rb = find(b);
  if (ra != rb) parent[rb] = ra;
}

}  // namespace tonwart::duplicates
