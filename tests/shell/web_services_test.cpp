// The real program against misbehaving web services and a misbehaving model mirror, through its
// API: an answer nested far too deep neither ends the process nor the run and is not asked for
// again, and a stop ends a lookup that waits on a service that never answers, or a model download
// that trickles in, at once; a program without its media module ends the language phase with the
// reason instead of fetching a model it could not run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "library/db.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/services.h"

using namespace tonwart;
using namespace tonwart::testing;
using json = nlohmann::json;
using Fault = Services::Fault;

namespace {

class WebServices : public ::testing::Test {
 protected:
  // Starts the program (`binary`) against `services` with the given settings, over a folder with one
  // song.
  void start(const Services& services, const std::string& settings, const fs::path& binary = TONWART_BIN) {
    Program::Options options;
    options.home = home.path();
    options.env = services.env();
    options.binary = binary;
    program = std::make_unique<Program>(options);
    ASSERT_NE(program->start_line(), "") << program->output();
    ASSERT_EQ(call("POST", "/api/settings", settings).status, 200);
    if (!fs::exists(music() / "Anna - Lied.mp3")) {
      fs::create_directories(music());
      auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=10",
                                      (music() / "Anna - Lied.mp3").string()},
                                     std::chrono::seconds(60));
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
  }
  fs::path music() const { return home.path() / "music"; }
  Response call(const std::string& method, const std::string& target, const std::string& body = "{}") {
    std::map<std::string, std::string> headers{{"x-token", program->token()}};
    if (method == "POST") headers["Content-Type"] = "application/json";
    return http(program->port(), method, target, headers,
                method == "POST" ? std::optional<std::string>(body) : std::nullopt);
  }
  json job() { return json::parse(call("GET", "/api/status").body)["job"]; }
  // Polls the job until `reached` holds (at most `seconds`); the last state seen.
  json poll(const std::function<bool(const json&)>& reached, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json state = job();
    while (!reached(state) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state = job();
    }
    return state;
  }
  json run_to_end() {
    EXPECT_EQ(call("POST", "/api/scan", json{{"root", music().string()}}.dump()).status, 200);
    return poll([](const json& j) { return j["running"] == false; }, 120);
  }

  TempDir home;
  std::unique_ptr<Program> program;
};

TEST_F(WebServices, AnAnswerNestedTooDeepIsNoMatchAndNotAskedForAgain) {
  Services services(Fault::DeepRecording);
  start(services, R"({"acoustid_key":"test-key","use_whisper":"0"})");
  json end = run_to_end();
  EXPECT_EQ(end["phase"], "done") << end.dump();
  ASSERT_EQ(services.recording_requests.load(), 1) << "the song was not matched by its fingerprint";
  EXPECT_TRUE(program->running());
  {
    auto conn = db::connect(program->support() / "tonwart.db");
    auto row = conn.query_one("SELECT mbid, lookup_done FROM files");
    ASSERT_TRUE(row);
    EXPECT_TRUE((*row)[0].is_null());
    EXPECT_EQ((*row)[1].as_int(), 1);
  }
  end = run_to_end();
  EXPECT_EQ(end["phase"], "done") << end.dump();
  EXPECT_EQ(services.recording_requests.load(), 1);
}

TEST_F(WebServices, AStopEndsANetworkWaitAtOnce) {
  struct Case {
    std::string name;
    Fault fault;
    std::string settings;
    std::function<bool(const json&)> waiting;  // the run now waits on the network
  };
  const Case cases[] = {
      {"a lookup that gets no answer", Fault::Hang, R"({"acoustid_key":"test-key","use_whisper":"0"})",
       [](const json& j) { return j["phase"] == "lookup"; }},
      // Without a key the search finds nothing, so the song is left to the language phase, which
      // first fetches the speech model.
      {"a model download trickling in", Fault::None, R"({"acoustid_key":"","use_whisper":"1"})",
       [](const json& j) { return j["phase"] == "language" && !j["download"].is_null(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services services(c.fault);
    start(services, c.settings);
    ASSERT_EQ(call("POST", "/api/scan", json{{"root", music().string()}}.dump()).status, 200);
    json state = poll(c.waiting, 60);
    ASSERT_TRUE(c.waiting(state)) << state.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the wait

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(call("POST", "/api/stop").status, 200);
    state = poll([](const json& j) { return j["running"] == false; }, 30);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(state["phase"], "stopped") << state.dump();
    EXPECT_TRUE(state["error"].is_null()) << state.dump();
    // Nothing half-fetched is left in the models folder.
    std::vector<std::string> models;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(program->support() / "models", ec))
      models.push_back(e.path().filename().string());
    EXPECT_TRUE(models.empty()) << models.front();
    program.reset();
  }
}

TEST_F(WebServices, WithoutTheMediaModuleTheLanguagePhaseEndsWithItsReason) {
  // A copy of the program alone in a folder: no media module beside it, none in ../lib/tonwart.
  TempDir alone;
  const fs::path binary = alone.path() / "tonwart";
  fs::copy_file(TONWART_BIN, binary);
  Services services;
  // Without a key the song is left to the language phase.
  start(services, R"({"acoustid_key":"","use_whisper":"1"})", binary);
  const json end = run_to_end();
  EXPECT_EQ(end["phase"], "error") << end.dump();
  EXPECT_EQ(end["error_kind"], "other") << end.dump();
  const std::string error = end["error"].is_string() ? end["error"].get<std::string>() : "";
  EXPECT_NE(error.find("Audio- und Sprachmodul fehlt: libtonwart-media.so"), std::string::npos) << error;
  EXPECT_TRUE(program->running());
  // The scan before it read the song, and no model was fetched for an engine that is not there.
  auto conn = db::connect(program->support() / "tonwart.db");
  EXPECT_EQ((*conn.query_one("SELECT count(*) FROM files WHERE error IS NULL"))[0].as_int(), 1);
  EXPECT_TRUE(fs::is_empty(program->support() / "models"));
}

}  // namespace
