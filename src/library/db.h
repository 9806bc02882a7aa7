// The library database: one SQLite file holding the index of audio files, the web-service cache,
// proposals and their backups, duplicate groups, moves and the settings.
//
// Transactions follow one rule on every connection: a data-changing statement (insert, update,
// delete, replace) opens a transaction when none is open, and it lasts until the owner calls
// commit(). Reading statements open none. Destroying a connection without commit() discards
// whatever it staged. A connection may be used from any thread, but by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tonwart::db {

// A failure of the engine (locked past the busy timeout, full disk, broken file, bad SQL).
class DbError : public tonwart::Error {
 public:
  DbError(const std::string& message, int code) : tonwart::Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

using Blob = std::vector<std::uint8_t>;

// One SQL value: null, integer, real, text or blob.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Blob>(v_); }

  // Conversions throw DbError when the value has another type (an integer reads as a real).
  std::int64_t as_int() const;
  double as_real() const;
  const std::string& as_text() const;
  const Blob& as_blob() const;
  std::optional<std::string> opt_text() const { return is_null() ? std::nullopt : std::optional(as_text()); }
  std::optional<std::int64_t> opt_int() const { return is_null() ? std::nullopt : std::optional(as_int()); }
  std::optional<double> opt_real() const { return is_null() ? std::nullopt : std::optional(as_real()); }

  // null, number or string; a blob becomes a JSON binary value.
  nlohmann::ordered_json to_json() const;

  const Variant& variant() const { return v_; }
  bool operator==(const Value& other) const = default;

 private:
  Variant v_;
};

using Params = std::vector<Value>;

// One result row, readable by position and by column name, in select order.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const;
  const Value& operator[](std::string_view name) const;  // throws DbError for an unknown column
  const std::vector<std::string>& keys() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }
  // The row as a map from column name to value, in select order.
  nlohmann::ordered_json to_json() const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// Compiled statements are kept per connection, keyed by their SQL text, and reused by every later
// call with the same text (up to STATEMENT_CACHE_SIZE texts; beyond that the cache starts afresh).
// A kept statement is reset after each call, so it holds no lock between calls.
class Connection {
 public:
  static constexpr std::size_t STATEMENT_CACHE_SIZE = 64;

  explicit Connection(sqlite3* handle);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // discards an open transaction, then closes

  // Runs one statement and returns every row (none for a statement that returns nothing).
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // The first row, or nothing.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row; null when there is no row.
  Value scalar(std::string_view sql, const Params& params = {});
  // Runs one statement for its effect; returns the number of rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  // Runs several statements without parameters, outside the transaction rule (schema, pragmas).
  void execute_script(std::string_view sql);

  void commit();    // no-op when nothing is staged
  void rollback();  // discards what is staged
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool opens_transaction;
  };
  sqlite3_stmt* prepare(std::string_view sql, const Params& params);
  std::vector<Row> run(std::string_view sql, const Params& params, std::size_t max_rows);
  void clear_cache() noexcept;
  void close() noexcept;
  sqlite3* db_ = nullptr;
  struct SqlHash {
    using is_transparent = void;  // look up by string_view without making a string
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, SqlHash, std::equal_to<>> cache_;
};

// The whole schema: every table and the index, each created only where it is missing.
extern const char* const SCHEMA;
// The status counts kept by triggers: file_counts (one row: files, errors, fingerprinted, looked_up,
// matched) and proposal_counts (status, confidence, n), and an index for the duplicate count.
// Created, and filled from the existing rows, when any piece is missing.
extern const char* const STATUS_COUNTS;

// The file counts as this connection sees them: committed rows, and its own uncommitted ones.
struct FileCounts {
  long long files = 0;
  long long errors = 0;
  long long fingerprinted = 0;
  long long looked_up = 0;
  long long matched = 0;
};
FileCounts file_counts(Connection& conn);

// Renews the rows of dup_order, the duplicates view's orders, of one group or of every group (staged,
// not committed): whoever writes groups or changes their members or roles calls it.
void renew_dup_order(Connection& conn, std::optional<std::int64_t> group = std::nullopt);

// Opens the database at `path` (creating its folder and the file when missing) and returns a new
// connection: 30-second busy timeout, write-ahead journal, foreign keys on, schema ensured.
// Throws DbError (or a filesystem error for the folder) when that fails.
Connection connect(const std::filesystem::path& path);

// The stored text of `key`, or `fallback` when the key has no row. A stored "" is returned as "".
std::optional<std::string> get_setting(Connection& conn, const std::string& key,
                                       std::optional<std::string> fallback = std::nullopt);

// Stores `value` under `key` (insert or replace), then commits the connection, which takes along
// everything else it had staged.
void set_setting(Connection& conn, const std::string& key, const std::string& value);

// The journal of file operations: before a file is changed or moved, an entry saying what is about to
// happen is made durable, and the same transaction that records the operation's end removes it. An
// entry still there at start-up belongs to an operation that a killed process left half done; its
// module puts the file back to what the database says (proposals::recover, duplicates::recover_moves).
//
// journal_open inserts an entry and commits it at once; it throws tonwart::Error when the connection
// has uncommitted changes, which that commit would take along. Returns the entry's id.
std::int64_t journal_open(Connection& conn, std::string_view kind, const std::string& path,
                          const std::optional<std::string>& target, const std::string& data);
// Stages the entry's removal in the connection's transaction; the caller commits.
void journal_close(Connection& conn, std::int64_t id);

}  // namespace tonwart::db
