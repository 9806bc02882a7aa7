#include "library/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <limits>

#include "common/clock.h"
#include "common/strings.h"
#include "platform/files.h"

namespace tonwart::db {

const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS files (
    id integer PRIMARY KEY,
    path text UNIQUE NOT NULL,
    size integer,
    mtime real,
    duration real,
    bitrate integer,
    fmt text,
    lossless integer DEFAULT 0,
    hash text,
    artist text,
    title text,
    album text,
    genre text,
    year text,
    comment text,
    error text,
    seen integer DEFAULT 0,
    fp_raw blob,
    fp_str text,
    fp_done integer DEFAULT 0,
    mbid text,
    ac_score real,
    lk_year text,
    lk_genre text,
    lk_genre_votes integer,
    lk_lang text,
    lookup_done integer DEFAULT 0,
    lang_code text,
    lang_prob real,
    lang_src text,
    lang_done integer DEFAULT 0
);
CREATE INDEX IF NOT EXISTS files_hash ON files(hash);
CREATE TABLE IF NOT EXISTS lookups (
    key text PRIMARY KEY,
    value text,
    ts real
);
CREATE TABLE IF NOT EXISTS proposals (
    id integer PRIMARY KEY,
    file_id integer NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    field text NOT NULL,
    old text,
    new text NOT NULL,
    source text,
    confidence text,
    note text,
    status text NOT NULL DEFAULT 'pending',
    UNIQUE(file_id, field)
);
-- A list of one confidence that is rare among a million files' proposals is sorted from these
-- instead of walking every file in path order.
CREATE INDEX IF NOT EXISTS proposals_confidence ON proposals(confidence, status);
CREATE TABLE IF NOT EXISTS backups (
    id integer PRIMARY KEY,
    proposal_id integer,
    file_id integer,
    field text,
    old_value text,
    ts real
);
CREATE TABLE IF NOT EXISTS dup_groups (
    id integer PRIMARY KEY,
    kind text NOT NULL
);
CREATE TABLE IF NOT EXISTS dup_members (
    group_id integer REFERENCES dup_groups(id) ON DELETE CASCADE,
    file_id integer REFERENCES files(id) ON DELETE CASCADE,
    role text NOT NULL,
    PRIMARY KEY (group_id, file_id)
);
-- The groups of given files: a text filter's few files, and every file row that is deleted (the
-- members that follow it are found without reading every member).
CREATE INDEX IF NOT EXISTS dup_members_file ON dup_members(file_id);
-- The orders of the duplicates view, one small row per group, so that a page in any order is
-- chosen from these rows instead of from every group's members: the kind's rank, the first
-- member's folded artist and title and its path (the file to keep, or for versions the first
-- path), the number of members and the size of the members that are not kept. Renewed with the
-- groups and whenever they change. (Indexes on them would cost the grouping more than they save a
-- page: a page's top rows are picked from a million files' groups in some tens of milliseconds.)
CREATE TABLE IF NOT EXISTS dup_order (
    group_id integer PRIMARY KEY REFERENCES dup_groups(id) ON DELETE CASCADE,
    similar integer NOT NULL,
    kind integer NOT NULL,
    title text,
    path text,
    members integer NOT NULL,
    size real NOT NULL
);
-- Every member's folded path, artist and title (strings::fold_for_search), one per line, so that
-- a text filter that most files pass is decided per group from one row instead of a lookup per
-- member. Written with the groups; a group whose members change their texts or leave loses its
-- row, and the filter then looks at the members themselves.
CREATE TABLE IF NOT EXISTS dup_texts (
    group_id integer PRIMARY KEY REFERENCES dup_groups(id) ON DELETE CASCADE,
    texts text NOT NULL
);
CREATE TRIGGER IF NOT EXISTS dup_texts_leave BEFORE DELETE ON files BEGIN
    DELETE FROM dup_texts WHERE group_id IN (SELECT group_id FROM dup_members WHERE file_id = old.id);
END;
CREATE TRIGGER IF NOT EXISTS dup_texts_change AFTER UPDATE OF path, artist, title ON files
    WHEN old.path IS NOT new.path OR old.artist IS NOT new.artist OR old.title IS NOT new.title
BEGIN
    DELETE FROM dup_texts WHERE group_id IN (SELECT group_id FROM dup_members WHERE file_id = old.id);
END;
CREATE TABLE IF NOT EXISTS moves (
    id integer PRIMARY KEY,
    file_id integer,
    src text,
    dst text,
    ts real,
    snapshot blob,
    undone integer DEFAULT 0
);
-- The applied and undone proposals of a file that lies in the duplicates folder: its row went with
-- the move, so they wait here under the move, keeping their ids (their backups name them), until
-- the move is undone and they go back to the file's row. Meanwhile they stay listed and undoable.
CREATE TABLE IF NOT EXISTS moved_proposals (
    id integer PRIMARY KEY,
    move_id integer NOT NULL,
    field text NOT NULL,
    old text,
    new text NOT NULL,
    source text,
    confidence text,
    note text,
    status text NOT NULL
);
CREATE INDEX IF NOT EXISTS moved_proposals_move ON moved_proposals(move_id);
CREATE TABLE IF NOT EXISTS settings (
    key text PRIMARY KEY,
    value text
);
CREATE TABLE IF NOT EXISTS journal (
    id integer PRIMARY KEY,
    kind text NOT NULL,
    path text NOT NULL,
    target text,
    data text,
    ts real
);
CREATE TABLE IF NOT EXISTS backup_entries (backup_id integer PRIMARY KEY, data text);
CREATE TABLE IF NOT EXISTS keep_choices (
    path text PRIMARY KEY,
    members text NOT NULL,
    ts real
);
-- Each duplicate member's place as the keep rule ranked it when the groups were made: 0 in a folder
-- for things in passing (downloads, copies), 1 loose, 2 with its album.
CREATE TABLE IF NOT EXISTS dup_places (
    group_id integer REFERENCES dup_groups(id) ON DELETE CASCADE,
    file_id integer REFERENCES files(id) ON DELETE CASCADE,
    place integer NOT NULL,
    PRIMARY KEY (group_id, file_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS dup_places_file ON dup_places(file_id);
-- The next id of a kind of row that must never be handed out twice (a proposal's: pages and
-- backups name proposals by id, and a rebuild deletes and inserts pending ones), whatever was
-- deleted meanwhile.
CREATE TABLE IF NOT EXISTS id_marks (
    name text PRIMARY KEY,
    next integer NOT NULL
) WITHOUT ROWID;
-- Files the user said are not duplicates of each other: with `file` null every two of `paths` (a JSON
-- array of paths, sorted), else `file` and each of the others. The grouping never joins them.
CREATE TABLE IF NOT EXISTS apart_choices (
    id integer PRIMARY KEY,
    file text,
    paths text NOT NULL,
    ts real
);
-- The duplicates the user left out of moving (unticked). An untick is stored by the file's path
-- with the paths of its group's members at that moment (duplicates::members_signature) and holds
-- while its group has exactly those members; a move of another member adds the group's new
-- signature beside the old one, so that the untick holds after the move and again after its undo.
CREATE TABLE IF NOT EXISTS dup_unticks (
    path text NOT NULL,
    members text NOT NULL,
    ts real,
    PRIMARY KEY (path, members)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS fp_failures (
    file_id integer PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    reason text NOT NULL,
    message text,
    ts real
);
)SQL";

// The status answer needs counts over the whole library on every poll, each time on a new
// connection with a cold page cache. Counting 100,000 rows that often is too slow, so triggers keep
// the counts up to date as rows change. A missing confidence is counted under "".
const char* const STATUS_COUNTS = R"SQL(
DROP TRIGGER IF EXISTS file_counts_insert;
DROP TRIGGER IF EXISTS file_counts_delete;
DROP TRIGGER IF EXISTS file_counts_update;
DROP TRIGGER IF EXISTS proposal_counts_insert;
DROP TRIGGER IF EXISTS proposal_counts_delete;
DROP TRIGGER IF EXISTS proposal_counts_update;
DROP TABLE IF EXISTS file_counts;
DROP TABLE IF EXISTS proposal_counts;

CREATE TABLE file_counts (
    id integer PRIMARY KEY CHECK (id = 1),
    files integer NOT NULL,
    errors integer NOT NULL,
    fingerprinted integer NOT NULL,
    looked_up integer NOT NULL,
    matched integer NOT NULL
);
INSERT INTO file_counts
    SELECT 1, count(*), count(error), coalesce(sum(fp_done IS 1), 0), coalesce(sum(coalesce(lookup_done != 0, 0)), 0),
           count(mbid)
    FROM files;
CREATE TRIGGER file_counts_insert AFTER INSERT ON files BEGIN
    UPDATE file_counts SET files = files + 1,
        errors = errors + (new.error IS NOT NULL),
        fingerprinted = fingerprinted + (new.fp_done IS 1),
        looked_up = looked_up + coalesce(new.lookup_done != 0, 0),
        matched = matched + (new.mbid IS NOT NULL);
END;
CREATE TRIGGER file_counts_delete AFTER DELETE ON files BEGIN
    UPDATE file_counts SET files = files - 1,
        errors = errors - (old.error IS NOT NULL),
        fingerprinted = fingerprinted - (old.fp_done IS 1),
        looked_up = looked_up - coalesce(old.lookup_done != 0, 0),
        matched = matched - (old.mbid IS NOT NULL);
END;
CREATE TRIGGER file_counts_update AFTER UPDATE OF error, fp_done, lookup_done, mbid ON files BEGIN
    UPDATE file_counts SET
        errors = errors + (new.error IS NOT NULL) - (old.error IS NOT NULL),
        fingerprinted = fingerprinted + (new.fp_done IS 1) - (old.fp_done IS 1),
        looked_up = looked_up + coalesce(new.lookup_done != 0, 0) - coalesce(old.lookup_done != 0, 0),
        matched = matched + (new.mbid IS NOT NULL) - (old.mbid IS NOT NULL);
END;

CREATE TABLE proposal_counts (
    status text NOT NULL,
    confidence text NOT NULL,
    n integer NOT NULL,
    PRIMARY KEY (status, confidence)
);
INSERT INTO proposal_counts SELECT status, coalesce(confidence, ''), count(*) FROM proposals GROUP BY 1, 2;
CREATE TRIGGER proposal_counts_insert AFTER INSERT ON proposals BEGIN
    INSERT INTO proposal_counts VALUES (new.status, coalesce(new.confidence, ''), 1)
        ON CONFLICT (status, confidence) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER proposal_counts_delete AFTER DELETE ON proposals BEGIN
    UPDATE proposal_counts SET n = n - 1 WHERE status = old.status AND confidence = coalesce(old.confidence, '');
END;
CREATE TRIGGER proposal_counts_update AFTER UPDATE OF status, confidence ON proposals BEGIN
    UPDATE proposal_counts SET n = n - 1 WHERE status = old.status AND confidence = coalesce(old.confidence, '');
    INSERT INTO proposal_counts VALUES (new.status, coalesce(new.confidence, ''), 1)
        ON CONFLICT (status, confidence) DO UPDATE SET n = n + 1;
END;

CREATE INDEX IF NOT EXISTS dup_members_role ON dup_members(role);
-- The link rows (and those not yet marked), found without reading every row: moves and the review
-- ask which links point at a file.
CREATE INDEX IF NOT EXISTS files_links ON files(is_link) WHERE is_link = 1 OR is_link IS NULL;
)SQL";

// The folded path, artist and title of every file (strings::fold_for_search, null stays null),
// kept in file_texts and indexed by every run of three characters and where it stands in
// file_search, for the views' text filters (library/text_search.h): a filter that names something
// rare finds its files there instead of folding every row, and a text without wildcards is found by
// the index alone. A view that checks the files one by one reads file_texts, a plain table, which
// is some times faster than asking the index for one row.
// The index knows each file by its key: the number of its path's section (path_sections: the
// path order cut into ranges of some thousand files, each from its start to the next one's, their
// numbers rising with their starts) shifted by 34 bits (text_search::ID_BITS), and its id. So the
// index hands over the files of a text in path order, section by section, and a view that shows
// them in that order stops at its page instead of naming every file of a text that many hold.
// New files are taken in by text_search::catch_up, many at a time after a scan (a trigger per new
// row cost a first scan a third of its speed); until then they are the files above the highest id
// of file_texts, which a filter reads from files. The files of a database from before the tables
// wait for it too (at a million files some 35 s, which a start would otherwise wait for). So that
// every file up to that id is always in both, a row inserted below it (with an id given) is taken
// at once, and the triggers follow every change and removal (a new path may mean a new section).
// The index keeps no copy of the texts: it takes them from file_texts, and taking a file out of it
// needs the texts and the key it was given, so file_texts changes only together with it.
const char* const SEARCH_INDEX = R"SQL(
DROP TRIGGER IF EXISTS file_search_insert;
DROP TRIGGER IF EXISTS file_search_delete;
DROP TRIGGER IF EXISTS file_search_update;
DROP TABLE IF EXISTS file_search;
DROP TABLE IF EXISTS file_texts;
DROP TABLE IF EXISTS path_sections;

CREATE TABLE path_sections (start text PRIMARY KEY, n integer NOT NULL UNIQUE) WITHOUT ROWID;
INSERT INTO path_sections (start, n) VALUES ('', 0);
CREATE TABLE file_texts (id integer PRIMARY KEY, key integer NOT NULL, path text, artist text, title text);
CREATE VIRTUAL TABLE file_search USING fts5(path, artist, title, content = 'file_texts', content_rowid = 'key',
                                            tokenize = 'trigram case_sensitive 1');
CREATE TRIGGER file_search_insert AFTER INSERT ON files
    WHEN new.id <= (SELECT max(id) FROM file_texts)
BEGIN
    INSERT INTO file_texts (id, key, path, artist, title)
        VALUES (new.id,
                ((SELECT n FROM path_sections WHERE start <= new.path ORDER BY start DESC LIMIT 1) << 34) | new.id,
                search_fold(new.path), search_fold(new.artist), search_fold(new.title));
    INSERT INTO file_search (rowid, path, artist, title)
        SELECT key, path, artist, title FROM file_texts WHERE id = new.id;
END;
CREATE TRIGGER file_search_delete AFTER DELETE ON files BEGIN
    INSERT INTO file_search (file_search, rowid, path, artist, title)
        SELECT 'delete', key, path, artist, title FROM file_texts WHERE id = old.id;
    DELETE FROM file_texts WHERE id = old.id;
END;
CREATE TRIGGER file_search_update AFTER UPDATE OF path, artist, title ON files
    WHEN old.path IS NOT new.path OR old.artist IS NOT new.artist OR old.title IS NOT new.title
BEGIN
    INSERT INTO file_search (file_search, rowid, path, artist, title)
        SELECT 'delete', key, path, artist, title FROM file_texts WHERE id = old.id;
    UPDATE file_texts
        SET key = ((SELECT n FROM path_sections WHERE start <= new.path ORDER BY start DESC LIMIT 1) << 34) | id,
            path = search_fold(new.path), artist = search_fold(new.artist), title = search_fold(new.title)
        WHERE id = old.id;
    INSERT INTO file_search (rowid, path, artist, title)
        SELECT key, path, artist, title FROM file_texts WHERE id = old.id;
END;
)SQL";

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context = {}) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  throw DbError(msg, rc);
}

// The first keyword of a statement, upper-cased, skipping white space and comments.
std::string first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return {};
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) return {};
      i += 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word;
}

// Only data-changing statements open a transaction; schema and transaction control run as they are.
bool opens_transaction(std::string_view sql, sqlite3_stmt* stmt) {
  if (sqlite3_stmt_readonly(stmt)) return false;
  static const char* const kOutside[] = {"CREATE", "DROP",    "ALTER",    "PRAGMA",    "BEGIN",
                                         "COMMIT", "END",     "ROLLBACK", "SAVEPOINT", "RELEASE",
                                         "VACUUM", "ANALYZE", "REINDEX",  "ATTACH",    "DETACH"};
  std::string kw = first_keyword(sql);
  for (const char* k : kOutside)
    if (kw == k) return false;
  return true;
}

void bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return sqlite3_bind_null(stmt, index);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return sqlite3_bind_int64(stmt, index, x);
        else if constexpr (std::is_same_v<T, double>)
          return sqlite3_bind_double(stmt, index, x);
        else if constexpr (std::is_same_v<T, std::string>)
          return sqlite3_bind_text64(stmt, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else
          return sqlite3_bind_blob64(stmt, index, x.data(), x.size(), SQLITE_TRANSIENT);
      },
      v.variant());
  if (rc != SQLITE_OK) fail(db, rc, "bind");
}

Value column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      return Value(Blob(p, p + sqlite3_column_bytes(stmt, i)));
    }
    default: return Value();
  }
}

// Returns a kept statement to its ready state (and lets go of bound copies) however a call ends.
struct ResetGuard {
  sqlite3_stmt* s;
  ~ResetGuard() {
    if (!s) return;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

// ---- Value / Row -----------------------------------------------------------------------------

std::int64_t Value::as_int() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  throw DbError("value is not an integer", SQLITE_MISMATCH);
}
double Value::as_real() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  throw DbError("value is not a number", SQLITE_MISMATCH);
}
const std::string& Value::as_text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  throw DbError("value is not a text", SQLITE_MISMATCH);
}
const Blob& Value::as_blob() const {
  if (auto p = std::get_if<Blob>(&v_)) return *p;
  throw DbError("value is not a blob", SQLITE_MISMATCH);
}

nlohmann::ordered_json Value::to_json() const {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return nullptr;
        else if constexpr (std::is_same_v<T, Blob>)
          return nlohmann::ordered_json::binary(x);
        else
          return x;
      },
      v_);
}

const Value& Row::operator[](std::size_t i) const {
  if (i >= values_.size()) throw DbError("column index out of range", SQLITE_RANGE);
  return values_[i];
}

const Value& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == name) return values_[i];
  throw DbError("no such column in row: " + std::string(name), SQLITE_RANGE);
}

nlohmann::ordered_json Row::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < values_.size(); ++i) out[(*columns_)[i]] = values_[i].to_json();
  return out;
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(sqlite3* handle) : db_(handle) {}
Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}
Connection::~Connection() {
  close();
}

void Connection::clear_cache() noexcept {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
}

void Connection::close() noexcept {
  if (!db_) return;
  clear_cache();
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* Connection::prepare(std::string_view sql, const Params& params) {
  // Compiling a statement costs more than running a small one, and the scanner runs the same few
  // statements for every file, so compiled statements are kept per SQL text.
  Cached cached{};
  if (auto it = cache_.find(sql); it != cache_.end()) {
    cached = it->second;
  } else {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
    if (!stmt) return nullptr;  // only white space or comments
    cached = Cached{stmt, opens_transaction(sql, stmt)};
    if (cache_.size() >= STATEMENT_CACHE_SIZE) clear_cache();
    cache_.emplace(std::string(sql), cached);
  }
  sqlite3_stmt* stmt = cached.stmt;
  ResetGuard guard{stmt};
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
    throw DbError("statement expects " + std::to_string(sqlite3_bind_parameter_count(stmt)) +
                      " parameters, got " + std::to_string(params.size()),
                  SQLITE_RANGE);
  for (std::size_t i = 0; i < params.size(); ++i) bind(db_, stmt, static_cast<int>(i + 1), params[i]);
  if (cached.opens_transaction && sqlite3_get_autocommit(db_)) {
    // Take the write lock at once, so a second writer waits in the busy handler instead of
    // failing later when a read transaction would have to be upgraded.
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  guard.s = nullptr;
  return stmt;
}

std::vector<Row> Connection::run(std::string_view sql, const Params& params, std::size_t max_rows) {
  std::vector<Row> rows;
  sqlite3_stmt* stmt = prepare(sql, params);
  if (!stmt) return rows;
  ResetGuard guard{stmt};
  // The column count is read after the first step: a kept statement is compiled again there
  // when the schema changed, and "SELECT *" may then have more columns.
  int n = 0;
  std::shared_ptr<std::vector<std::string>> columns;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db_, rc);
    if (rows.size() >= max_rows) continue;  // run to the end so the statement's effect is complete
    if (!columns) {
      n = sqlite3_column_count(stmt);
      columns = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) columns->emplace_back(sqlite3_column_name(stmt, i));
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column(stmt, i));
    rows.emplace_back(columns, std::move(values));
  }
  return rows;
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  return run(sql, params, SIZE_MAX);
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  auto rows = run(sql, params, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Value Connection::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  if (!row || row->size() == 0) return Value();
  return (*row)[0];
}

std::int64_t Connection::execute(std::string_view sql, const Params& params) {
  run(sql, params, 0);
  return sqlite3_changes64(db_);
}

void Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(msg, rc);
  }
}

void Connection::commit() {
  if (sqlite3_get_autocommit(db_)) return;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "commit");
}

void Connection::rollback() {
  if (sqlite3_get_autocommit(db_)) return;
  int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "rollback");
}

bool Connection::in_transaction() const {
  return !sqlite3_get_autocommit(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// ---- module operations -----------------------------------------------------------------------

namespace {

// Columns added after the first release: a database written before gains them at its next open
// (with null values, which every reader takes as "not known yet").
struct AddedColumn {
  const char* table;
  const char* name;
  const char* type;
};
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"files", "is_link", "integer"},  // 1 when the indexed path is a symbolic link to the file
    // What the file's spectrum tells (fingerprint phase): its effective bandwidth in Hz, and 1 when
    // that ends in a lossy encoder's low-pass cliff, else 0. Both null: not measured yet;
    // bandwidth −1 with cliff null: the measure failed, and is not tried again until the file changes.
    {"files", "bandwidth", "real"},
    {"files", "cliff", "integer"},
    // Why the file could not be read, as a code set where the failure was thrown (beside the
    // message in `error`); null for a readable file and for failures recorded before it was kept.
    {"files", "error_cause", "text"},
};

// Inside the schema transaction of `bring_up_to_date`.
void add_missing_columns(Connection& conn) {
  for (const AddedColumn& c : ADDED_COLUMNS) {
    const auto present =
        conn.scalar("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", {c.table, c.name});
    if (present.as_int() == 0)
      conn.execute_script(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " + c.type);
  }
}

// A stamp of the schema this program makes, kept in the database's user_version: it changes with
// any text of the schema, so a database that carries it needs no schema work at all when a
// connection opens (every request opens one). 0 is what a database made before the stamp carries.
std::int64_t schema_stamp() {
  static const std::int64_t stamp = [] {
    std::uint32_t hash = 2166136261U;  // FNV-1a
    auto add = [&](std::string_view text) {
      for (const char ch : text) hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619U;
    };
    add(SCHEMA);
    add(STATUS_COUNTS);
    add(SEARCH_INDEX);
    for (const AddedColumn& c : ADDED_COLUMNS) {
      add(c.table);
      add(c.name);
      add(c.type);
    }
    return static_cast<std::int64_t>((hash & 0x7fffffffU) | 1U);
  }();
  return stamp;
}

}  // namespace

void renew_dup_order(Connection& conn, std::optional<std::int64_t> group) {
  // The group's first member as the page shows it: the file to keep, or (versions) the first path.
  // The members are read once, in group order along their key, for every group at once. A
  // duplicate outside the library folder (kept from an earlier one) never moves, so its size
  // counts for nothing; without a library folder every file counts.
  static const std::string sql = R"SQL(
WITH library(folder) AS (
    SELECT coalesce((SELECT rtrim(value, '/') || '/' FROM settings WHERE key = 'root'), ''))
INSERT OR REPLACE INTO dup_order (group_id, similar, kind, title, path, members, size)
SELECT g.id, g.kind = 'similar',
       CASE g.kind WHEN 'exact' THEN 0 WHEN 'fingerprint' THEN 1 WHEN 'name' THEN 2 ELSE 3 END,
       CASE WHEN f.id IS NOT NULL THEN search_fold(coalesce(f.artist, '') || ' ' || coalesce(f.title, '')) END,
       f.path, coalesce(s.members, 0), coalesce(s.size, 0)
FROM dup_groups g
LEFT JOIN (SELECT m.group_id AS id, count(*) AS members,
                  total(CASE WHEN m.role IN ('keep', 'protected') THEN NULL
                             WHEN m.role = 'dup' AND r.folder != '' AND
                                  substr(CAST(f.path AS BLOB), 1, length(CAST(r.folder AS BLOB))) !=
                                  CAST(r.folder AS BLOB) THEN NULL
                             ELSE f.size END) AS size,
                  max(CASE WHEN m.role = 'keep' THEN f.id END) AS keep, min(f.path) AS first_path
           FROM dup_members m JOIN files f ON f.id = m.file_id JOIN library r
           WHERE m.group_id BETWEEN ?1 AND ?2 GROUP BY m.group_id) s ON s.id = g.id
LEFT JOIN files f ON f.id = coalesce(s.keep, (SELECT id FROM files WHERE path = s.first_path))
WHERE g.id BETWEEN ?1 AND ?2
)SQL";
  conn.execute(sql, {group.value_or(std::numeric_limits<std::int64_t>::min()),
                     group.value_or(std::numeric_limits<std::int64_t>::max())});
}

namespace {

// Creates what is missing, in one transaction, so a first start commits (and syncs) once instead
// of once per table; a database from an older release gains its new columns and the status counts.
void bring_up_to_date(Connection& conn) {
  // Only a database that lacks the status counts gets them (and their recount) here.
  const char* complete =
      "SELECT count(*) = 10 FROM sqlite_master WHERE name IN ('file_counts', 'file_counts_insert', "
      "'file_counts_delete', 'file_counts_update', 'proposal_counts', 'proposal_counts_insert', "
      "'proposal_counts_delete', 'proposal_counts_update', 'dup_members_role', 'files_links')";
  // The text index and its triggers as this program makes them (a table of an older make is made
  // again, empty).
  const char* searchable =
      "SELECT count(*) = 6 FROM sqlite_master WHERE name IN ('path_sections', 'file_texts', 'file_search', "
      "'file_search_insert', 'file_search_delete', 'file_search_update') AND instr(?, sql) > 0";
  conn.execute_script("BEGIN IMMEDIATE");
  try {
    // Another connection may have done it while this one waited for the lock.
    if (conn.scalar("PRAGMA user_version").as_int() != schema_stamp()) {
      conn.execute_script(SCHEMA);
      add_missing_columns(conn);
      if (conn.scalar(complete).as_int() == 0) conn.execute_script(STATUS_COUNTS);
      // A database from before the text index gets it; the next run's catch-up fills it.
      if (conn.scalar(searchable, {SEARCH_INDEX}).as_int() == 0) conn.execute_script(SEARCH_INDEX);
      // The duplicates view's orders of the groups a database from before them holds.
      if (conn.scalar("SELECT (SELECT count(*) FROM dup_order) != (SELECT count(*) FROM dup_groups)")
              .as_int() != 0)
        renew_dup_order(conn);
      conn.execute_script("PRAGMA user_version = " + std::to_string(schema_stamp()));
    }
    conn.execute_script("COMMIT");
  } catch (...) {
    conn.rollback();
    throw;
  }
}

}  // namespace

namespace {

// search_fold(text): strings::fold_for_search for SQL; null stays null.
void search_fold(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  try {
    const std::string folded = strings::fold_for_search(std::string_view(text ? text : "", size));
    sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

FileCounts file_counts(Connection& conn) {
  FileCounts counts;
  auto row = conn.query_one("SELECT files, errors, fingerprinted, looked_up, matched FROM file_counts");
  if (!row) return counts;
  counts.files = (*row)["files"].as_int();
  counts.errors = (*row)["errors"].as_int();
  counts.fingerprinted = (*row)["fingerprinted"].as_int();
  counts.looked_up = (*row)["looked_up"].as_int();
  counts.matched = (*row)["matched"].as_int();
  return counts;
}

Connection connect(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  sqlite3* handle = nullptr;
  // Full mutex mode: a connection may move between threads (one at a time).
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    throw DbError("cannot open " + path.string() + ": " + msg, rc);
  }
  Connection conn(handle);
  // Owner-only, before the engine writes a byte or makes its journal files, which take the
  // database's mode. Only the mode is changed: the file is never opened here, because closing any
  // descriptor of it would drop the locks that this process's other connections hold on it.
  try {
    platform::make_private(path);
  } catch (const tonwart::Error&) {
    // A file system without modes keeps the file usable; the start-up logs what it could not change.
  }
  sqlite3_busy_timeout(handle, 30'000);
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_create_function_v2(handle, "search_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, search_fold, nullptr, nullptr, nullptr);
  conn.execute_script("PRAGMA journal_mode=WAL");
  conn.execute_script("PRAGMA foreign_keys=ON");
  // Rows that INSERT OR REPLACE removes must pass the delete trigger of the proposal counts.
  conn.execute_script("PRAGMA recursive_triggers=ON");
  // A database the engine could only open for reading (a read-only volume) is used as it is, as
  // before the stamp: its schema cannot be changed, and the stamp not written.
  if (conn.scalar("PRAGMA user_version").as_int() != schema_stamp() &&
      sqlite3_db_readonly(handle, "main") != 1)
    bring_up_to_date(conn);
  return conn;
}

std::optional<std::string> get_setting(Connection& conn, const std::string& key,
                                       std::optional<std::string> fallback) {
  auto row = conn.query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return fallback;
  return (*row)[0].opt_text();
}

void set_setting(Connection& conn, const std::string& key, const std::string& value) {
  conn.execute(
      "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  conn.commit();
}

std::int64_t journal_open(Connection& conn, std::string_view kind, const std::string& path,
                          const std::optional<std::string>& target, const std::string& data) {
  if (conn.in_transaction()) throw Error("journal_open: the connection has changes that are not committed");
  const double now = clock::now_seconds();
  conn.execute("INSERT INTO journal(kind, path, target, data, ts) VALUES(?, ?, ?, ?, ?)",
               {std::string(kind), path, target ? Value(*target) : Value(), data, now});
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

void journal_close(Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM journal WHERE id = ?", {id});
}

}  // namespace tonwart::db
