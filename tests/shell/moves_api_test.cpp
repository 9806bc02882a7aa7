// Moving duplicates through the real program while other requests move and take back files at the
// same moment, and with things put in place of indexed files: no file is ever overwritten, lost,
// or taken from outside the library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "library/db.h"
#include "library/scanner.h"
#include "platform/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using namespace tonwart::testing;
using json = nlohmann::json;

namespace {

class MovesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    Program::Options options;
    options.home = home.path();
    options.env = {{"TONWART_MB_URL", "http://127.0.0.1:9"}, {"TONWART_ACOUSTID_URL", "http://127.0.0.1:9"}};
    program = std::make_unique<Program>(options);
    ASSERT_NE(program->start_line(), "") << program->output();
    root = (music.path() / "lib").string();
    fs::create_directories(root);
    auto conn = db();
    db::set_setting(conn, "root", root);
  }
  db::Connection db() { return db::connect(program->support() / "tonwart.db"); }
  Response post(const std::string& target, const std::string& body = "{}") {
    return http(program->port(), "POST", target,
                {{"x-token", program->token()}, {"Content-Type", "application/json"}}, body);
  }
  // A short real MP3 whose bytes differ from every other one made here.
  std::string put(const std::string& rel, int tone) {
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=f=" + std::to_string(200 + 37 * tone) + ":d=1", "-metadata",
                                    "title=T" + std::to_string(tone), p.string()},
                                   std::chrono::seconds(60));
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    return p.string();
  }
  void index_all(const std::vector<std::string>& paths) {
    auto conn = db();
    for (const auto& p : paths) scanner::index_file(conn, p);
    conn.commit();
  }
  // Every regular file below the music folder, by content.
  std::map<std::string, std::vector<std::string>> where_bytes_are() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(music.path()))
      if (e.is_regular_file()) out[read_text(e.path())].push_back(e.path().string());
    return out;
  }

  TempDir home, music;
  std::unique_ptr<Program> program;
  std::string root;
};

TEST_F(MovesApi, OverlappingMovesAndUndosNeverOverwriteOrLoseAFile) {
  // Names whose free targets collide: with Duplikate/S/x.mp3 taken, x.mp3 and x (2).mp3 both
  // start looking at x (2).mp3, and so on.
  std::vector<std::string> paths;
  std::map<std::string, std::string> bytes_of;  // path in the library -> its original bytes
  for (int k = 1; k <= 11; ++k) {
    const std::string name = k == 1 ? "x.mp3" : "x (" + std::to_string(k) + ").mp3";
    paths.push_back(put("S/" + name, k));
    bytes_of[paths.back()] = read_text(paths.back());
  }
  const std::string earlier = put("Duplikate/S/x.mp3", 99);  // an earlier move's file, no row
  const std::string earlier_bytes = read_text(earlier);
  index_all(paths);
  std::vector<std::int64_t> ids;
  {
    auto conn = db();
    for (const auto& r : conn.query("SELECT id FROM files ORDER BY id")) ids.push_back(r[0].as_int());
  }
  ASSERT_EQ(ids.size(), 11u);

  // Eleven requests at once, one file each.
  std::vector<std::thread> threads;
  std::atomic<int> moved{0};
  for (auto id : ids)
    threads.emplace_back([&, id] {
      auto r = post("/api/duplicates/move", json{{"ids", {id}}}.dump());
      if (r.status == 200) moved += json::parse(r.body)["moved"].get<int>();
    });
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(moved, 11);

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // Every file's bytes exist exactly once, and the earlier file is untouched.
    auto found = where_bytes_are();
    for (const auto& [path, bytes] : bytes_of) EXPECT_EQ(found[bytes].size(), 1u) << path;
    EXPECT_EQ(found[earlier_bytes].size(), 1u);
    // Every standing move's file holds the bytes of the file it moved; every file below the root
    // outside the duplicates folder has its row.
    auto conn = db();
    for (const auto& r : conn.query("SELECT src, dst FROM moves WHERE undone = 0")) {
      ASSERT_TRUE(fs::exists(r[1].as_text())) << r[1].as_text();
      EXPECT_EQ(read_text(r[1].as_text()), bytes_of[r[0].as_text()]) << r[0].as_text();
      EXPECT_FALSE(fs::exists(r[0].as_text())) << r[0].as_text();
    }
    for (const auto& path : paths) {
      if (fs::exists(path)) {
        EXPECT_EQ(conn.scalar("SELECT count(*) FROM files WHERE path = ?", {path}).as_int(), 1) << path;
      }
    }
  };
  check("after the eleven moves");

  // Moves and undos overlapping in loops, from four clients.
  std::atomic<bool> stop{false};
  auto mover = [&] {
    while (!stop) {
      std::vector<std::int64_t> now;
      {
        auto conn = db();
        for (const auto& r : conn.query("SELECT id FROM files ORDER BY id")) now.push_back(r[0].as_int());
      }
      post("/api/duplicates/move", json{{"ids", now}}.dump());
    }
  };
  auto undoer = [&] {
    while (!stop) post("/api/duplicates/undo");
  };
  threads.emplace_back(mover);
  threads.emplace_back(mover);
  threads.emplace_back(undoer);
  threads.emplace_back(undoer);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  stop = true;
  for (auto& t : threads) t.join();
  check("after the overlapping loops");

  // One last undo brings everything back where it was.
  auto r = post("/api/duplicates/undo");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& [path, bytes] : bytes_of) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(read_text(path), bytes) << path;
  }
  auto conn = db();
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM moves WHERE undone = 0").as_int(), 0);
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM files").as_int(), 11);
  EXPECT_EQ(where_bytes_are()[earlier_bytes], std::vector<std::string>{earlier});
}

TEST_F(MovesApi, WhatLiesAtAnIndexedPathNowIsLeftAloneAndReported) {
  const std::string piped = put("P/a.mp3", 1), linked = put("L/b.mp3", 2), fine = put("c.mp3", 3);
  index_all({piped, linked, fine});
  // A pipe in place of one file; another one's folder swapped for a link to a private folder.
  fs::remove(piped);
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  const fs::path private_dir = home.path() / "private";
  fs::create_directories(private_dir);
  write_text(private_dir / "b.mp3", "private");
  fs::remove_all(fs::path(root) / "L");
  fs::create_directory_symlink(private_dir, fs::path(root) / "L");
  {
    auto conn = db();
    conn.execute("UPDATE files SET lookup_done = 1, lk_genre = 'Pop', lk_genre_votes = 3, ac_score = 0.9");
    conn.commit();
  }
  // Tag writes first (they must not hang on the pipe), then the move.
  ASSERT_EQ(post("/api/settings", R"({"comment_lang":"it"})").status, 200);  // builds the proposals
  auto applied = post("/api/proposals/apply", R"({"confidence":"green"})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json::parse(applied.body)["written"], 1);
  EXPECT_EQ(read_text(private_dir / "b.mp3"), "private");

  auto ids = [&] {
    std::vector<std::int64_t> out;
    auto conn = db();
    for (const auto& r : conn.query("SELECT id FROM files ORDER BY id")) out.push_back(r[0].as_int());
    return out;
  }();
  auto r = post("/api/duplicates/move", json{{"ids", ids}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The tagged file's row was brought up to date with its write, so it may go.
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"moved":1,"skipped":0,"failed":2})"));
  EXPECT_EQ(read_text(private_dir / "b.mp3"), "private");
  EXPECT_FALSE(fs::exists(fs::path(root) / "Duplikate" / "L"));

  // A duplicates folder that is a link is refused before anything moves.
  fs::rename(fs::path(root) / "Duplikate", home.path() / "old-duplicates");
  fs::create_directory_symlink(private_dir, fs::path(root) / "Duplikate");
  r = post("/api/duplicates/move", json{{"ids", ids}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body)["detail"], "dup_dir_not_folder");
}

}  // namespace
