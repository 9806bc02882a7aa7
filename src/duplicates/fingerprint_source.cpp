// Where the grouping passes get fingerprints: the records' own, or the database, read only as far
// as each pass needs.
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "duplicates/grouping_internal.h"

namespace tonwart::duplicates {

namespace {

// The index slice of a raw fingerprint blob; only the slice is decoded.
fingerprint::Raw slice_of(std::span<const std::uint8_t> blob) {
  // The cut falls on an item boundary, so a blob of whole 4-byte items still passes from_blob's
  // length check; a shorter blob is taken as it is.
  fingerprint::Raw head = fingerprint::from_blob(blob.first(std::min(blob.size(), 4 * INDEX_SLICE.end)));
  // The min keeps the iterator in range: a fingerprint that ends before the slice begins loses all
  // its items and gives an empty slice.
  head.erase(head.begin(),
             head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), INDEX_SLICE.begin)));
  return head;
}

class Given final : public FingerprintSource {
 public:
  void slices(std::span<const FileRecord* const> files,
              const std::function<void(std::size_t, const fingerprint::Raw&)>& each) override {
    // The slice is a temporary that lives only for the call, so a callback must copy what it
    // keeps.
    for (std::size_t k = 0; k < files.size(); ++k) each(k, slice_of(files[k]->fp_raw));
  }
  std::unordered_map<std::int64_t, fingerprint::Raw> whole(
      std::span<const FileRecord* const> files) override {
    std::unordered_map<std::int64_t, fingerprint::Raw> out;
    for (const FileRecord* f : files) out.try_emplace(f->id, fingerprint::from_blob(f->fp_raw));
    return out;
  }
};

// Owns one prepared statement and finalizes it once, hence no copying. The connection is borrowed
// and must outlive it.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // If this throws, the destructor does not run, but nothing leaks: SQLite leaves stmt_ null
    // when preparing fails.
    if (const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK) fail(rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // Steps once: true for a row, false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(rc);
    return false;
  }
  // The blob in column `col` (a null or an empty blob gives an empty span).
  std::span<const std::uint8_t> blob(int col) const {
    // The span points into SQLite's memory and holds only until the next step, reset or finalize,
    // so callers decode it at once.
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return {};
    if (type != SQLITE_BLOB) throw db::DbError("unexpected type in column fp_raw", SQLITE_MISMATCH);
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
  }
  [[noreturn]] void fail(int rc) const {
    throw db::DbError(std::string(sqlite3_errmsg(db_)) + " (reading fingerprints)", rc);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Stored final : public FingerprintSource {
 public:
  explicit Stored(db::Connection& conn) : db_(conn.handle()) {}

  // Merges two lists ascending by id, giving an empty slice to a file without a matching row and
  // skipping rows that match no file. With files 3, 5, 9 and rows 3, 4, 9, row 4 is passed over,
  // and row 9 first gives file 5 an empty slice, then file 9 its own.
  void slices(std::span<const FileRecord* const> files,
              const std::function<void(std::size_t, const fingerprint::Raw&)>& each) override {
    // The slice's bytes alone leave the engine; the rows come in id order, as the files do.
    const std::string sql = "SELECT id, substr(fp_raw, " + std::to_string(4 * INDEX_SLICE.begin + 1) + ", " +
                            std::to_string(4 * (INDEX_SLICE.end - INDEX_SLICE.begin)) +
                            ") FROM files WHERE error IS NULL AND length(fp_raw) > 0 ORDER BY id";
    // substr counts bytes from 1, hence the + 1 in the query: item 10 starts at offset 40, which
    // is byte 41.
    Statement rows(db_, sql.c_str());
    const fingerprint::Raw none;
    std::size_t k = 0;
    while (k < files.size() && rows.step()) {
      const std::int64_t id = sqlite3_column_int64(rows.get(), 0);
      for (; k < files.size() && files[k]->id < id; ++k) each(k, none);
      if (k < files.size() && files[k]->id == id) each(k++, fingerprint::from_blob(rows.blob(1)));
    }
    // Files past the last row still get their call.
    for (; k < files.size(); ++k) each(k, none);
  }

  std::unordered_map<std::int64_t, fingerprint::Raw> whole(
      std::span<const FileRecord* const> files) override {
    std::vector<std::int64_t> ids;
    ids.reserve(files.size());
    for (const FileRecord* f : files) ids.push_back(f->id);
    std::sort(ids.begin(), ids.end());  // neighbouring rows share pages
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Statement row(db_, "SELECT fp_raw FROM files WHERE id = ?");
    std::unordered_map<std::int64_t, fingerprint::Raw> out;
    out.reserve(ids.size());
    for (const std::int64_t id : ids) {
      // A statement that has been stepped must be reset before it accepts a new binding.
      sqlite3_reset(row.get());
      sqlite3_bind_int64(row.get(), 1, id);
      // A missing row or a null fingerprint is stored as empty, so compare finds every id with
      // at(), and similarity then gives 0.0.
      out.try_emplace(id, row.step() ? fingerprint::from_blob(row.blob(0)) : fingerprint::Raw{});
    }
    return out;
  }

 private:
  sqlite3* db_;
};

}  // namespace

std::unique_ptr<FingerprintSource> given_fingerprints() {
  return std::make_unique<Given>();
}

// The source keeps only the raw handle, so `conn` must stay open as long as it is used.
std::unique_ptr<FingerprintSource> stored_fingerprints(db::Connection& conn) {
  return std::make_unique<Stored>(conn);
}

}  // namespace tonwart::duplicates
