// Reading the file records of a grouping pass, the union-find forest, and the choice of the file
// to keep.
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
  set_sound(rec, c.real(15), c.integer(16));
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
      "length(fp_raw) AS fp_raw, size, is_link, bandwidth, cliff";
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
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 17));
      slice(out.back(),
            std::span<const std::uint8_t>(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, 17))));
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

// ---- choosing the file to keep -----------------------------------------------------------------

int _filled(const FileRecord& row) {
  int n = 0;
  for (const auto* f : {&row.artist, &row.title, &row.album, &row.genre, &row.year})
    if (*f && !(*f)->empty()) ++n;
  return n;
}

RankKey rank_key(const FileRecord& r) {
  // The path length is negated so that the shorter path ranks higher.
  return RankKey(r.lossless.value_or(0) == 1 ? 1 : 0, r.bitrate.value_or(0), _filled(r), r.is_link ? 0 : 1,
                 r.size.value_or(0), -static_cast<std::int64_t>(strings::utf8_length(r.path)));
}

namespace {

template <std::size_t I = 0>
std::string_view first_difference(const RankKey& better, const RankKey& worse) {
  if constexpr (I == std::tuple_size_v<RankKey>) {
    return "tie";
  } else {
    if (std::get<I>(better) != std::get<I>(worse)) return RANK_REASONS[I];
    return first_difference<I + 1>(better, worse);
  }
}

}  // namespace

std::string_view rank_reason(const FileRecord& better, const FileRecord& worse) {
  return first_difference(rank_key(better), rank_key(worse));
}

std::int64_t best_of(std::span<const FileRecord* const> rows) {
  if (rows.empty()) throw std::invalid_argument("best_of: no records");
  const FileRecord* best = rows[0];
  auto best_score = rank_key(*best);
  for (const FileRecord* r : rows.subspan(1)) {
    auto s = rank_key(*r);
    if (s > best_score) best = r, best_score = s;  // strictly better: the first of a tie stays
  }
  return best->id;
}

std::int64_t best_of(std::span<const FileRecord> rows) {
  std::vector<const FileRecord*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  return best_of(ptrs);
}

}  // namespace tonwart::duplicates
