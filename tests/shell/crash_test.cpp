// Pulling the plug: the real program is killed with SIGKILL at random moments while it scans,
// fingerprints, looks up, applies and undoes proposals, and moves duplicates out and back. After
// every kill it is started again and the library must be whole: a sound database, no damaged audio
// file, tags either all old or all new, no moved file without its record, no written tag without
// its backup. When every step has finally run to its end, the database must hold the same rows as
// after a run over an identical copy of the library that was never killed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "library/db.h"
#include "library/tags.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/services.h"

using namespace tonwart;
using namespace tonwart::testing;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// One step a user takes. A job step starts the pipeline and ends when the run has ended; the others
// end with their answer.
struct Step {
  std::string name, target, body;
  bool job = false;
  std::string pick;  // "half": the body names part of the pending proposals (body_of)
};

// Every file's tags at one moment. nullopt: the file cannot be read (the library holds planted
// broken files).
using TagStates = std::map<std::string, std::optional<tags::TagSet>>;

std::optional<tags::TagSet> tags_of(const fs::path& file) {
  try {
    return tags::read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Relative path of every audio file below the root, with a file in the duplicates folder under the
// path it came from.
std::map<std::string, fs::path> audio_files(const fs::path& root) {
  std::map<std::string, fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // A write cut short leaves its hidden temporary copy, which no walk sees.
    if (!it->is_regular_file() || it->is_symlink() || it->path().filename().string().starts_with("."))
      continue;
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(tags::AUDIO_EXTS.begin(), tags::AUDIO_EXTS.end(), ext) == tags::AUDIO_EXTS.end()) continue;
    std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with("Duplikate/")) rel = rel.substr(10);
    out[rel] = it->path();
  }
  return out;
}

TagStates read_states(const fs::path& root) {
  TagStates out;
  for (const auto& [rel, path] : audio_files(root)) out[rel] = tags_of(path);
  return out;
}

bool decodes(const fs::path& file) {
  return platform::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"},
                               std::chrono::seconds(60))
             .exit_status == 0;
}

// The rows that a finished run leaves, as sorted lines: everything but ids, times and the marks
// of the last walk, which differ between two runs by nature.
std::vector<std::string> rows_of(const fs::path& db_path) {
  auto conn = db::connect(db_path);
  std::vector<std::string> out;
  auto add = [&](const std::string& table, const std::string& sql) {
    for (const auto& r : conn.query(sql)) out.push_back(table + " " + r.to_json().dump());
  };
  add("files",
      "SELECT path, size, duration, bitrate, fmt, lossless, hash, artist, title, album, genre, year, "
      "comment, "
      "error, fp_str, fp_done, mbid, ac_score, lk_year, lk_genre, lk_genre_votes, lk_lang, lookup_done, "
      "lang_code, "
      "lang_prob, lang_src, lang_done FROM files");
  add("proposal",
      "SELECT f.path, p.field, p.old, p.new, p.source, p.confidence, p.note, p.status FROM proposals p "
      "JOIN files f ON f.id = p.file_id");
  add("backup",
      "SELECT f.path, b.field, b.old_value, p.status FROM backups b LEFT JOIN files f ON f.id = b.file_id "
      "LEFT JOIN proposals p ON p.id = b.proposal_id");
  add("move", "SELECT src, dst, undone FROM moves");
  add("moved proposal",
      "SELECT m.src, p.field, p.new, p.status FROM moved_proposals p JOIN moves m ON m.id = p.move_id");
  add("group",
      "SELECT g.kind, group_concat(m.role || ':' || f.path, ' | ') FROM dup_groups g JOIN "
      "(SELECT * FROM dup_members ORDER BY file_id) m ON m.group_id = g.id JOIN files f ON f.id = m.file_id "
      "GROUP BY g.id");
  add("count", "SELECT * FROM file_counts");
  add("count", "SELECT * FROM proposal_counts WHERE n != 0");
  std::sort(out.begin(), out.end());
  return out;
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path generator = fs::path(TONWART_SOURCE_DIR) / "../shared/corpus/make_library.py";
    if (!fs::exists(generator))
      GTEST_SKIP() << "the library generator is not beside the source tree: " << generator;
    auto made = platform::run_process({"python3", generator.string(), (work.path() / "pristine").string(),
                                       "--songs", "16", "--seed", "11", "--seconds", "20", "--quiet"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const char* seed = std::getenv("TONWART_CRASH_SEED");
    seed_ = seed ? std::stoul(seed) : std::random_device{}();
    rng_.seed(seed_);
  }

  // A fresh copy of the generated library at the one place both runs use, so that their rows
  // can be compared as they stand.
  void fresh_library() {
    fs::remove_all(root());
    auto copied = platform::run_process({"cp", "-a", (work.path() / "pristine").string(), root().string()});
    ASSERT_EQ(copied.exit_status, 0) << copied.err;
  }
  fs::path root() const { return work.path() / "music"; }

  std::unique_ptr<Program> start(const fs::path& home) {
    Program::Options options;
    options.home = home;
    options.env = services.env();
    auto p = std::make_unique<Program>(options);
    EXPECT_NE(p->start_line(), "") << p->output();
    return p;
  }
  static Response call(Program& p, const std::string& method, const std::string& target,
                       const std::string& body = "{}") {
    std::map<std::string, std::string> h{{"x-token", p.token()}};
    if (method == "POST") h["Content-Type"] = "application/json";
    return http(p.port(), method, target, h, method == "POST" ? std::optional(body) : std::nullopt);
  }
  static json job_of(Program& p) {
    auto r = call(p, "GET", "/api/status");
    return r.status == 200 ? json::parse(r.body)["job"] : json();
  }
  // The body of a step's request. "half": the pending proposals of the first half of the files;
  // "moved": the applied proposals of the files in the duplicates folder. Chosen once per run, so
  // that every attempt asks for the same ones.
  std::string body_of(Program& p, const Step& step) {
    if (step.pick.empty()) return step.body;
    auto [it, added] = bodies_.try_emplace(step.name);
    if (!added) return it->second;
    if (step.pick == "moved") {
      auto r = call(p, "GET", "/api/history?limit=-1");
      EXPECT_EQ(r.status, 200) << r.body;
      json ids = json::array();
      for (const auto& item : r.status == 200 ? json::parse(r.body)["items"] : json::array())
        if (item["type"] == "proposal" &&
            item["path"].get<std::string>().starts_with((root() / "Duplikate").string() + "/"))
          ids.push_back(item["id"]);
      EXPECT_FALSE(ids.empty());
      return it->second = json{{"ids", ids}}.dump();
    }
    auto r = call(p, "GET", "/api/proposals?limit=-1&confidence=green");
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> paths;
    const json rows = r.status == 200 ? json::parse(r.body)["rows"] : json::array();
    for (const auto& row : rows) paths.insert(row["path"].get<std::string>());
    std::set<std::string> first(paths.begin(), std::next(paths.begin(), static_cast<long>(paths.size() / 2)));
    json ids = json::array();
    for (const auto& row : rows)
      if (first.count(row["path"].get<std::string>())) ids.push_back(row["id"]);
    return it->second = json{{"ids", ids}}.dump();
  }
  // Runs one step to its end.
  void finish(Program& p, const Step& step) {
    auto r = call(p, "POST", step.target, body_of(p, step));
    ASSERT_EQ(r.status, 200) << step.name << ": " << r.body;
    if (!step.job) return;
    json job;
    for (int i = 0; i < 6000; ++i) {
      job = job_of(p);
      if (job["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(job["phase"], "done") << step.name << ": " << job.dump();
  }

  std::vector<Step> steps() const {
    const std::string scan = json{{"root", root().string()}}.dump();
    const std::string green = R"({"ids":null,"confidence":"green"})", all = R"({"ids":null})";
    return {{"scan", "/api/scan", scan, true, ""},
            {"apply half", "/api/proposals/apply", "", false, "half"},
            {"undo", "/api/proposals/undo", "{}", false, ""},
            {"apply the rest", "/api/proposals/apply", green, false, ""},
            {"move", "/api/duplicates/move", all, false, ""},
            {"undo moves", "/api/duplicates/undo", "{}", false, ""},
            {"move again", "/api/duplicates/move", all, false, ""},
            {"undo moves again", "/api/duplicates/undo", "{}", false, ""},
            {"move a third time", "/api/duplicates/move", all, false, ""},
            // Tags applied, the files moved: both undone, the tags while the files lie in the
            // duplicates folder, then the moves.
            {"undo while moved", "/api/proposals/undo", "", false, "moved"},
            {"undo moves a third time", "/api/duplicates/undo", "{}", false, ""},
            {"move a fourth time", "/api/duplicates/move", all, false, ""},
            {"rescan", "/api/scan", scan, true, ""}};
  }

  // The invariants that must hold after any kill, with the program started again.
  void check_whole(const fs::path& home, const std::string& when) {
    auto conn = db::connect(home / ".local/share/Tonwart/tonwart.db");
    EXPECT_EQ(conn.scalar("PRAGMA integrity_check").as_text(), "ok") << when;
    ++checks_["integrity"];
    for (const auto& r :
         conn.query("SELECT m.id, m.src, m.dst, (SELECT count(*) FROM files f WHERE f.path = m.src) "
                    "FROM moves m WHERE undone = 0")) {
      EXPECT_TRUE(fs::symlink_status(r[2].as_text()).type() != fs::file_type::not_found)
          << when << ": move " << r[0].as_int() << " stands but " << r[2].as_text() << " is missing";
      EXPECT_FALSE(fs::exists(fs::symlink_status(r[1].as_text())))
          << when << ": move " << r[0].as_int() << " stands but " << r[1].as_text() << " is back";
      EXPECT_EQ(r[3].as_int(), 0) << when << ": move " << r[0].as_int()
                                  << " stands but its row is still there";
      EXPECT_TRUE(r[2].as_text().starts_with((root() / "Duplikate").string() + "/")) << when;
      ++checks_["standing move"];
    }
    for (const auto& r :
         conn.query("SELECT p.id, f.path, p.field FROM proposals p JOIN files f ON f.id = p.file_id "
                    "WHERE p.status = 'applied'")) {
      const auto backups =
          conn.scalar("SELECT count(*) FROM backups WHERE proposal_id = ? AND field = ?", {r[0], r[2]})
              .as_int();
      EXPECT_GT(backups, 0) << when << ": applied without backup: " << r.to_json().dump();
      ++checks_["applied proposal"];
    }
    // The changes of a file in the duplicates folder wait there with their backups, and the file
    // holds them.
    for (const auto& r :
         conn.query("SELECT p.id, m.dst, p.field, p.new FROM moved_proposals p JOIN moves m ON "
                    "m.id = p.move_id WHERE p.status = 'applied' AND m.undone = 0")) {
      EXPECT_GT(conn.scalar("SELECT count(*) FROM backups WHERE proposal_id = ?", {r[0]}).as_int(), 0)
          << when << ": applied without backup in the duplicates folder: " << r.to_json().dump();
      const auto now = tags_of(r[1].as_text());
      if (r[2].as_text() != "comment") {
        EXPECT_TRUE(now && (*now)[r[2].as_text()] == r[3].as_text())
            << when << ": applied but not in the moved file: " << r.to_json().dump();
      }
      ++checks_["applied proposal in the duplicates folder"];
    }
    // A file's tags are as generated or as after applying, nothing in between; and what the
    // database says is applied, the file holds.
    for (const auto& [rel, path] : audio_files(root())) {
      const auto now = tags_of(path);
      if (!states_.front().count(rel)) {
        ADD_FAILURE() << when << ": a file that was never there: " << path;
        continue;
      }
      if (per_field_) {
        // Requests that overlap may leave any mix of whole writes: each field as some step left it.
        for (std::string_view field : tags::FIELDS) {
          const auto value = now ? (*now)[field] : std::nullopt;
          EXPECT_TRUE(std::any_of(states_.begin(), states_.end(),
                                  [&](const TagStates& s) {
                                    const auto& then = s.at(rel);
                                    return then.has_value() == now.has_value() &&
                                           (!then || (*then)[field] == value);
                                  }))
              << when << ": " << rel << " holds a " << field << " that no step left";
        }
      } else {
        EXPECT_TRUE(
            std::any_of(states_.begin(), states_.end(), [&](const TagStates& s) { return s.at(rel) == now; }))
            << when << ": " << rel << " holds tags that no step of the run left";
      }
      ++checks_["tag state"];
    }
    for (const auto& r :
         conn.query("SELECT f.path, p.field, p.new FROM proposals p JOIN files f ON f.id = p.file_id "
                    "WHERE p.status = 'applied' AND p.field IN ('genre', 'year')")) {
      const auto now = tags_of(r[0].as_text());
      ASSERT_TRUE(now) << when << ": " << r[0].as_text();
      EXPECT_EQ((*now)[r[1].as_text()], r[2].as_text())
          << when << ": applied but not in the file: " << r[0].as_text();
    }
  }

  TempDir work;
  Services services;
  unsigned seed_ = 0;
  std::mt19937 rng_;
  std::vector<TagStates> states_;  // as generated and after each step of the run never killed
  std::map<std::string, int> checks_;
  std::vector<std::string> expected_rows_;
  std::map<std::string, std::string> bodies_;  // per step, for the run under way
  bool per_field_ = false;                     // tag states are checked field by field (requests overlapped)
};

TEST_F(CrashConsistency, KilledAtRandomMomentsTheLibraryStaysWholeAndEndsAsIfNeverKilled) {
  const auto plan = steps();
  const std::string settings = R"({"acoustid_key":"test-key","use_whisper":"0"})";

  // ---- the run that is never killed: its rows, the time each step takes, the tags after each step.
  fresh_library();
  states_.push_back(read_states(root()));
  std::map<std::string, bool> decoded;
  for (const auto& [rel, path] : audio_files(root())) decoded[rel] = decodes(path);
  std::map<std::string, double> took;
  {
    TempDir home;
    auto p = start(home.path());
    ASSERT_EQ(call(*p, "POST", "/api/settings", settings).status, 200);
    for (const auto& step : plan) {
      const auto t0 = Clock::now();
      finish(*p, step);
      if (HasFatalFailure()) return;
      took[step.name] = std::chrono::duration<double>(Clock::now() - t0).count();
      states_.push_back(read_states(root()));
    }
    p.reset();
    expected_rows_ = rows_of(home.path() / ".local/share/Tonwart/tonwart.db");
  }
  // The run ends with moved files and written tags, so that both invariants have rows to hold for.
  for (const std::string what : {"move ", "proposal "})
    ASSERT_GT(std::count_if(expected_rows_.begin(), expected_rows_.end(),
                            [&](const std::string& l) {
                              return l.starts_with(what) &&
                                     (what == "move " || l.find("\"applied\"") != l.npos);
                            }),
              0)
        << what;

  // ---- the same steps, killed again and again.
  bodies_.clear();
  fresh_library();
  TempDir home;
  {
    auto p = start(home.path());
    ASSERT_EQ(call(*p, "POST", "/api/settings", settings).status, 200);
  }
  std::map<std::string, int> kills;
  int total = 0;
  for (const auto& step : plan) {
    const double span = took[step.name];
    for (int attempt = 0; attempt < 12; ++attempt) {
      auto p = start(home.path());
      if (HasFailure()) return;
      // Each attempt takes up the work where the last one was cut, so the moments lie early in
      // what is left: about a dozen cuts fit into one step. A request's work is cut within its
      // first 40 ms, which is a few files' turns.
      const double most = step.job ? span * 0.16 : 0.04;
      const auto delay =
          std::chrono::duration<double>(std::uniform_real_distribution<double>(0.001, most)(rng_));
      bool cut = false;
      std::string phase = step.name;
      std::future<Response> answer;  // kept past the kill: its end would wait for the answer
      if (step.job) {
        ASSERT_EQ(call(*p, "POST", step.target, body_of(*p, step)).status, 200);
        std::this_thread::sleep_for(delay);
        const json job = job_of(*p);
        cut = job.is_object() && job.value("running", false);
        if (cut)
          phase = step.name + "/" + (job["phase"].is_string() ? job["phase"].get<std::string>() : "start");
      } else {
        const std::string body = body_of(*p, step);
        answer =
            std::async(std::launch::async, [&p, &step, body] { return call(*p, "POST", step.target, body); });
        cut = answer.wait_for(delay) != std::future_status::ready;
        if (!cut) {
          const Response r = answer.get();
          EXPECT_EQ(r.status, 200) << step.name << ", answered before the kill: " << r.body;
        }
      }
      p->signal(SIGKILL);
      p->wait_exit(std::chrono::seconds(10));
      if (answer.valid()) answer.wait();
      p.reset();

      if (!cut) break;  // the step ended before the kill: what is left to do is nothing
      ++kills[phase];
      ++total;
      auto again = start(home.path());
      check_whole(home.path(), "after kill " + std::to_string(total) + " in " + phase + " (seed " +
                                   std::to_string(seed_) + ")");
      if (HasFatalFailure()) return;
    }
    auto p = start(home.path());
    finish(*p, step);
    if (HasFatalFailure()) return;
    check_whole(home.path(), "after " + step.name + " ran to its end");
  }

  // ---- the end: no file damaged, the rows as if never killed.
  for (const auto& [rel, path] : audio_files(root())) {
    if (decoded[rel]) {
      EXPECT_TRUE(decodes(path)) << rel << " no longer decodes";
    }
    ++checks_["decoded"];
  }
  const auto rows = rows_of(home.path() / ".local/share/Tonwart/tonwart.db");
  std::vector<std::string> missing, extra;
  std::set_difference(expected_rows_.begin(), expected_rows_.end(), rows.begin(), rows.end(),
                      std::back_inserter(missing));
  std::set_difference(rows.begin(), rows.end(), expected_rows_.begin(), expected_rows_.end(),
                      std::back_inserter(extra));
  for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 15); ++i)
    ADD_FAILURE() << "missing: " << missing[i];
  for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 15); ++i)
    ADD_FAILURE() << "extra: " << extra[i];

  std::string report = "seed " + std::to_string(seed_) + ", " + std::to_string(total) + " kills:";
  for (const auto& [phase, n] : kills) report += " " + phase + " " + std::to_string(n) + ";";
  report += " steps (s):";
  for (const auto& step : plan)
    report += " " + step.name + " " + std::to_string(took[step.name]).substr(0, 5) + ";";
  report += " checked:";
  for (const auto& [what, n] : checks_) report += " " + what + " " + std::to_string(n) + ";";
  report += " rows compared " + std::to_string(rows.size());
  std::cout << report << "\n";
  RecordProperty("report", report);
  EXPECT_GE(total, 50) << report;
}

}  // namespace

namespace {

// How many files lie under each name: the path relative to the root, where a file that a standing
// move put into the duplicates folder counts under the path it came from. A file lost or doubled, or
// one in the duplicates folder that no move accounts for, changes a count.
std::map<std::string, int> places(const fs::path& root, const fs::path& db_path) {
  std::map<std::string, std::string> came_from;  // dst -> src of the standing moves
  if (fs::exists(db_path)) {
    auto conn = db::connect(db_path);
    for (const auto& r : conn.query("SELECT dst, src FROM moves WHERE undone = 0"))
      came_from[r[0].as_text()] = r[1].as_text();
  }
  std::map<std::string, int> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() || it->path().filename().string().starts_with(".")) continue;
    const auto moved = came_from.find(it->path().string());
    // On the texts: a link counts under its own name, not its target's.
    ++out
        [(moved == came_from.end() ? it->path() : fs::path(moved->second)).lexically_relative(root).string()];
  }
  return out;
}

}  // namespace

// Several windows at once: moves, undos of moves, applies and undos of proposals overlap, and the
// program is killed in the middle of them. After every kill the library is whole, and every file's
// bytes exist exactly once (tag writes aside, which change a file's bytes as a whole).
TEST_F(CrashConsistency, KilledDuringOverlappingRequestsNothingIsLostOrDoubled) {
  const std::string settings = R"({"acoustid_key":"test-key","use_whisper":"0"})";
  fresh_library();
  states_.push_back(read_states(root()));
  TempDir home;
  {
    auto p = start(home.path());
    ASSERT_EQ(call(*p, "POST", "/api/settings", settings).status, 200);
    finish(*p, {"scan", "/api/scan", json{{"root", root().string()}}.dump(), true, ""});
    if (HasFatalFailure()) return;
  }
  // The tag states a file may show: as generated, or with its green proposals written (worked out
  // on a copy of the library in the same place, then put back).
  {
    const fs::path saved = work.path() / "saved";
    ASSERT_EQ(platform::run_process({"cp", "-a", root().string(), saved.string()}).exit_status, 0);
    TempDir copy_home;
    ASSERT_EQ(
        platform::run_process({"cp", "-a", (home.path() / ".local").string(), copy_home.path().string()})
            .exit_status,
        0);
    auto p = start(copy_home.path());
    ASSERT_EQ(call(*p, "POST", "/api/proposals/apply", R"({"ids":null,"confidence":"green"})").status, 200);
    p.reset();
    states_.push_back(read_states(root()));
    fs::remove_all(root());
    fs::rename(saved, root());
  }
  const fs::path db_path = home.path() / ".local/share/Tonwart/tonwart.db";
  const auto pristine = places(root(), db_path);
  per_field_ = true;

  const std::vector<Step> requests = {
      {"move", "/api/duplicates/move", R"({"ids":null})", false, ""},
      {"undo moves", "/api/duplicates/undo", "{}", false, ""},
      {"apply", "/api/proposals/apply", R"({"ids":null,"confidence":"green"})", false, ""},
      {"undo", "/api/proposals/undo", "{}", false, ""},
  };
  int total = 0;
  for (int round = 0; round < 16; ++round) {
    auto p = start(home.path());
    if (HasFailure()) return;
    std::vector<std::future<Response>> answers;
    // Each request twice, in a shuffled order, all at once.
    std::vector<Step> order = requests;
    order.insert(order.end(), requests.begin(), requests.end());
    std::shuffle(order.begin(), order.end(), rng_);
    for (const auto& step : order)
      answers.push_back(
          std::async(std::launch::async, [&p, step] { return call(*p, "POST", step.target, step.body); }));
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::uniform_real_distribution<double>(0.005, 0.15)(rng_)));
    p->signal(SIGKILL);
    p->wait_exit(std::chrono::seconds(10));
    for (auto& a : answers) a.wait();
    p.reset();
    ++total;
    auto again = start(home.path());
    const std::string when =
        "after overlapping kill " + std::to_string(total) + " (seed " + std::to_string(seed_) + ")";
    check_whole(home.path(), when);
    const auto now = places(root(), db_path);
    for (const auto& [rel, n] : pristine)
      EXPECT_EQ(now.count(rel) ? now.at(rel) : 0, n) << when << ": " << rel;
    for (const auto& [rel, n] : now)
      EXPECT_TRUE(pristine.count(rel)) << when << ": a file that was never there: " << rel;
    if (HasFatalFailure()) return;
  }
  // Everything taken back: every file is where it was.
  {
    auto p = start(home.path());
    ASSERT_EQ(call(*p, "POST", "/api/duplicates/undo").status, 200);
    ASSERT_EQ(call(*p, "POST", "/api/proposals/undo").status, 200);
  }
  // Every written tag was undone too: a file moved while its tags were written took its changes
  // along and brought them back.
  check_whole(home.path(), "after everything was taken back");
  EXPECT_EQ(places(root(), db_path), pristine);
  EXPECT_EQ(read_states(root()), states_.front());
  std::cout << "seed " << seed_ << ", " << total << " kills during overlapping requests\n";
}
