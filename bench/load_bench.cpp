// Load benchmark against the real program: wrk keeps two connections busy on /api/status and
// /api/proposals for 30 s while the program scans 20,000 new files again and again. Prints the
// answers' latency (median, p99, maximum), every failed request, and how much slower the scans ran
// than the same scans without the load.
//
// To keep a first scan running the whole time, the tree of 20,000 files is renamed before each scan,
// so that every scan meets 20,000 paths it has never seen. A run is stopped when its scan phase has
// ended; only the scan phase is timed. Each of the two measurements starts with a new database.
#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.h"
#include "support/process.h"

using namespace tonwart::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 20'000;
constexpr auto SPAN = std::chrono::seconds(30);

// wrk's own report, in milliseconds, from the script's done() below.
constexpr const char* kScript = R"(
local i = 0
request = function()
  i = i + 1
  local path = (i % 2 == 0) and "/api/status" or "/api/proposals"
  return wrk.format("GET", path, { ["x-token"] = os.getenv("TONWART_TOKEN") })
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests %d, not 2xx %d, socket errors %d (connect %d, read %d, write %d, timeout %d)\n",
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout, e.connect, e.read, e.write, e.timeout))
  io.write(string.format("latency ms: median %.2f, p99 %.2f, max %.2f\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
)";

struct Scans {
  int files = 0;
  double seconds = 0;
  int runs = 0;
  double per_second() const { return seconds > 0 ? files / seconds : 0; }
};

// First scans of the tree at `tree`, renamed before each, for `span`; `tree` follows the renames.
Scans scan_for(Program& p, fs::path& tree, std::chrono::seconds span) {
  httplib::Client client("127.0.0.1", p.port());
  client.set_keep_alive(true);
  const httplib::Headers auth = {{"x-token", p.token()}};
  Scans out;
  static int turn = 0;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    const fs::path root = tree.parent_path() / ("music-" + std::to_string(++turn));
    fs::rename(tree, root);
    tree = root;
    const auto t0 = Clock::now();
    auto started =
        client.Post("/api/scan", auth, nlohmann::json{{"root", root.string()}}.dump(), "application/json");
    if (!started || started->status != 200) {
      std::fprintf(stderr, "scan refused: %s\n", started ? started->body.c_str() : "no answer");
      break;
    }
    // Until the worker takes the run up, the status still shows the previous run's end.
    for (bool seen = false;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(seen ? 50 : 2));
      auto r = client.Get("/api/status", auth);
      if (!r || r->status != 200) continue;
      auto job = nlohmann::json::parse(r->body)["job"];
      if (job["phase"] == "scan") seen = true;
      if (seen && job["phase"] != "scan") break;
    }
    out.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    out.files += FILES;
    ++out.runs;
    client.Post("/api/stop", auth, "{}", "application/json");
    for (;;) {
      auto r = client.Get("/api/status", auth);
      if (r && r->status == 200 && nlohmann::json::parse(r->body)["job"]["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return out;
}

std::unique_ptr<Program> start(const fs::path& home, const fs::path& binary) {
  auto p = std::make_unique<Program>(Program::Options{.home = home,
                                                      .args = {"--no-browser"},
                                                      .env = {},
                                                      .binary = binary,
                                                      .port = std::nullopt,
                                                      .token = "bench-token-0123456789abcdefghijk",
                                                      .fake_bin = {}});
  if (p->start_line().empty()) return nullptr;
  http(p->port(), "POST", "/api/settings", {{"x-token", p->token()}, {"Content-Type", "application/json"}},
       R"({"use_whisper":"0"})");
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path binary = argc > 1 ? fs::path(argv[1]) : fs::path(TONWART_BIN);
  TempDir home;
  auto made =
      tonwart::platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=0.5",
                                      "-b:a", "32k", (home.path() / "s.mp3").string()});
  if (made.exit_status != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.c_str());
    return 1;
  }
  fs::path tree = home.path() / "music";
  for (int i = 0; i < FILES; ++i) {
    const fs::path folder = tree / ("A" + std::to_string(i / 200));
    if (i % 200 == 0) fs::create_directories(folder);
    fs::copy_file(home.path() / "s.mp3", folder / (std::to_string(i) + ".mp3"));
  }
  const fs::path script = home.path() / "load.lua";
  write_text(script, kScript);

  Scans quiet;
  {
    auto p = start(home.path() / "quiet", binary);
    if (!p) return 1;
    quiet = scan_for(*p, tree, SPAN);
  }

  // The same scans with wrk on the two endpoints; wrk reads the token from its environment.
  auto p = start(home.path() / "loaded", binary);
  if (!p) return 1;
  ::setenv("TONWART_TOKEN", p->token().c_str(), 1);
  std::string wrk_report;
  std::thread load([&] {
    auto r =
        tonwart::platform::run_process({"wrk", "-t2", "-c2", "-d30s", "--timeout", "5s", "-s",
                                        script.string(), "http://127.0.0.1:" + std::to_string(p->port())},
                                       std::chrono::seconds(90));
    wrk_report = r.started ? r.out + r.err : "wrk could not be started (install wrk)\n";
  });
  const Scans loaded = scan_for(*p, tree, SPAN);
  load.join();

  std::printf(
      "wrk, 2 connections for 30 s on /api/status and /api/proposals while scans of 20,000 new files "
      "run:\n%s",
      wrk_report.c_str());
  std::printf(
      "scan without load: %d scans, %.0f files/s; with load: %d scans, %.0f files/s; the load costs the "
      "scan %.1f %% of its speed\n",
      quiet.runs, quiet.per_second(), loaded.runs, loaded.per_second(),
      100.0 * (1.0 - loaded.per_second() / quiet.per_second()));
  return 0;
}
