// Black-box tests of listening and of the problem lists: the real program, headless, in a temporary
// HOME, with a library folder and its rows put into the database from outside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "library/db.h"
#include "support/process.h"

using namespace tonwart;
using namespace tonwart::testing;
using json = nlohmann::ordered_json;

namespace {

// 1,000 bytes that differ from position to position, so that a wrong slice shows.
std::string pattern_bytes() {
  std::string s(1000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class MediaApi : public ::testing::Test {
 protected:
  void SetUp() override {
    Program::Options options;
    options.home = home.path();
    program = std::make_unique<Program>(options);
    ASSERT_NE(program->start_line(), "") << program->output();
  }
  db::Connection db() { return db::connect(program->support() / "tonwart.db"); }
  Response get(const std::string& target, std::map<std::string, std::string> headers = {}) {
    headers.emplace("x-token", program->token());
    return http(program->port(), "GET", target, headers);
  }
  json get_json(const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body);
  }
  // The library: root/song.mp3 (id 1), root/song.wma (id 2), rows for a file outside the root (3),
  // a file now replaced by a link to it (4) and one replaced by a folder (5); each row as a scan
  // stores a file it read as audio (its format and hash, no error). Then the rows the scan does not
  // read as audio: a link to a text file outside the library, which the scan could not read (6); a
  // file read as audio once and unreadable at the last scan (7); a row that holds no analysis (8).
  // Last a link to an audio file outside the library that the scan read as audio (9).
  void make_library() {
    fs::create_directories(root);
    write_text(root / "song.mp3", bytes);
    write_text(root / "song.wma", bytes);
    write_text(outside / "secret.mp3", bytes);
    fs::create_symlink(outside / "secret.mp3", root / "was-file.mp3");
    fs::create_directories(root / "now-folder.mp3");
    write_text(outside / "notes.txt", bytes);
    fs::create_symlink(outside / "notes.txt", root / "notes.mp3");
    write_text(root / "broken-now.mp3", bytes);
    write_text(root / "never-read.mp3", bytes);
    write_text(outside / "elsewhere.mp3", bytes);
    fs::create_symlink(outside / "elsewhere.mp3", root / "elsewhere.mp3");
    auto conn = db();
    conn.execute("INSERT INTO settings(key, value) VALUES('root', ?)", {root.string()});
    int id = 0;
    for (const fs::path& p : {root / "song.mp3", root / "song.wma", outside / "secret.mp3",
                              root / "was-file.mp3", root / "now-folder.mp3"})
      conn.execute("INSERT INTO files(id, path, size, fmt, hash, is_link) VALUES(?, ?, 1000, ?, 'h', 0)",
                   {++id, p.string(), p.extension().string().substr(1)});
    conn.execute("INSERT INTO files(id, path, error, seen) VALUES(6, ?, 'Kein unterstütztes Audioformat', 1)",
                 {(root / "notes.mp3").string()});
    conn.execute(
        "INSERT INTO files(id, path, size, fmt, hash, is_link, error) "
        "VALUES(7, ?, 1000, 'mp3', 'h', 0, 'Kein unterstütztes Audioformat')",
        {(root / "broken-now.mp3").string()});
    conn.execute("INSERT INTO files(id, path, size, is_link) VALUES(8, ?, 1000, 0)",
                 {(root / "never-read.mp3").string()});
    conn.execute("INSERT INTO files(id, path, size, fmt, hash, is_link) VALUES(9, ?, 1000, 'mp3', 'h', 1)",
                 {(root / "elsewhere.mp3").string()});
    conn.commit();
  }

  TempDir home;
  TempDir lib;
  fs::path root = lib.path() / "Musik";
  fs::path outside = lib.path();
  std::string bytes = pattern_bytes();
  std::unique_ptr<Program> program;
};

TEST_F(MediaApi, StreamsOnlyTheFilesOfLibraryRows) {
  make_library();
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/api/files/1/audio", 200},    // a row's file below the root
      {"/api/files/99/audio", 404},   // no such row
      {"/api/files/abc/audio", 404},  // not a number
      {"/api/files/1x/audio", 404},  {"/api/files/-1/audio", 404},
      {"/api/files/3/audio", 404},  // the row's path lies outside the library folder
      {"/api/files/4/audio", 404},  // a link now stands where the scan found a file
      {"/api/files/5/audio", 404},  // a folder now stands there
      {"/api/files/6/audio", 404},  // a link to a file the scan could not read as audio
      {"/api/files/7/audio", 404},  // the last scan could not read the file
      {"/api/files/8/audio", 404},  // the row holds no analysis
      {"/api/files/9/audio", 200},  // a link out of the library, to a file read as audio
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body.substr(0, 80);
    if (c.status == 404) {
      EXPECT_EQ(r.body, R"({"detail":"file_missing"})") << c.target;
    } else {
      EXPECT_TRUE(r.body == bytes) << c.target << ": " << r.body.substr(0, 80);
    }
  }
  // Without a library folder nothing is served.
  auto conn = db();
  conn.execute("DELETE FROM settings WHERE key = 'root'");
  conn.commit();
  EXPECT_EQ(get("/api/files/1/audio").status, 404);
}

TEST_F(MediaApi, AnswersByteRanges) {
  make_library();
  struct Case {
    const char* range;  // nullptr: no Range header
    int status;
    std::string content_range;
    std::size_t from, length;  // the expected body as a slice of the file
  };
  const Case cases[] = {
      {nullptr, 200, "", 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},       // a suffix longer than the file: all of it
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},  // an end past the file is cut to it
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.range) headers["Range"] = c.range;
    auto r = get("/api/files/1/audio", headers);
    const std::string name = c.range ? c.range : "(none)";
    EXPECT_EQ(r.status, c.status) << name << ": " << r.body;
    if (c.status == 416) {
      EXPECT_EQ(r.headers["content-range"], c.content_range) << name;
      continue;
    }
    EXPECT_EQ(r.headers["accept-ranges"], "bytes") << name;
    EXPECT_EQ(r.headers["content-type"], "audio/mpeg") << name;
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.length)) << name;
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.headers["content-range"], c.content_range) << name;
    }
    EXPECT_EQ(r.body, bytes.substr(c.from, c.length)) << name;
  }
  EXPECT_EQ(get("/api/files/2/audio").headers["content-type"], "audio/x-ms-wma");
}

// A request for several ranges gets the whole file (as any client that asks for ranges must take):
// a player asks for one at a time, and several would let a short request have the file's bytes
// sent many times over. Which ranges they are makes no difference.
TEST_F(MediaApi, SeveralRangesGetTheWholeFile) {
  make_library();
  std::string many = "bytes=0-";
  while (many.size() < 8000) many += ",0-";
  for (const std::string& range :
       {std::string("bytes=0-9,20-29"), std::string("bytes=500-599,0-99"), std::string("bytes=0-99,50-149"),
        std::string("bytes=0-0,0-0"), std::string("bytes=0-9,5000-6000"),
        std::string("bytes=5000-6000,7000-8000"), many}) {
    const std::string name = range.substr(0, 40);
    auto r = get("/api/files/1/audio", {{"Range", range}});
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.headers.count("content-range"), 0u) << name;
    EXPECT_EQ(r.headers["content-type"], "audio/mpeg") << name;
    EXPECT_EQ(r.headers["accept-ranges"], "bytes") << name;
    EXPECT_TRUE(r.body == bytes) << name << ": " << r.body.size() << " bytes";
  }
}

TEST_F(MediaApi, TheTokenMayComeInTheQueryOnlyForAudio) {
  make_library();
  const std::string token = program->token();
  const std::string wrong(token.size(), 'x');
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"/api/files/1/audio", {}, 403},
      {"/api/files/1/audio", {{"x-token", wrong}}, 403},
      {"/api/files/1/audio?token=" + wrong, {}, 403},
      {"/api/files/1/audio?token=", {}, 403},
      {"/api/files/1/audio", {{"x-token", token}}, 200},
      {"/api/files/1/audio?token=" + token, {}, 200},
      // Everywhere else the query's token counts for nothing.
      {"/api/status?token=" + token, {}, 403},
      {"/api/problems?token=" + token, {}, 403},
      {"/api/files/abc/audio?token=" + token, {}, 403},
      {"/api/files/1/audio/x?token=" + token, {}, 403},
  };
  for (const auto& c : cases) {
    auto r = http(program->port(), "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << (c.headers.empty() ? "" : " with header");
  }
  // The token never reaches the log, whatever the requests were.
  EXPECT_EQ(read_text(program->log_file()).find(token), std::string::npos);
}

TEST_F(MediaApi, ListsUnreadableAndUnfingerprintedFiles) {
  {
    auto conn = db();
    conn.execute(
        "INSERT INTO files(id, path, error) VALUES"
        "(1, '/m/b.mp3', 'Kein unterstütztes Audioformat: /m/b.mp3'),"
        "(2, '/m/a.mp3', 'Permission denied: /m/a.mp3'),"
        "(3, '/m/c.mp3', 'Something else entirely')");
    // The cause kept beside the message counts, whatever the message says.
    conn.execute("INSERT INTO files(id, path, error, error_cause) VALUES(7, '/m/g.mp3', 'Weg', 'missing')");
    conn.execute(
        "INSERT INTO files(id, path, fp_done) VALUES(4, '/m/d.mp3', -1), (5, '/m/e.mp3', -1), (6, "
        "'/m/f.mp3', 1)");
    // Only file 5 failed after reasons were kept; file 4 is an older row.
    conn.execute(
        "INSERT INTO fp_failures(file_id, reason, message) VALUES(5, 'too_short', 'ERROR: Empty "
        "fingerprint')");
    conn.commit();
  }
  auto page = get_json("/api/problems?kind=unreadable");
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(
      page["rows"].dump(),
      R"([{"id":2,"path":"/m/a.mp3","cause":"no_permission","detail":"Permission denied: /m/a.mp3"},)"
      R"({"id":1,"path":"/m/b.mp3","cause":"unsupported","detail":"Kein unterstütztes Audioformat: /m/b.mp3"},)"
      R"({"id":3,"path":"/m/c.mp3","cause":"other","detail":"Something else entirely"},)"
      R"({"id":7,"path":"/m/g.mp3","cause":"missing","detail":"Weg"}])");
  // Paging: the total stays, the page moves.
  page = get_json("/api/problems?kind=unreadable&offset=1&limit=1");
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["rows"].size(), 1u);
  EXPECT_EQ(page["rows"][0]["id"], 1);
  EXPECT_EQ(get_json("/api/problems?kind=unreadable&offset=5")["rows"].size(), 0u);
  // Without a kind: the unreadable ones.
  EXPECT_EQ(get_json("/api/problems")["total"], 4);

  page = get_json("/api/problems?kind=unfingerprinted");
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["rows"].dump(),
            R"([{"id":4,"path":"/m/d.mp3","cause":"unknown","detail":null},)"
            R"({"id":5,"path":"/m/e.mp3","cause":"too_short","detail":"ERROR: Empty fingerprint"}])");

  EXPECT_EQ(get("/api/problems?kind=broken").status, 422);
  EXPECT_EQ(get("/api/problems?limit=x").status, 422);
}

}  // namespace
