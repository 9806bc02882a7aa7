#include "library/text_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace tonwart;
using text_search::FileFilter;

namespace {

class TextSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tonwart-search-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    conn.emplace(db::connect(dir / "t.db"));
  }
  void TearDown() override {
    conn.reset();
    fs::remove_all(dir);
  }
  std::int64_t file(const std::string& path, const db::Value& artist, const db::Value& title) {
    conn->execute("INSERT INTO files(path, artist, title) VALUES(?, ?, ?)", {path, artist, title});
    conn->commit();
    return conn->last_insert_rowid();
  }
  // The index is checked against the texts it was given (file_texts): a change that reached one and
  // not the other, or took a file out with other texts than it had, fails the check.
  void expect_index_agrees() {
    EXPECT_NO_THROW(conn->execute("INSERT INTO file_search(file_search, rank) VALUES('integrity-check', 1)"));
  }
  // The ids a filter finds by folding every row; through the index and file by file on the stored
  // folded texts it must find the same.
  std::set<std::int64_t> found(const std::string& text) {
    const FileFilter filter(text);
    db::Params params;
    const std::string condition = filter.row_condition("f", params);
    std::set<std::int64_t> folded;
    for (const auto& r : conn->query("SELECT id FROM files f WHERE " + condition, params))
      folded.insert(r[0].as_int());
    params.clear();
    std::set<std::int64_t> indexed;
    for (const auto& r : conn->query(filter.ids_sql(params), params)) indexed.insert(r[0].as_int());
    EXPECT_EQ(indexed, folded) << text << ", through the index";
    params.clear();
    std::set<std::int64_t> looked_up;
    const std::string each = filter.file_condition("x.id", params);
    for (const auto& r : conn->query("SELECT id FROM files x WHERE " + each, params))
      looked_up.insert(r[0].as_int());
    EXPECT_EQ(looked_up, folded) << text << ", file by file";
    return folded;
  }
  // The paths of the files a filter names, as PathOrder hands them over step by step, each step's
  // in path order.
  std::vector<std::string> in_path_order(const std::string& text) {
    const FileFilter filter(text);
    text_search::PathOrder order(*conn, filter);
    EXPECT_TRUE(order.usable()) << text;
    std::vector<std::string> paths;
    db::Params params;
    while (const auto ids = order.next(params)) {
      for (const auto& r :
           conn->query("SELECT path FROM files WHERE id IN (" + *ids + ") ORDER BY path", params))
        paths.push_back(r[0].as_text());
      params.clear();
    }
    return paths;
  }
  // The paths of `ids`, sorted.
  std::vector<std::string> sorted_paths(const std::set<std::int64_t>& ids) {
    std::vector<std::string> paths;
    for (const auto id : ids)
      paths.push_back(conn->scalar("SELECT path FROM files WHERE id = ?", {id}).as_text());
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::int64_t sections() { return conn->scalar("SELECT count(*) FROM path_sections").as_int(); }
  fs::path dir;
  std::optional<db::Connection> conn;
};

}  // namespace

TEST_F(TextSearchTest, TheIndexFindsWhatFoldingEveryRowFinds) {
  const auto aerzte = file("/m/Die Ärzte/Schrei nach Liebe.mp3", "Die Ärzte", "Schrei nach Liebe");
  const auto zoe = file("/m/Zoë/Héllo (Live).flac", "Zoë", "Héllo (Live)");
  const auto zoe_decomposed = file("/m/z.mp3", "Zoe\u0308", db::Value());
  const auto quoted = file("/m/q.mp3", db::Value(), "Say \"Hi\"");
  const auto song = file("/m/x/Song 99.mp3", "Band", "Song 99");
  const auto cyrillic = file("/m/b.mp3", "Белые Розы", "Розы");
  file("/m/oliv.mp3", "Ive", "Abcxbcd");  // every run of three of "abcd" and "live", not the texts
  text_search::catch_up(*conn);
  struct Case {
    std::string text;
    bool indexed;  // whether the text has a run of three characters for the index
    std::set<std::int64_t> expected;
  } cases[] = {
      {"ÄRZTE", true, {aerzte}},              // upper case finds lower case
      {"zoë", true, {zoe, zoe_decomposed}},   // typed composed, stored either way
      {"БЕЛЫЕ", true, {cyrillic}},            // in every script
      {"hé", false, {zoe}},                   // two characters, one of them two bytes
      {"é", false, {zoe}},                    // one character
      {"llo (l", true, {zoe}},                // across words
      {"(li_e)", true, {zoe}},                // "_" is any character
      {"l_ve", false, {zoe}},                 // no three characters in a row
      {"hé%llo", true, {zoe}},                // a short stretch beside one for the index
      {"song%99", true, {song}},              // "%" any run
      {"schrei%99", true, {}},                // both stretches, but not in one text
      {"say \"hi\"", true, {quoted}},         // quotes are only text
      {"\"hi", true, {quoted}},               // even a lone one
      {"/m/x/", true, {song}},                // a folder
      {"nowhere", true, {}},                  // nothing
      {"abcd", true, {}},                     // its runs of three, but apart
      {"live", true, {zoe}},                  // its runs of three in two texts of one file
      {std::string("ab\0cd", 5), false, {}},  // a NUL never reaches the index
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FileFilter(c.text).candidates(*conn, 100) <= 100, c.indexed);
    EXPECT_EQ(found(c.text), c.expected);
  }
  // At most the cap and one more are counted.
  EXPECT_EQ(FileFilter("/m/").candidates(*conn, 2), 3);
  // A text of more than the index's phrase takes is found by its pattern.
  EXPECT_EQ(found("schrei nach liebe.mp3 und noch viel mehr"), (std::set<std::int64_t>{}));
  EXPECT_EQ(found("/m/die ärzte/schrei nach liebe.mp3"), (std::set<std::int64_t>{aerzte}));
}

TEST_F(TextSearchTest, TheIndexFollowsEveryChangeOfTheFiles) {
  const auto a = file("/m/a.mp3", "Anna", "Lied");
  const auto b = file("/m/b.mp3", "Bert", "Lied");
  // New files wait for the catch-up, and a filter finds them meanwhile.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM file_search").as_int(), 0);
  EXPECT_EQ(found("lied"), (std::set<std::int64_t>{a, b}));
  text_search::catch_up(*conn);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM file_search").as_int(), 2);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(found("lied"), (std::set<std::int64_t>{a, b}));
  conn->execute("UPDATE files SET title = 'Song' WHERE id = ?", {a});         // tags written
  conn->execute("UPDATE files SET path = '/n/moved.mp3' WHERE id = ?", {b});  // a move
  conn->execute("UPDATE files SET seen = 1");                                 // a rescan that changes no text
  conn->commit();
  EXPECT_EQ(found("lied"), (std::set<std::int64_t>{b}));
  EXPECT_EQ(found("song"), (std::set<std::int64_t>{a}));
  EXPECT_EQ(found("/m/"), (std::set<std::int64_t>{a}));
  EXPECT_EQ(found("moved"), (std::set<std::int64_t>{b}));
  expect_index_agrees();
  conn->execute("DELETE FROM files WHERE id = ?", {a});
  // A row given an id below the highest one indexed is taken at once (the filter reads only the
  // files above that id from files); the highest row replaced leaves it to the catch-up.
  conn->execute("INSERT INTO files(id, path, title) VALUES(?, '/n/low.mp3', 'Unten')", {a});
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM file_search").as_int(), 2);
  conn->execute("INSERT OR REPLACE INTO files(id, path, title) VALUES(?, '/n/moved.mp3', 'Neu')", {b});
  const auto c = file("/n/c.mp3", "Clara", "Neu");
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM file_search").as_int(), 1);
  EXPECT_EQ(found("song"), (std::set<std::int64_t>{}));
  EXPECT_EQ(found("lied"), (std::set<std::int64_t>{}));
  EXPECT_EQ(found("neu"), (std::set<std::int64_t>{b, c}));
  EXPECT_EQ(found("unten"), (std::set<std::int64_t>{a}));
  expect_index_agrees();
  text_search::catch_up(*conn);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM file_search").as_int(), 3);
  EXPECT_EQ(found("neu"), (std::set<std::int64_t>{b, c}));
}

// A catch-up of more files than it takes per commit leaves none behind.
TEST_F(TextSearchTest, TheCatchUpTakesEveryNewFile) {
  for (int i = 0; i < 50'001; ++i)
    conn->execute("INSERT INTO files(path, title) VALUES(?, 'Titel')", {"/m/" + std::to_string(i) + ".mp3"});
  conn->commit();
  // Two connections catch up at once (two runs of the program): neither takes a file the other took.
  auto other = db::connect(dir / "t.db");
  std::thread second([&] { EXPECT_NO_THROW(text_search::catch_up(other)); });
  EXPECT_NO_THROW(text_search::catch_up(*conn));
  second.join();
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM file_search WHERE file_search MATCH '\"tel\"'").as_int(),
            50'001);
  expect_index_agrees();
}

// The index hands over a filter's files section by section of the path order: all of them, each
// step's after the last step's, while the library grows, files move and rows come below the
// highest id.
TEST_F(TextSearchTest, TheIndexHandsOverAFiltersFilesInPathOrder) {
  // Ids in another order than the paths.
  for (int i = 0; i < 30; ++i) {
    const int place = (i * 7) % 30;
    file("/m/a/" + std::to_string(10 + place) + ".mp3", "Band", place % 3 == 0 ? "Lied" : "Song");
  }
  text_search::catch_up(*conn, 4);
  EXPECT_EQ(sections(), 7);  // 30 files, about four each
  auto check = [&](const std::string& text) {
    SCOPED_TRACE(text);
    EXPECT_EQ(in_path_order(text), sorted_paths(found(text)));
  };
  check("lied");
  check("/m/");
  check("a/1_.mp3");  // the pattern decides, beside the index
  // New files after every section and among them: the sections they fall into are cut, and the
  // files that lie in a new section are put in again under their new key.
  for (int i = 0; i < 20; ++i)
    for (const char* after : {"5.mp3", "7.mp3"})
      file("/m/a/" + std::to_string(10 + i) + after, "Mitte", "Lied");
  for (int i = 0; i < 10; ++i) file("/m/b/" + std::to_string(10 + i) + ".mp3", "Ende", "Lied");
  text_search::catch_up(*conn, 4);
  EXPECT_GT(sections(), 7);
  expect_index_agrees();
  check("lied");
  check("ende");  // only in the last sections
  check("mitte");
  // A move to another section, a row given a low id, a removed file.
  conn->execute("UPDATE files SET path = '/m/c/moved.mp3' WHERE path = '/m/a/10.mp3'");
  conn->execute("DELETE FROM files WHERE path = '/m/a/13.mp3'");
  conn->execute("INSERT INTO files(id, path, title) VALUES(0, '/m/a/111.mp3', 'Lied')");
  conn->commit();
  expect_index_agrees();
  check("lied");
  check("/m/");
  check("moved");
  // The walk is not used for a text without a run of three, nor while a file the tables do not
  // hold yet has no place in the sections.
  EXPECT_FALSE(text_search::PathOrder(*conn, FileFilter("li")).usable());
  file("/m/a/new.mp3", db::Value(), "Lied");
  EXPECT_FALSE(text_search::PathOrder(*conn, FileFilter("lied")).usable());
}

// A section with no number left between it and the next one stays whole: slower, never wrong.
TEST_F(TextSearchTest, ASectionWithoutRoomForNewNumbersStaysWhole) {
  conn->execute("INSERT INTO path_sections (start, n) VALUES ('/m/b', 1)");
  for (int i = 0; i < 20; ++i) {
    file("/m/a/" + std::to_string(10 + (i * 7) % 20) + ".mp3", db::Value(), "Lied");
    file("/m/b/" + std::to_string(10 + i) + ".mp3", db::Value(), "Lied");
  }
  text_search::catch_up(*conn, 4);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM path_sections WHERE n <= 1").as_int(), 2);
  EXPECT_GT(sections(), 2);  // the last one had room
  EXPECT_EQ(in_path_order("lied"), sorted_paths(found("lied")));
  expect_index_agrees();
}
