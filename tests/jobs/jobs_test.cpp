#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping.h"
#include "jobs/jobs_internal.h"
#include "language/language.h"
#include "library/db.h"
#include "library/scanner.h"
#include "library/settings.h"
#include "lookup/lookup.h"
#include "platform/platform.h"
#include "proposals/proposals.h"
#include "support/process.h"

using tonwart::jobs::JobChanges;
using tonwart::jobs::Runner;
using Internal = tonwart::jobs::RunnerInternal;

TEST(Runner, InitialRecordInOrder) {
  Runner r("/tmp/unused.db");
  EXPECT_EQ(
      r.status().to_json().dump(),
      R"({"running":false,"phase":null,"done":0,"total":0,"eta_s":null,"error":null,"finished_at":null,"root":null,)"
      R"("error_kind":null,"download":null})");
}

TEST(Runner, ProgressEstimate) {
  struct Case {
    double elapsed;
    long long done, total;
    std::optional<long long> eta;
  };
  const Case cases[] = {
      {10, 0, 10, std::nullopt},  // nothing done yet
      {10, 5, 0, std::nullopt},   // no total
      {10, 4, 10, 15},            // 10 / 4 * 6
      {5, 2, 3, 2},               // 2.5 rounds to the even 2
      {7, 2, 3, 4},               // 3.5 rounds to the even 4
      {10, 10, 10, 0},
  };
  for (const auto& c : cases) {
    Runner r("/tmp/unused.db");
    double now = 100;
    Internal::set_clock(r, [&] { return now; });
    Internal::phase(r, "scan");
    now += c.elapsed;
    Internal::progress(r, c.done, c.total);
    auto s = r.status();
    EXPECT_EQ(s.done, c.done);
    EXPECT_EQ(s.total, c.total);
    EXPECT_EQ(s.eta_s, c.eta) << c.elapsed << " s, " << c.done << " of " << c.total;
  }
}

TEST(Runner, PhaseResetsProgressAndSetChangesOnlyNamedMembers) {
  Runner r("/tmp/unused.db");
  double now = 100;
  Internal::set_clock(r, [&] { return now; });
  Internal::phase(r, "scan");
  now += 10;
  Internal::progress(r, 4, 10);
  ASSERT_TRUE(r.status().eta_s);
  JobChanges c;
  c.running = true;
  c.root = std::string("/music");
  Internal::set(r, c);
  Internal::phase(r, "fingerprint");
  auto s = r.status();
  EXPECT_EQ(s.phase, "fingerprint");
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_FALSE(s.eta_s);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.root, "/music");
  JobChanges clear;
  clear.root = std::optional<std::string>();
  Internal::set(r, clear);
  EXPECT_FALSE(r.status().root);
  EXPECT_TRUE(r.status().running);
}

TEST(Runner, StopFlagAndWaitWithoutWorker) {
  Runner r("/tmp/unused.db");
  EXPECT_FALSE(Internal::stop_flag(r).is_set());
  auto before = r.status().to_json();
  r.stop();
  EXPECT_TRUE(Internal::stop_flag(r).is_set());
  EXPECT_EQ(r.status().to_json(), before);
  r.wait();  // no worker was ever started: returns at once
  r.wait(std::chrono::milliseconds(10));
}

TEST(Runner, StatusIsACopyAndReadsAreSafeDuringUpdates) {
  Runner r("/tmp/unused.db");
  auto copy = r.status();
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) Internal::progress(r, i, 2000);
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = r.status();
    EXPECT_LE(s.done, s.total);
  }
  writer.join();
  EXPECT_EQ(copy.done, 0);
  EXPECT_EQ(r.status().done, 2000);
}

// ---- the pipeline run ---------------------------------------------------------------------------

namespace {

using namespace tonwart;
using tonwart::testing::TempDir;
namespace fs = std::filesystem;

// A model loader that counts its calls and, when told, holds the run until released or fails.
struct Loader {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool fail = false;
  const tonwart::StopFlag* stop = nullptr;
  int calls = 0;

  jobs::ModelLoader fn() {
    return [this]() -> std::shared_ptr<language::Model> {
      std::unique_lock lock(mu);
      ++calls;
      cv.notify_all();
      // Like a download, a held load watches the run's stop flag when it is given one.
      while (hold && !(stop && stop->is_set())) cv.wait_for(lock, std::chrono::milliseconds(10));
      if (hold) throw tonwart::Stopped("angehalten");
      if (fail) throw tonwart::Error("Modell nicht ladbar");
      throw tonwart::Error("no model in this test");
    };
  }
  void wait_called() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    auto conn = db::connect(db_path());
  }
  fs::path db_path() const { return tmp.path() / "lib.db"; }
  fs::path root() const { return tmp.path() / "music"; }
  db::Connection db() { return db::connect(db_path()); }

  // A row outside the library folder that the language phase selects (looked up, no language).
  // A pending proposal marks whether the proposals were rebuilt (a rebuild drops it).
  void plant_language_work() {
    auto conn = db();
    conn.execute("INSERT INTO files(id, path, lookup_done, fp_done) VALUES(1, '/elsewhere/a.mp3', 1, -1)");
    conn.execute("INSERT INTO proposals(file_id, field, new, confidence) VALUES(1, 'genre', 'Rock', 'red')");
    conn.commit();
  }
  bool proposals_rebuilt() { return db().scalar("SELECT count(*) FROM proposals").as_int() == 0; }

  std::unique_ptr<Runner> runner(Loader& loader, std::vector<std::optional<std::string>>* keys = nullptr) {
    return std::make_unique<Runner>(db_path(), loader.fn(),
                                    [keys](const std::optional<std::string>& key, db::Connection& conn) {
                                      if (keys) keys->push_back(key);
                                      return std::make_unique<lookup::Client>(key, conn);
                                    });
  }

  TempDir tmp;
};

TEST_F(Pipeline, EmptyFolderRunsEveryPhaseToDone) {
  Loader loader;
  std::vector<std::optional<std::string>> keys;
  auto r = runner(loader, &keys);
  ASSERT_TRUE(r->start(root().string()));
  r->wait();
  auto s = r->status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_FALSE(s.eta_s);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(s.finished_at);
  EXPECT_EQ(s.root, root().string());
  EXPECT_EQ(loader.calls, 0);  // no file needed the model
  ASSERT_EQ(keys.size(), 1u);  // the lookup phase ran, without a key
  EXPECT_FALSE(keys[0]);
  auto conn = db();
  EXPECT_EQ(db::get_setting(conn, "root"), root().string());
}

// The record says the run is over a moment before its worker has kept the run's end; a start on
// that news is taken, not refused as busy.
TEST_F(Pipeline, AStartAsSoonAsTheRunHasEndedIsTaken) {
  Loader loader;
  auto r = runner(loader);
  ASSERT_TRUE(r->start(root().string()));
  for (int run = 1; run <= 10; ++run) {
    while (r->status().running) std::this_thread::yield();
    ASSERT_TRUE(r->start(root().string())) << "the start after run " << run;
  }
  r->wait();
  EXPECT_EQ(r->status().phase, "done");
}

TEST_F(Pipeline, KeySettingAndLanguageSwitch) {
  struct Case {
    std::optional<std::string> key, use_whisper;
    std::optional<std::string> key_seen;
    int loads;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, 1},    {"abc", "1", "abc", 1},
      {std::nullopt, "0", std::nullopt, 0},   {std::nullopt, "", std::nullopt, 0},
      {std::nullopt, "yes", std::nullopt, 0}, {std::nullopt, " 1", std::nullopt, 0},
  };
  plant_language_work();
  for (const auto& c : cases) {
    {
      auto conn = db();
      conn.execute("DELETE FROM settings");
      if (c.key) db::set_setting(conn, "acoustid_key", *c.key);
      if (c.use_whisper) db::set_setting(conn, "use_whisper", *c.use_whisper);
    }
    Loader loader;
    std::vector<std::optional<std::string>> keys;
    auto r = runner(loader, &keys);
    ASSERT_TRUE(r->start(root().string()));
    r->wait();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], c.key_seen);
    EXPECT_EQ(loader.calls, c.loads) << c.use_whisper.value_or("(none)");
    // The stand-in loader fails, so a run with the language phase ends in "error".
    EXPECT_EQ(r->status().phase, c.loads ? "error" : "done");
  }
}

TEST_F(Pipeline, SecondStartIsRefusedWhileAWorkerLivesAndStopSkipsToProposals) {
  plant_language_work();
  Loader loader;
  loader.hold = true;
  auto r = runner(loader);
  loader.stop = &Internal::stop_flag(*r);
  ASSERT_TRUE(r->start(root().string()));
  loader.wait_called();  // the run's language work now waits for the model
  auto before = r->status();
  EXPECT_TRUE(before.running);
  EXPECT_TRUE(before.phase == "lookup" || before.phase == "language") << before.phase.value_or("");
  EXPECT_FALSE(r->start("/other"));
  EXPECT_EQ(r->status().root, root().string());
  EXPECT_FALSE(Internal::stop_flag(*r).is_set());

  // The stop ends the wait for the model, beside the lookup or in the language phase.
  r->stop();
  r->wait(std::chrono::seconds(5));
  auto s = r->status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(proposals_rebuilt());
  EXPECT_EQ(db().scalar("SELECT lang_done FROM files WHERE id = 1").as_int(), 0);
  loader.release();
  EXPECT_TRUE(Internal::stop_flag(*r).is_set());  // stays set until the next start
  ASSERT_TRUE(r->start(root().string()));
  EXPECT_FALSE(Internal::stop_flag(*r).is_set());
  r->wait();
  EXPECT_EQ(r->status().error, "no model in this test");
}

TEST_F(Pipeline, DestroyingTheRunnerWaitsForItsWorker) {
  plant_language_work();
  Loader loader;
  loader.hold = true;
  auto r = runner(loader);
  ASSERT_TRUE(r->start(root().string()));
  loader.wait_called();  // the worker sits in the language phase and still uses the runner
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loader.release();
  });
  r.reset();
  {
    // The runner went only once the worker had left the loader and finished its run.
    std::lock_guard lock(loader.mu);
    EXPECT_FALSE(loader.hold);
  }
  releaser.join();
}

TEST_F(Pipeline, StopDuringScanRebuildsProposalsAndEndsStopped) {
  plant_language_work();
  for (int i = 0; i < 2000; ++i)
    tonwart::testing::write_text(root() / (std::to_string(i) + ".mp3"), "not audio");
  Loader loader;
  auto r = runner(loader);
  Internal::stop_flag(*r).set();  // cleared by start: the run must begin normally
  ASSERT_TRUE(r->start(root().string()));
  while (r->status().done == 0 && r->status().running) std::this_thread::yield();
  r->stop();
  r->wait();
  auto s = r->status();
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_EQ(loader.calls, 0);
  EXPECT_TRUE(proposals_rebuilt());
  EXPECT_LT(db().scalar("SELECT count(*) FROM files WHERE path LIKE '%music%'").as_int(), 2000);
}

TEST_F(Pipeline, CountsKeepPaceWithTheProgressBetweenCommits) {
  for (int i = 0; i < 600; ++i)
    tonwart::testing::write_text(root() / (std::to_string(i) + ".mp3"), "not audio");
  Loader loader;
  auto r = runner(loader);
  // Every reading of this clock is a second later, so every progress report takes the counts.
  std::atomic<long long> seconds{0};
  Internal::set_clock(*r, [&seconds] { return static_cast<double>(++seconds); });
  ASSERT_TRUE(r->start(root().string()));
  int samples = 0, between_commits = 0;
  for (auto s = r->status(); s.running; s = r->status()) {
    if (s.phase != "scan" || !s.counts) continue;
    ++samples;
    // The scan commits after files 1, 51, 101 ...; each of these files is a row with an error.
    if ((s.done - 1) % 50 != 0) ++between_commits;
    EXPECT_EQ(s.counts->files, s.done);
    EXPECT_EQ(s.counts->errors, s.done);
  }
  r->wait();
  EXPECT_GT(samples, 0);
  EXPECT_GT(between_commits, 0);
  EXPECT_FALSE(r->status().counts);  // the committed counts hold again once the run is over
}

TEST_F(Pipeline, ModelLoaderFailureEndsInErrorWithoutRebuild) {
  plant_language_work();
  Loader loader;
  loader.fail = true;
  auto r = runner(loader);
  ASSERT_TRUE(r->start(root().string()));
  r->wait();
  auto s = r->status();
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, "Modell nicht ladbar");
  EXPECT_EQ(s.error_kind, "other");
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.finished_at);
  EXPECT_FALSE(proposals_rebuilt());
}

// The kind of a failure decides the page's advice; the end of every run is kept for the next launch.
TEST_F(Pipeline, FailuresAreSortedIntoKindsAndTheEndIsKept) {
  struct Case {
    std::function<void()> failure;
    std::string kind;
  };
  const Case cases[] = {
      {[] { throw language::ModelUnavailable("Modell-Download fehlgeschlagen: x"); }, "speech_model"},
      {[] { throw lookup::AcoustidRejected("http://127.0.0.1:9/v2/lookup", 400); }, "acoustid_key"},
      {[] { throw tonwart::Error("Datenbank gesperrt"); }, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    plant_language_work();
    Runner r(db_path(), [&c]() -> std::shared_ptr<language::Model> {
      c.failure();
      return nullptr;
    });
    ASSERT_TRUE(r.start(root().string()));
    r.wait();
    auto s = r.status();
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(s.error_kind, c.kind);
    EXPECT_FALSE(s.download);
    auto conn = db();
    auto kept = settings::last_run(conn);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["phase"], "error");
    EXPECT_EQ((*kept)["error_kind"], c.kind);
    EXPECT_DOUBLE_EQ((*kept)["finished_at"].get<double>(), *s.finished_at);
    conn.execute("DELETE FROM files");
    conn.commit();
  }
}

// The web services stay out of reach: every exchange fails at once, pauses take no time.
struct Unreachable : lookup::Transport {
  lookup::HttpResponse send(const lookup::HttpRequest&) override {
    throw lookup::TransportError("Verbindung abgelehnt");
  }
};
struct NoWait : lookup::Clock {
  double t = 0;
  double now() override { return t; }
  void sleep(double s) override { t += s; }
};

TEST_F(Pipeline, NetworkFailureEndsInErrorButStillRebuildsProposals) {
  {
    auto conn = db();
    for (int i = 1; i <= 6; ++i)
      conn.execute(
          "INSERT INTO files(id, path, artist, title, duration, fp_done) VALUES(?, ?, 'A', 'T', 100, -1)",
          {i, "/elsewhere/" + std::to_string(i) + ".mp3"});
    conn.execute("INSERT INTO proposals(file_id, field, new, confidence) VALUES(1, 'genre', 'Rock', 'red')");
    conn.commit();
  }
  Loader loader;
  Runner r(db_path(), loader.fn(), [](const std::optional<std::string>& key, db::Connection& conn) {
    return std::make_unique<lookup::Client>(key, conn, std::make_shared<Unreachable>(), 1.1, 0.34,
                                            std::make_shared<NoWait>());
  });
  ASSERT_TRUE(r.start(root().string()));
  r.wait();
  auto s = r.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "error");
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("network: ")) << *s.error;
  EXPECT_EQ(s.error_kind, "network");
  EXPECT_EQ(loader.calls, 0);
  EXPECT_TRUE(proposals_rebuilt());
}

// A service that never answers: each exchange waits until the run's stop ends it, as the real
// transport's does (or gives up after ten seconds, when the stop never reaches it).
struct Hanging : lookup::Transport {
  std::atomic<int> calls{0};
  lookup::HttpResponse send(const lookup::HttpRequest& request) override {
    ++calls;
    for (int i = 0; i < 1000 && !(request.stop && request.stop->is_set()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (request.stop && request.stop->is_set()) throw tonwart::Stopped("angehalten");
    throw lookup::TransportError("keine Antwort");
  }
};

TEST_F(Pipeline, AStopDuringALookupEndsTheRunStoppedNotFailed) {
  {
    auto conn = db();
    conn.execute(
        "INSERT INTO files(id, path, artist, title, duration, fp_done) VALUES(1, '/elsewhere/1.mp3', 'A', "
        "'T', 100, -1)");
    conn.execute("INSERT INTO proposals(file_id, field, new, confidence) VALUES(1, 'genre', 'Rock', 'red')");
    conn.commit();
  }
  auto transport = std::make_shared<Hanging>();
  Loader loader;
  Runner r(db_path(), loader.fn(), [transport](const std::optional<std::string>& key, db::Connection& conn) {
    return std::make_unique<lookup::Client>(key, conn, transport, 1.1, 0.34);
  });
  ASSERT_TRUE(r.start(root().string()));
  while (transport->calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.stop();
  r.wait(std::chrono::seconds(5));
  auto s = r.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.error_kind);
  EXPECT_EQ(transport->calls.load(), 1);  // no further attempt
  EXPECT_TRUE(proposals_rebuilt());
  EXPECT_EQ(db().scalar("SELECT lookup_done FROM files WHERE id = 1").as_int(), 0);
  r.wait();
}

TEST_F(Pipeline, ADatabaseThatCannotBeOpenedEndsTheRunInError) {
  tonwart::testing::write_text(tmp.path() / "plain", "a file, not a folder");
  Loader loader;
  Runner r(tmp.path() / "plain" / "lib.db", loader.fn(), {});
  ASSERT_TRUE(r.start(root().string()));
  r.wait();
  auto s = r.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "error");
  EXPECT_TRUE(s.error && !s.error->empty());
  EXPECT_TRUE(s.finished_at);
}

TEST_F(Pipeline, TwoSimultaneousStartsStartOneRun) {
  plant_language_work();  // each run then waits for the model until released
  for (int round = 0; round < 20; ++round) {
    Loader loader;
    loader.hold = true;
    auto r = runner(loader);
    std::atomic<int> started{0};
    std::thread a([&] { started += r->start(root().string()); });
    std::thread b([&] { started += r->start(root().string()); });
    a.join();
    b.join();
    EXPECT_EQ(started.load(), 1);
    loader.release();
    r->wait();
  }
}

// ---- the language work beside the lookup ---------------------------------------------------------

// Services in-process: every fingerprint matches one recording with genres and a date but no
// language, so every file goes to the language work. Each AcoustID exchange is paced by the client
// (real waits), so the lookup takes a while, as it does against the real services.
struct NoLanguageServices : lookup::Transport {
  lookup::HttpResponse send(const lookup::HttpRequest& request) override {
    static const std::string recording = "7d0f4c3e-2b1a-4c5d-9e8f-0a1b2c3d4e5f";
    if (request.url.find("/v2/lookup") != std::string::npos)
      return {200, R"({"status":"ok","results":[{"id":"ac-1","score":0.95,"recordings":[{"id":")" +
                       recording + R"("}]}]})"};
    if (request.url.find("/recording/" + recording) != std::string::npos)
      return {
          200,
          R"({"id":")" + recording +
              R"(","title":"Song","first-release-date":"1999-05-01","genres":[{"name":"rock","count":7}],)"
              R"("artist-credit":[],"relations":[],"releases":[]})"};
    return {200, R"({"recordings":[],"genres":[]})"};
  }
};

// Every row and every proposal, as text.
std::vector<std::string> outcome(db::Connection& conn) {
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT * FROM files ORDER BY id", "SELECT * FROM proposals ORDER BY file_id, field",
        "SELECT * FROM dup_members ORDER BY file_id"}) {
    for (const auto& row : conn.query(sql)) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const db::Value& v = row[i];
        if (v.is_null())
          line += "NULL";
        else if (v.is_int())
          line += std::to_string(v.as_int());
        else if (v.is_real())
          line += std::to_string(v.as_real());
        else if (v.is_text())
          line += v.as_text();
        else
          line += std::string(v.as_blob().begin(), v.as_blob().end());
        line += '|';
      }
      out.push_back(line);
    }
  }
  return out;
}

// With the test models, spoken files and tones: the run whose language work goes on beside the
// lookup leaves every row and proposal exactly as the phases one after the other do.
TEST_F(Pipeline, LanguageBesideTheLookupLeavesWhatThePhasesInTurnLeave) {
  const fs::path models = fs::path(TONWART_SOURCE_DIR) / ".." / "shared" / "models";
  if (!fs::exists(models / "for-tests-ggml-tiny.bin") ||
      !fs::exists(models / "for-tests-silero-v6.2.0-ggml.bin"))
    GTEST_SKIP() << "the test model files are missing: " << models.string();
  tonwart::testing::EnvVar data("XDG_DATA_HOME", (tmp.path() / "data").string());
  fs::create_directories(language::model_dir());
  fs::copy_file(models / "for-tests-silero-v6.2.0-ggml.bin", language::model_dir() / language::VAD_FILE);

  // Two voices and two tones, long enough to fingerprint.
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  auto tool = [](const std::vector<std::string>& argv) {
    auto r = platform::run_process(argv, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_status, 0) << argv[0] << ": " << r.err;
  };
  const std::pair<const char*, const char*> voices[] = {
      {"en", "The quick brown fox jumps over the lazy dog, and then it runs into the quiet forest."},
      {"de", "Der schnelle braune Fuchs springt über den faulen Hund und läuft dann in den Wald."}};
  for (const auto& [voice, text] : voices) {
    const std::string spoken = (work / (std::string(voice) + ".wav")).string();
    tool({"espeak-ng", "-v", voice, "-w", spoken, text});
    tool({"ffmpeg", "-v", "error", "-y", "-stream_loop", "3", "-i", spoken, "-ar", "44100",
          (root() / (std::string("spoken-") + voice + ".mp3")).string()});
  }
  for (int f : {330, 550})
    tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=" + std::to_string(f) + ":d=20",
          (root() / ("tone-" + std::to_string(f) + ".flac")).string()});

  const language::ModelLoader tiny = [&] {
    return language::load_model_file(models / "for-tests-ggml-tiny.bin", language::thread_count());
  };
  auto client = [](db::Connection& conn) {
    return std::make_unique<lookup::Client>("key", conn, std::make_shared<NoLanguageServices>(), 1.1, 0.8);
  };
  auto fresh = [&] {
    fs::remove(db_path());
    fs::remove(db_path().string() + "-wal");
    fs::remove(db_path().string() + "-shm");
    auto conn = db();
    db::set_setting(conn, "acoustid_key", "key");
    conn.commit();
    return conn;
  };

  // The phases in turn, as one after the other.
  std::vector<std::string> in_turn;
  {
    auto conn = fresh();
    scanner::scan(conn, root().string());
    fingerprint::run(conn);
    duplicates::find_groups(conn);
    lookup::run(conn, *client(conn));
    language::run(conn, tiny);
    proposals::build(conn, settings::comment_lang(conn));
    conn.commit();
    in_turn = outcome(conn);
  }
  ASSERT_EQ(db().scalar("SELECT count(*) FROM files WHERE lang_done = 1").as_int(), 4);

  fresh();
  Runner r(db_path(), tiny,
           [&](const std::optional<std::string>&, db::Connection& conn) { return client(conn); });
  ASSERT_TRUE(r.start(root().string()));
  r.wait();
  EXPECT_EQ(r.status().phase, "done");
  auto conn = db();
  EXPECT_EQ(outcome(conn), in_turn);
}

}  // namespace
