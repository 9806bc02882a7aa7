// Start-up and status benchmark against the real program:
//  - time from launch to the start line (median of 30 launches: one launch takes some 30 ms, and
//    on a shared machine single launches vary by several),
//  - /api/status latency while a run scans 20,000 files (target p99 under 10 ms),
//  - /api/status latency, median and p99 over 2,000 sequential requests on one kept-alive
//    connection (as the page polls), on an empty database and on one with 100,000 file rows,
//  - /api/status latency, median and p99 over 300 requests each on a new connection, while 40 idle
//    connections (kept alive after a request, or silent from the start; reopened when the program
//    closes them) and 8 connections trickling a request head (a line every 2 s) are held open,
//  - resident memory of the idle program.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "library/db.h"
#include "memory.h"
#include "platform/platform.h"
#include "support/process.h"

using namespace tonwart::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long rss_kb(pid_t pid) {
  return tonwart::bench::status_kb("VmRSS:", std::to_string(pid));
}

Program::Options options(const fs::path& home, const fs::path& binary) {
  return Program::Options{.home = home,
                          .args = {"--no-browser"},
                          .env = {},
                          .binary = binary,
                          .port = std::nullopt,
                          .token = "bench-token-0123456789abcdefghijk",
                          .fake_bin = {}};
}

// A library after a full run: nearly everything fingerprinted and looked up, most files matched,
// a few unreadable, duplicate groups and pending proposals of every colour.
void fill(const fs::path& db_path, int files) {
  auto c = tonwart::db::connect(db_path);
  std::mt19937 rng(7);
  tonwart::db::Blob fp(2048);
  for (auto& b : fp) b = static_cast<std::uint8_t>(rng());
  const char* colours[] = {"green", "yellow", "red"};
  for (int i = 1; i <= files; ++i) {
    bool error = i % 100 == 0;
    c.execute(
        "INSERT INTO files(id, path, size, mtime, duration, bitrate, fmt, hash, artist, title, album, error, "
        "seen, "
        "fp_raw, fp_done, mbid, lookup_done) VALUES(?, ?, ?, ?, 215.5, 320000, 'mp3', ?, ?, ?, ?, ?, 1, ?, "
        "?, ?, ?)",
        {i, "/Musik/Artist " + std::to_string(i % 500) + "/Album/" + std::to_string(i) + ".mp3",
         5'000'000 + i, 1.7e9 + i, std::to_string(rng()), "Artist " + std::to_string(i % 500),
         "Title " + std::to_string(i), "Album", error ? tonwart::db::Value("kaputt") : tonwart::db::Value(),
         error ? tonwart::db::Value() : fp, error ? 0 : (i % 97 == 0 ? -1 : 1),
         i % 10 < 7 ? tonwart::db::Value("mbid-" + std::to_string(i)) : tonwart::db::Value(), error ? 0 : 1});
    if (!error && i % 10 < 6) {
      c.execute(
          "INSERT INTO proposals(file_id, field, new, source, confidence, status) VALUES(?, 'genre', 'Rock', "
          "'mb', ?, ?)",
          {i, colours[i % 3], i % 20 == 0 ? "applied" : "pending"});
    }
    if (i % 20 == 0) {
      c.execute("INSERT INTO dup_groups(id, kind) VALUES(?, ?)", {i / 20, i % 60 == 0 ? "similar" : "exact"});
      c.execute("INSERT INTO dup_members VALUES(?, ?, 'keep'), (?, ?, 'dup')", {i / 20, i, i / 20, i - 1});
    }
    if (i % 5000 == 0) c.commit();
  }
  c.commit();
}

void latency(const char* label, const Program& p) {
  httplib::Client client("127.0.0.1", p.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    auto t = Clock::now();
    auto r = client.Get("/api/status", {{"x-token", p.token()}});
    samples.push_back(ms_since(t));
    if (!r || r->status != 200) {
      std::printf("  request failed\n");
      return;
    }
  }
  std::printf("/api/status, %s: median %.2f ms, p99 %.2f ms (target: p99 under 5 ms)\n", label,
              percentile(samples, 0.5), percentile(samples, 0.99));
}

// 40 idle connections and 8 that trickle their head, held by a thread of their own until `done`;
// whatever the program closes is opened again at once, as a hostile client would.
void hold_connections(const Program& p, const std::atomic<bool>& done) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p.port()) + "\r\n";
  const std::string request = "GET /api/status HTTP/1.1\r\n" + host + "x-token: " + p.token() + "\r\n\r\n";
  std::vector<std::unique_ptr<HeldConnection>> idle(40), trickling(8);
  auto open_idle = [&](std::size_t i) {
    idle[i] = std::make_unique<HeldConnection>(p.port());
    if (i % 2 == 0) idle[i]->send(request);
  };
  auto open_trickling = [&](std::size_t i) {
    trickling[i] = std::make_unique<HeldConnection>(p.port());
    trickling[i]->send("GET /api/status HTTP/1.1\r\n" + host);
  };
  for (std::size_t i = 0; i < idle.size(); ++i) open_idle(i);
  for (std::size_t i = 0; i < trickling.size(); ++i) open_trickling(i);
  auto last_line = Clock::now();
  for (int line = 0; !done.load(); ++line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (std::size_t i = 0; i < idle.size(); ++i)
      if (!idle[i]->open()) open_idle(i);
    if (ms_since(last_line) < 2000) continue;
    last_line = Clock::now();
    for (std::size_t i = 0; i < trickling.size(); ++i)
      if (!trickling[i]->send("X-Line-" + std::to_string(line) + ": 1\r\n")) open_trickling(i);
  }
}

void latency_while_held(const Program& p) {
  std::atomic<bool> done{false};
  std::thread holder([&] { hold_connections(p, done); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> samples;
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    httplib::Client client("127.0.0.1", p.port());
    client.set_read_timeout(30, 0);
    auto t = Clock::now();
    auto r = client.Get("/api/status", {{"x-token", p.token()}});
    samples.push_back(ms_since(t));
    if (!r || r->status != 200) ++failed;
  }
  done = true;
  holder.join();
  std::printf(
      "/api/status with 40 idle and 8 trickling connections held, a new connection each: median %.2f ms, "
      "p99 %.2f ms, %d failed (target: under 1 s)\n",
      percentile(samples, 0.5), percentile(samples, 0.99), failed);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path binary = argc > 1 ? argv[1] : TONWART_BIN;

  std::vector<double> starts;
  for (int i = 0; i < 30; ++i) {
    TempDir home;  // a first launch each time
    auto t = Clock::now();
    Program p(options(home.path(), binary));
    if (p.start_line().empty()) return 1;
    starts.push_back(ms_since(t));
  }
  std::printf(
      "start to start line: median %.1f ms over 30 launches (first launch, new database; "
      "target: under 30 ms)\n",
      percentile(starts, 0.5));

  {
    TempDir home;
    Program p(options(home.path(), binary));
    p.start_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("idle resident memory after start: %.1f MB (target: under 15 MB)\n",
                rss_kb(p.pid()) / 1024.0);
    latency("empty database", p);
    latency_while_held(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("idle resident memory after 2,000 requests: %.1f MB\n", rss_kb(p.pid()) / 1024.0);
  }
  {
    TempDir home;
    auto t = Clock::now();
    fill(home.path() / ".local/share/Tonwart/tonwart.db", 100'000);
    std::printf("(filled 100,000 file rows in %.1f s)\n", ms_since(t) / 1000);
    Program p(options(home.path(), binary));
    p.start_line();
    latency("100,000 file rows", p);
    std::printf("idle resident memory with 100,000 rows: %.1f MB\n", rss_kb(p.pid()) / 1024.0);
  }
  {
    // While a run scans 20,000 new files, the page keeps polling: the answers must stay quick.
    TempDir home;
    const fs::path music = home.path() / "music";
    auto made =
        tonwart::platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=0.5",
                                        "-b:a", "32k", (home.path() / "s.mp3").string()});
    if (made.exit_status != 0) return 1;
    for (int i = 0; i < 20'000; ++i) {
      const fs::path folder = music / ("A" + std::to_string(i / 200));
      if (i % 200 == 0) fs::create_directories(folder);
      fs::copy_file(home.path() / "s.mp3", folder / (std::to_string(i) + ".mp3"));
    }
    Program p(options(home.path(), binary));
    p.start_line();
    httplib::Client client("127.0.0.1", p.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers auth = {{"x-token", p.token()}};
    client.Post("/api/settings", auth, R"({"use_whisper":"0"})", "application/json");
    auto t0 = Clock::now();
    client.Post("/api/scan", auth, "{\"root\":\"" + music.string() + "\"}", "application/json");
    std::vector<double> samples;
    int failed = 0;
    for (;;) {
      auto t = Clock::now();
      auto r = client.Get("/api/status", auth);
      samples.push_back(ms_since(t));
      if (!r || r->status != 200) {
        ++failed;
        continue;
      }
      auto job = nlohmann::json::parse(r->body)["job"];
      if (job["phase"] != "scan" && job["phase"] != nullptr) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf(
        "/api/status while a run scans 20,000 files: median %.2f ms, p99 %.2f ms over %zu requests, %d "
        "failed "
        "(target: p99 under 10 ms); the scan took %.1f s\n",
        percentile(samples, 0.5), percentile(samples, 0.99), samples.size(), failed, ms_since(t0) / 1000);
    client.Post("/api/stop", auth, "", "application/json");
  }
  return 0;
}
