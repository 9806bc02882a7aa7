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
#include <vector>

#include "library/db.h"
#include "library/scanner.h"
#include "library/tags.h"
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
  Response get(const std::string& target) {
    return http(program->port(), "GET", target, {{"x-token", program->token()}});
  }
  // Byte copies at each of `rels` of one made file: noise of its own seed, unlike any other's.
  std::vector<std::string> copies(const std::vector<std::string>& rels, int seed) {
    const fs::path first = fs::path(root) / rels.front();
    fs::create_directories(first.parent_path());
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "anoisesrc=c=pink:a=0.3:d=2:seed=" + std::to_string(seed), "-metadata",
                                    "title=" + first.stem().string(), first.string()},
                                   std::chrono::seconds(60));
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    std::vector<std::string> out{first.string()};
    for (std::size_t k = 1; k < rels.size(); ++k) {
      const fs::path p = fs::path(root) / rels[k];
      fs::create_directories(p.parent_path());
      fs::copy_file(out.front(), p);
      out.push_back(p.string());
    }
    return out;
  }
  std::int64_t id_of(const std::string& path) {
    auto conn = db();
    return conn.scalar("SELECT id FROM files WHERE path = ?", {path}).as_int();
  }
  // The groups as the page sees them; an undo of nothing regroups.
  json groups() {
    auto r = get("/api/duplicates?limit=-1");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["groups"];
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

TEST_F(MovesApi, TheFileToKeepStaysWhateverTheRequestNames) {
  const auto a = copies({"A/x.mp3", "B/x.mp3", "C/x.mp3"}, 1);
  const auto b = copies({"D/y.mp3", "E/y.mp3"}, 2);
  index_all({a[0], a[1], a[2], b[0], b[1]});
  ASSERT_EQ(post("/api/duplicates/undo").status, 200);  // regroups
  ASSERT_EQ(groups().size(), 2u);
  // In the second group the user keeps the file the rule would not keep.
  std::string chosen;
  for (const auto& g : groups())
    if (g["members"].size() == 2) {
      chosen = g["members"][1]["path"];
      ASSERT_EQ(
          post("/api/duplicates/keep", json{{"group_id", g["id"]}, {"file_id", g["members"][1]["id"]}}.dump())
              .status,
          200);
    }
  std::vector<std::int64_t> every;
  for (const auto& p : {a[0], a[1], a[2], b[0], b[1]}) every.push_back(id_of(p));
  auto r = post("/api/duplicates/move", json{{"ids", every}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["moved"], 3);
  EXPECT_EQ(json::parse(r.body)["skipped"], 2);
  EXPECT_TRUE(fs::exists(chosen));
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const std::string& p) { return fs::exists(p); }), 1);
  EXPECT_EQ(std::count_if(b.begin(), b.end(), [](const std::string& p) { return fs::exists(p); }), 1);
}

// With a filter on, both move buttons act on the groups it shows, over every page, and never on a
// file the user unticked: the untick holds after a move of another member of its group, and after
// that move is undone.
TEST_F(MovesApi, AFilteredMoveTakesTheShownGroupsLessTheUnticks) {
  const auto a = copies({"A/x.mp3", "A/x2.mp3", "A/x3.mp3"}, 4);
  const auto b = copies({"B/y.mp3", "B/y2.mp3"}, 5);
  index_all({a[0], a[1], a[2], b[0], b[1]});
  ASSERT_EQ(post("/api/duplicates/undo").status, 200);  // regroups
  // The members marked "dup", by path, as the page lists them.
  auto dups = [&] {
    std::map<std::string, bool> out;
    for (const auto& g : groups())
      for (const auto& m : g["members"])
        if (m["role"] == "dup") out[m["path"]] = m["ticked"].get<bool>();
    return out;
  };
  std::vector<std::string> a_dups;
  for (const auto& [path, ticked] : dups())
    if (path.find("/A/") != std::string::npos) a_dups.push_back(path);
  ASSERT_EQ(a_dups.size(), 2u);
  const std::string left_out = a_dups[0], moving = a_dups[1];

  auto tick = post("/api/duplicates/tick", json{{"ids", {id_of(left_out)}}, {"ticked", false}}.dump());
  ASSERT_EQ(tick.status, 200) << tick.body;
  EXPECT_EQ(json::parse(tick.body)["unticked"], 1);
  const json only_a{{"ids", nullptr}, {"folder", root + "/A"}, {"search", ""}};
  auto plan = json::parse(post("/api/duplicates/plan", only_a.dump()).body);
  EXPECT_EQ(plan["files"], 1);
  EXPECT_EQ(plan["unticked"], 1);
  EXPECT_EQ(plan["groups"], 1);
  plan = json::parse(post("/api/duplicates/plan", R"({"ids":null})").body);
  EXPECT_EQ(plan["files"], 2);
  EXPECT_EQ(plan["groups"], 2);

  auto r = post("/api/duplicates/move", only_a.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["moved"], 1);
  EXPECT_FALSE(fs::exists(moving));
  EXPECT_TRUE(fs::exists(left_out));
  EXPECT_TRUE(fs::exists(b[0]) && fs::exists(b[1]));  // the group the filter hid stays whole
  EXPECT_EQ(dups()[left_out], false) << "the untick holds in the group the move left behind";
  ASSERT_EQ(post("/api/duplicates/undo").status, 200);
  EXPECT_TRUE(fs::exists(moving));
  const auto after_undo = dups();
  EXPECT_EQ(after_undo.at(left_out), false) << "and again in the group as it was before the move";
  EXPECT_EQ(after_undo.at(moving), true);

  // Inverting the groups a text filter shows; a box of the wrong type is refused.
  tick = post("/api/duplicates/tick", json{{"ids", nullptr}, {"ticked", nullptr}, {"search", "y2"}}.dump());
  EXPECT_EQ(json::parse(tick.body)["unticked"], 2);
  EXPECT_EQ(post("/api/duplicates/tick", R"({"ids":null,"ticked":"yes"})").status, 422);
}

// Applied tags, then the duplicates moved, then the moves undone, then every change undone: the
// moved file gets its old tags back, and the history lists its changes all along.
TEST_F(MovesApi, TagsAppliedBeforeAMoveAreUndoneAfterIt) {
  const auto pair = copies({"Album/x.mp3", "Downloads/x.mp3"}, 3);
  index_all(pair);
  {
    auto conn = db();
    conn.execute(
        "UPDATE files SET lookup_done = 1, lk_genre = 'Pop', lk_genre_votes = 3, lk_year = '1999', "
        "ac_score = 0.9");
    conn.commit();
  }
  ASSERT_EQ(post("/api/settings", R"({"comment_lang":"it"})").status, 200);  // builds the proposals
  auto r = post("/api/proposals/apply", R"({"confidence":"green"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(json::parse(r.body)["written"], 4);
  ASSERT_EQ(post("/api/duplicates/undo").status, 200);  // regroups
  r = post("/api/duplicates/move", json{{"ids", {id_of(pair[1])}}}.dump());
  ASSERT_EQ(json::parse(r.body)["moved"], 1) << r.body;
  const std::string moved = (fs::path(root) / "Duplikate" / "Downloads" / "x.mp3").string();
  auto history = json::parse(get("/api/history").body);
  EXPECT_EQ(history["total"], 5);  // four changes of tags, one move
  int listed_there = 0;
  for (const auto& item : history["items"])
    listed_there += item["type"] == "proposal" && item["path"] == moved;
  EXPECT_EQ(listed_there, 2);

  ASSERT_EQ(post("/api/duplicates/undo").status, 200);
  r = post("/api/proposals/undo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["restored"], 4);
  for (const auto& p : pair) {
    SCOPED_TRACE(p);
    const auto t = tags::read(p);
    EXPECT_EQ(t.genre, std::nullopt);
    EXPECT_EQ(t.year, std::nullopt);
  }
  EXPECT_EQ(json::parse(get("/api/history").body)["total"], 0);
}

// Many clients at once: moves of all, undos of all and of single moves, and the page's listing.
// Every answer is a success, and every group listed has at least two members.
TEST_F(MovesApi, ConcurrentMovesAndUndosKeepTheGroupsWhole) {
  std::vector<std::string> paths;
  const std::vector<std::string> names = {"Amsel", "Biber",  "Dachs", "Elster", "Falke",  "Gemse", "Hirsch",
                                          "Igel",  "Kauz",   "Luchs", "Marder", "Natter", "Otter", "Pirol",
                                          "Rabe",  "Specht", "Taube", "Uhu",    "Wiesel", "Zeisig"};
  for (std::size_t g = 0; g < names.size(); ++g) {
    const std::string name = names[g] + ".mp3";
    for (const auto& p : copies({"A/" + name, "B/" + name, "C/" + name}, 10 + static_cast<int>(g)))
      paths.push_back(p);
  }
  index_all(paths);
  ASSERT_EQ(post("/api/duplicates/undo").status, 200);
  const std::size_t group_count = groups().size();
  ASSERT_GE(group_count, 2u);

  std::atomic<bool> stop{false};
  std::mutex seen_mutex;
  std::map<int, int> statuses;
  std::vector<std::string> broken;
  auto note = [&](const Response& r, const char* what) {
    std::lock_guard lock(seen_mutex);
    ++statuses[r.status];
    if (r.status != 200 && r.status != 409) broken.push_back(std::string(what) + ": " + r.body);
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) note(post("/api/duplicates/move"), "move all");
  });
  threads.emplace_back([&] {
    while (!stop) note(post("/api/duplicates/undo"), "undo all");
  });
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([&] {
      while (!stop) {
        std::vector<std::int64_t> standing;
        {
          auto conn = db();
          for (const auto& row :
               conn.query("SELECT id FROM moves WHERE undone = 0 ORDER BY random() LIMIT 1"))
            standing.push_back(row[0].as_int());
        }
        note(post("/api/duplicates/undo", json{{"ids", standing}}.dump()), "undo one");
      }
    });
  threads.emplace_back([&] {
    while (!stop) {
      auto r = get("/api/duplicates?limit=-1");
      note(r, "list");
      if (r.status != 200) continue;
      const json page = json::parse(r.body);
      for (const auto& g : page["groups"])
        if (g["members"].size() < 2) {
          std::lock_guard lock(seen_mutex);
          broken.push_back("a group listed with " + std::to_string(g["members"].size()) + " members");
        }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(8));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken, std::vector<std::string>{});
  EXPECT_GT(statuses[200], 20);
  ASSERT_EQ(post("/api/duplicates/undo").status, 200);
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(groups().size(), group_count);
}

}  // namespace
