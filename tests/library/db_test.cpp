#include "library/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "library/text_search.h"

namespace fs = std::filesystem;
using namespace tonwart::db;

namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tonwart-db-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  fs::path path() const { return dir / "nested" / "tonwart.db"; }
};

std::vector<std::string> names(Connection& c, const std::string& type) {
  std::vector<std::string> out;
  for (auto& r :
       c.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
               {type}))
    out.push_back(r[0].as_text());
  return out;
}

}  // namespace

TEST_F(DbTest, ConnectCreatesFolderFileTablesAndIndexInOrder) {
  auto c = connect(path());
  EXPECT_TRUE(fs::exists(path()));
  std::vector<std::string> tables{
      "files",          "lookups",      "proposals",      "backups",         "dup_groups",    "dup_members",
      "dup_order",      "dup_texts",    "moves",          "moved_proposals", "settings",      "journal",
      "backup_entries", "keep_choices", "dup_places",     "id_marks",        "apart_choices", "dup_unticks",
      "fp_failures",    "file_counts",  "proposal_counts"};
  // The sections of the path order, the folded texts, their index and the tables it keeps its data
  // in.
  tables.emplace_back("path_sections");
  tables.emplace_back("file_texts");
  for (const char* t : {"", "_data", "_idx", "_docsize", "_config"})
    tables.push_back(std::string("file_search") + t);
  EXPECT_EQ(names(c, "table"), tables);
  auto indexes = names(c, "index");
  EXPECT_EQ(indexes.front(), "files_hash");
  EXPECT_EQ(c.scalar("PRAGMA journal_mode").as_text(), "wal");
  EXPECT_EQ(c.scalar("PRAGMA foreign_keys").as_int(), 1);
  EXPECT_EQ(c.scalar("PRAGMA busy_timeout").as_int(), 30000);

  // Column order and defaults of the file row, as a new row shows them.
  c.execute("INSERT INTO files(path) VALUES('/m/a.mp3')");
  auto row = c.query_one("SELECT * FROM files")->to_json();
  std::vector<std::string> cols;
  for (auto& [k, v] : row.items()) cols.push_back(k);
  EXPECT_EQ(cols,
            (std::vector<std::string>{"id",        "path",        "size",      "mtime",     "duration",
                                      "bitrate",   "fmt",         "lossless",  "hash",      "artist",
                                      "title",     "album",       "genre",     "year",      "comment",
                                      "error",     "seen",        "fp_raw",    "fp_str",    "fp_done",
                                      "mbid",      "ac_score",    "lk_year",   "lk_genre",  "lk_genre_votes",
                                      "lk_lang",   "lookup_done", "lang_code", "lang_prob", "lang_src",
                                      "lang_done", "is_link",     "bandwidth", "cliff",     "error_cause"}));
  for (const char* zero : {"lossless", "seen", "fp_done", "lookup_done", "lang_done"})
    EXPECT_EQ(row[zero], 0) << zero;
  EXPECT_TRUE(row["size"].is_null());
  c.execute("INSERT INTO proposals(file_id, field, new) VALUES(1, 'genre', 'Rock')");
  EXPECT_EQ(c.scalar("SELECT status FROM proposals").as_text(), "pending");
  EXPECT_EQ(c.execute("INSERT OR IGNORE INTO proposals(file_id, field, new) VALUES(1, 'genre', 'Pop')"), 0);
  c.execute("INSERT INTO moves(file_id) VALUES(1)");
  EXPECT_EQ(c.scalar("SELECT undone FROM moves").as_int(), 0);
  EXPECT_THROW(c.execute("INSERT INTO files(path) VALUES('/m/a.mp3')"), DbError);
}

// The engine's locks are process-wide, and closing any descriptor of the file drops them all. A
// connection made beside an open one must leave that one's locks standing: else another program
// that closes its own connection believes it was the last, folds the write-ahead log into the
// database and deletes it while this process still writes commits into it, and those are lost.
TEST_F(DbTest, ANewConnectionLeavesTheLocksOfTheOpenOnes) {
  auto open_one = connect(path());
  open_one.scalar("SELECT count(*) FROM settings");
  { auto beside = connect(path()); }
  // What another process sees: a lock on the engine's lock bytes, held by this one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;  // the engine's lock bytes lie from 1 GiB on
    probe.l_len = 512;
    const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the open connection's lock is gone";
}

// A database from an older release (no link column, no status counts, no schema stamp) is brought
// up to date by the first connection, in one transaction; after that a connection only reads.
TEST_F(DbTest, AnOlderDatabaseIsBroughtUpToDateOnceAndThenOnlyRead) {
  {
    auto c = connect(path());
    c.execute("INSERT INTO files(path, genre, title) VALUES('/m/a.mp3', 'Soul', 'ÄRZTE')");
    c.commit();
    c.execute_script(
        "DROP INDEX files_links; ALTER TABLE files DROP COLUMN is_link; DROP TRIGGER file_counts_insert; "
        "DROP TABLE file_counts; DROP TRIGGER file_search_insert; DROP TABLE file_search; "
        "DROP TABLE file_texts; "
        // the text index as an older make kept it, with its own copy of the texts
        "CREATE VIRTUAL TABLE file_search USING fts5(path, artist, title, "
        "tokenize = 'trigram case_sensitive 1'); "
        "INSERT INTO file_search (rowid, path, artist, title) VALUES (1, '/m/a.mp3', NULL, 'alt'); "
        "DROP INDEX dup_members_file; DROP INDEX proposals_confidence; PRAGMA user_version = 0");
  }
  {
    auto c = connect(path());
    EXPECT_EQ(c.scalar("SELECT count(*) FROM pragma_table_info('files') WHERE name = 'is_link'").as_int(), 1);
    EXPECT_EQ(c.scalar("SELECT files FROM file_counts").as_int(), 1);
    EXPECT_EQ(c.scalar("SELECT count(*) FROM file_search").as_int(), 0);  // filled by the next run
    tonwart::text_search::catch_up(c);
    EXPECT_EQ(c.scalar("SELECT title FROM file_search WHERE rowid = 1").as_text(), "ärzte");
    EXPECT_EQ(c.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('file_search_insert', "
                       "'dup_members_file', 'proposals_confidence')")
                  .as_int(),
              3);
    EXPECT_EQ(c.scalar("SELECT genre FROM files").as_text(), "Soul");
    EXPECT_NE(c.scalar("PRAGMA user_version").as_int(), 0);
  }
  // data_version changes for a connection whenever another one commits.
  auto watcher = connect(path());
  const auto before = watcher.scalar("PRAGMA data_version").as_int();
  for (int i = 0; i < 3; ++i) auto other = connect(path());
  EXPECT_EQ(watcher.scalar("PRAGMA data_version").as_int(), before);
}

TEST_F(DbTest, ReconnectKeepsRowsAndUncommittedChangesAreDiscarded) {
  {
    auto c = connect(path());
    c.execute("INSERT INTO files(path) VALUES(?)", {"/m/kept.flac"});
    c.commit();
    c.execute("INSERT INTO files(path) VALUES(?)", {"/m/lost.flac"});
    EXPECT_TRUE(c.in_transaction());
  }
  auto c = connect(path());
  auto rows = c.query("SELECT path FROM files");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"].as_text(), "/m/kept.flac");
}

TEST_F(DbTest, OnlyChangingStatementsOpenATransaction) {
  auto c = connect(path());
  c.query("SELECT count(*) FROM files");
  EXPECT_FALSE(c.in_transaction());
  c.execute("UPDATE files SET seen = 1");  // changes nothing, still a changing statement
  EXPECT_TRUE(c.in_transaction());
  c.commit();
  EXPECT_FALSE(c.in_transaction());
  c.execute("  -- comment\n replace INTO settings(key, value) VALUES('a', 'b')");
  EXPECT_TRUE(c.in_transaction());
  c.rollback();
  EXPECT_EQ(get_setting(c, "a"), std::nullopt);
}

TEST_F(DbTest, Settings) {
  auto c = connect(path());
  EXPECT_EQ(get_setting(c, "root"), std::nullopt);
  EXPECT_EQ(get_setting(c, "comment_lang", "de"), "de");
  set_setting(c, "acoustid_key", "");
  EXPECT_EQ(get_setting(c, "acoustid_key", "fallback"), "");
  set_setting(c, "ui_lang", "de");
  set_setting(c, "ui_lang", "it");
  EXPECT_EQ(c.scalar("SELECT count(*) FROM settings WHERE key = 'ui_lang'").as_int(), 1);
  // set_setting commits, taking along what the connection had staged.
  c.execute("INSERT INTO files(path) VALUES('/m/x.mp3')");
  set_setting(c, "root", "/m");
  auto other = connect(path());
  EXPECT_EQ(get_setting(other, "ui_lang"), "it");
  EXPECT_EQ(other.scalar("SELECT count(*) FROM files").as_int(), 1);
}

TEST_F(DbTest, DeletingAFileCascadesToProposalsAndMembersOnly) {
  auto c = connect(path());
  c.execute("INSERT INTO files(id, path) VALUES(1, '/a'), (2, '/b')");
  c.execute("INSERT INTO proposals(file_id, field, new) VALUES(1, 'year', '1999')");
  c.execute("INSERT INTO dup_groups(id, kind) VALUES(1, 'exact')");
  c.execute("INSERT INTO dup_members VALUES(1, 1, 'keep'), (1, 2, 'dup')");
  c.execute("INSERT INTO backups(proposal_id, file_id, field) VALUES(1, 1, 'year')");
  c.execute("INSERT INTO moves(file_id, src, dst) VALUES(1, '/a', '/Duplikate/a')");
  c.execute("DELETE FROM files WHERE id = 1");
  EXPECT_EQ(c.scalar("SELECT count(*) FROM proposals").as_int(), 0);
  EXPECT_EQ(c.scalar("SELECT count(*) FROM dup_members").as_int(), 1);
  EXPECT_EQ(c.scalar("SELECT count(*) FROM backups").as_int(), 1);
  EXPECT_EQ(c.scalar("SELECT count(*) FROM moves").as_int(), 1);
  c.execute("DELETE FROM dup_groups");
  EXPECT_EQ(c.scalar("SELECT count(*) FROM dup_members").as_int(), 0);
  // Plain row ids: the highest id can be handed out again.
  c.execute("DELETE FROM files WHERE id = 2");
  c.execute("INSERT INTO files(path) VALUES('/c')");
  c.execute("INSERT INTO files(path) VALUES('/d')");
  EXPECT_EQ(c.scalar("SELECT id FROM files WHERE path = '/d'").as_int(), 2);
}

TEST_F(DbTest, RowsByNameByPositionAndAsOrderedMap) {
  auto c = connect(path());
  c.execute("INSERT INTO files(path, size, mtime, fp_raw) VALUES(?, ?, ?, ?)",
            {"/m/ä.mp3", 42, 1.5, Blob{1, 2, 3}});
  auto row = *c.query_one("SELECT path, size, mtime, fp_raw, mbid FROM files");
  EXPECT_EQ(row[0].as_text(), "/m/ä.mp3");
  EXPECT_EQ(row["size"].as_int(), 42);
  EXPECT_DOUBLE_EQ(row["mtime"].as_real(), 1.5);
  EXPECT_EQ(row["fp_raw"].as_blob(), (Blob{1, 2, 3}));
  EXPECT_TRUE(row["mbid"].is_null());
  EXPECT_THROW(row["nope"], DbError);
  EXPECT_THROW(row["path"].as_int(), DbError);
  EXPECT_EQ(row.keys(), (std::vector<std::string>{"path", "size", "mtime", "fp_raw", "mbid"}));
  EXPECT_TRUE(row.to_json().dump().starts_with(R"({"path":"/m/ä.mp3","size":42,"mtime":1.5,)"));
  // A wrong number of parameters is refused, not silently bound as null.
  EXPECT_THROW(c.execute("INSERT INTO files(path) VALUES(?)", {}), DbError);
}

TEST_F(DbTest, ConnectionMovesBetweenThreadsAndWritersWait) {
  auto a = connect(path());
  a.execute("INSERT INTO files(path) VALUES('/w1')");  // a holds the write lock
  std::thread t([&] {
    auto b = connect(path());
    // Readers see the last committed state while a writes.
    EXPECT_EQ(b.scalar("SELECT count(*) FROM files").as_int(), 0);
    b.execute("INSERT INTO files(path) VALUES('/w2')");  // waits for a's commit
    b.commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread([&] { a.commit(); }).join();  // used from another thread than the one that opened it
  t.join();
  EXPECT_EQ(a.scalar("SELECT count(*) FROM files").as_int(), 2);
}

TEST_F(DbTest, StatusCountsFollowEveryKindOfChange) {
  auto counted = [](Connection& c) {
    std::string out;
    for (auto& r : c.query("SELECT status, confidence, n FROM proposal_counts WHERE n > 0 ORDER BY 1, 2"))
      out += r[0].as_text() + "/" + r[1].as_text() + "=" + std::to_string(r[2].as_int()) + " ";
    return out;
  };
  auto files_counted = [](Connection& c) {
    return c.query_one("SELECT * FROM file_counts")->to_json().dump();
  };
  auto files_real = [](Connection& c) {
    return c
        .query_one(
            "SELECT 1 AS id, count(*) AS files, "
            "(SELECT count(*) FROM files WHERE error IS NOT NULL) AS errors, "
            "(SELECT count(*) FROM files WHERE fp_done = 1) AS fingerprinted, "
            "(SELECT count(*) FROM files WHERE lookup_done != 0) AS looked_up, "
            "(SELECT count(*) FROM files WHERE mbid IS NOT NULL) AS matched FROM files")
        ->to_json()
        .dump();
  };
  auto real = [](Connection& c) {
    std::string out;
    for (auto& r : c.query(
             "SELECT status, coalesce(confidence, ''), count(*) FROM proposals GROUP BY 1, 2 ORDER BY 1, 2"))
      out += r[0].as_text() + "/" + r[1].as_text() + "=" + std::to_string(r[2].as_int()) + " ";
    return out;
  };
  {
    // A database made before the counts existed gets them filled from its proposals.
    auto c = connect(path());
    c.execute_script("DROP TRIGGER proposal_counts_insert; PRAGMA user_version = 0");
    c.execute(
        "INSERT INTO files(id, path, fp_done, mbid) VALUES(1, '/a', 1, 'x'), (2, '/b', 0, NULL), "
        "(3, '/c', -1, NULL)");
    c.execute(
        "INSERT INTO proposals(file_id, field, new, confidence) VALUES(1, 'genre', 'Rock', 'green'), "
        "(1, 'year', '1999', 'yellow')");
    c.commit();
  }
  auto c = connect(path());
  EXPECT_EQ(counted(c), "pending/green=1 pending/yellow=1 ");
  EXPECT_EQ(files_counted(c), files_real(c));
  c.execute(
      "INSERT INTO files(id, path, error, lookup_done) VALUES(4, '/d', 'kaputt', NULL), (5, '/e', NULL, 1)");
  c.execute("UPDATE files SET fp_done = 1, lookup_done = 1, mbid = 'm' WHERE id = 2");
  c.execute("UPDATE files SET error = NULL, fp_done = 0, lookup_done = 0 WHERE id = 4");
  c.execute("DELETE FROM files WHERE id = 5");
  c.execute("INSERT OR REPLACE INTO files(id, path, error) VALUES(1, '/a', 'x')");
  EXPECT_EQ(files_counted(c), files_real(c));
  c.execute(
      "INSERT INTO proposals(file_id, field, new, confidence) VALUES(2, 'genre', 'Pop', 'green'), "
      "(3, 'genre', 'Jazz', NULL)");
  c.execute("UPDATE proposals SET status = 'applied' WHERE file_id = 2");
  c.execute(
      "INSERT OR REPLACE INTO proposals(file_id, field, new, confidence) VALUES(1, 'genre', 'Rock', 'red')");
  c.execute(
      "INSERT INTO proposals(file_id, field, new, confidence) VALUES(1, 'year', '2001', 'green') "
      "ON CONFLICT(file_id, field) DO UPDATE SET confidence = excluded.confidence");
  c.execute("DELETE FROM files WHERE id = 3");  // cascades
  EXPECT_EQ(counted(c), real(c));
  EXPECT_EQ(counted(c), "applied/green=1 pending/green=1 pending/red=1 ");
  EXPECT_EQ(files_counted(c), files_real(c));
  c.rollback();
  EXPECT_EQ(counted(c), "pending/green=1 pending/yellow=1 ");
}

TEST_F(DbTest, KeptStatementsAreReusedAndHoldNothingBetweenCalls) {
  auto c = connect(path());
  auto statements = [&] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) {
      EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
      ++n;
    }
    return n;
  };
  const char* insert = "INSERT INTO files(path, size) VALUES(?, ?)";
  c.execute(insert, {"/a", 1});
  int kept = statements();
  c.execute(insert, {"/b", 2});
  EXPECT_THROW(c.execute(insert, {"/a", 3}), DbError);  // a failed run leaves the statement usable
  c.execute(insert, {"/c", Value()});
  EXPECT_EQ(statements(), kept);
  EXPECT_EQ(c.scalar("SELECT size FROM files WHERE path = ?", {"/b"}).as_int(), 2);
  EXPECT_TRUE(c.scalar("SELECT size FROM files WHERE path = ?", {"/c"}).is_null());
  // query_one stops reading after the first row; the statement is still reset.
  EXPECT_EQ(c.query_one("SELECT path FROM files ORDER BY path")->values()[0].as_text(), "/a");
  statements();
  c.commit();

  // A kept statement follows a schema change.
  const char* all = "SELECT * FROM settings";
  EXPECT_EQ(c.query(all).size(), 0u);
  c.execute_script("ALTER TABLE settings ADD COLUMN extra text");
  c.execute("INSERT INTO settings(key, value, extra) VALUES('k', 'v', 'x')");
  EXPECT_EQ(c.query_one(all)->keys().back(), "extra");

  // More texts than the cache holds still run, and the cache stays bounded.
  for (int i = 0; i < 3 * static_cast<int>(Connection::STATEMENT_CACHE_SIZE); ++i)
    EXPECT_EQ(c.scalar("SELECT " + std::to_string(i) + " + ?", {1}).as_int(), i + 1);
  EXPECT_LE(statements(), static_cast<int>(Connection::STATEMENT_CACHE_SIZE));
  // A moved connection takes its statements along.
  Connection moved = std::move(c);
  EXPECT_EQ(moved.scalar("SELECT count(*) FROM files").as_int(), 3);
}
