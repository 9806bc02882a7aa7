// Lookup phase benchmark: the phase over FILES files (2,000 by default) against a local service on
// 127.0.0.1 that answers at once, through the real libcurl transport and the real clock, with both
// rate-limit intervals divided by SCALE (50 by default: 22 ms for MusicBrainz, 6.8 ms for AcoustID).
// With a service that costs nothing, the rate limits alone should set the pace: the phase should end
// within 5 % of the floor they set, (calls - 1) x interval of the busier service. It also prints how
// many entity lookups (recording, release group, artist) the cache answered without a request.
//
// The library: albums of 10 tracks, two albums per artist; most files match by fingerprint, every
// seventh has no fingerprint and is found by a search, every twentieth is a second copy of the
// file before it (same recording). A third of the recordings carry enough genre votes of their own;
// the others also ask for their album's and their artist's genres.
// Usage: lookup_bench [FILES] [SCALE]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "library/db.h"
#include "lookup/lookup.h"
#include "support/process.h"

using namespace tonwart;
using lookup::Json;
namespace fs = std::filesystem;

namespace {

constexpr int TRACKS_PER_ALBUM = 10;
constexpr int ALBUMS_PER_ARTIST = 2;

// The recording a file stands for: every twentieth file is a copy of the one before.
int recording_of(int file) {
  return file % 20 == 19 ? file - 1 : file;
}
bool has_fingerprint(int file) {
  return file % 7 != 3;
}
bool rich_genres(int rec) {
  return rec % 3 == 0;
}
int album_of(int rec) {
  return rec / TRACKS_PER_ALBUM;
}
int artist_of(int rec) {
  return album_of(rec) / ALBUMS_PER_ARTIST;
}

// MusicBrainz ids are UUIDs (the client asks for nothing else): the kind of entity in the first
// group, its number in the last.
enum Kind { RECORDING = 1, RELEASE_GROUP = 2, ARTIST = 3, RELEASE = 4 };
std::string mbid(Kind kind, int n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(kind), n);
  return id;
}
std::string address_prefix(const std::string& entity, Kind kind) {
  return "/ws/2/" + entity + "/" + mbid(kind, 0).substr(0, 9);
}

Json recording_json(int rec) {
  Json genres = rich_genres(rec) ? Json::parse(R"([{"name": "rock", "count": 3}])")
                                 : Json::parse(R"([{"name": "pop", "count": 1}])");
  return {{"id", mbid(RECORDING, rec)},
          {"title", "Lied " + std::to_string(rec)},
          {"length", 200000},
          {"first-release-date", "19" + std::to_string(70 + rec % 30) + "-01-01"},
          {"genres", genres},
          {"artist-credit",
           {{{"name", "Artist"}, {"artist", {{"id", mbid(ARTIST, artist_of(rec))}, {"name", "Artist"}}}}}},
          {"releases",
           {{{"id", mbid(RELEASE, album_of(rec))},
             {"date", "1990"},
             {"text-representation", {{"language", "deu"}}},
             {"release-group",
              {{"id", mbid(RELEASE_GROUP, album_of(rec))},
               {"primary-type", "Album"},
               {"secondary-types", Json::array()}}}}}},
          {"relations", Json::array()}};
}

struct Counts {
  std::atomic<long> acoustid{0}, search{0}, recording{0}, release_group{0}, artist{0};
  long musicbrainz() const { return search + recording + release_group + artist; }
  long entities() const { return recording + release_group + artist; }
};

void answer(const httplib::Request& req, httplib::Response& res, Counts& n) {
  const std::string& p = req.path;
  auto number = [&] { return std::stoi(p.substr(p.size() - 12)); };
  Json body;
  if (p == "/v2/lookup") {
    ++n.acoustid;
    std::string fp = req.get_param_value("fingerprint");
    int rec = recording_of(std::stoi(fp.substr(3)));
    body = {
        {"status", "ok"},
        {"results", {{{"score", 0.97}, {"recordings", {{{"id", mbid(RECORDING, rec)}, {"sources", 5}}}}}}}};
  } else if (p == "/ws/2/recording/") {
    ++n.search;
    std::string q = req.get_param_value("query");  // recording:"Lied N" AND artist:"Artist"
    int rec = std::stoi(q.substr(std::string("recording:\"Lied ").size()));
    body = {{"count", 1},
            {"recordings", {{{"id", mbid(RECORDING, rec)}, {"score", 100}, {"length", 200000}}}}};
  } else if (p.rfind(address_prefix("recording", RECORDING), 0) == 0) {
    ++n.recording;
    body = recording_json(number());
  } else if (p.rfind(address_prefix("release-group", RELEASE_GROUP), 0) == 0) {
    ++n.release_group;
    body = {{"id", p}, {"genres", {{{"name", "pop"}, {"count", 1}}}}};
  } else if (p.rfind(address_prefix("artist", ARTIST), 0) == 0) {
    ++n.artist;
    body = {{"id", p}, {"genres", {{{"name", "pop"}, {"count", 2}}}}};
  } else {
    res.status = 404;
    return;
  }
  res.set_content(body.dump(), "application/json");
}

// A fresh folder for the database: memory-backed where the system has one, so that the figure shows
// the phase against the rate limits rather than the disk's flush time (which does not shrink with
// the intervals; see disk_commit_ms).
class DbDir {
 public:
  DbDir() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "tonwart-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~DbDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Milliseconds one small commit waits for the disk of the temporary folder.
double disk_commit_ms() {
  testing::TempDir tmp;
  auto conn = db::connect(tmp.path() / "commit.db");
  constexpr int n = 50;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    db::set_setting(conn, "bench", std::to_string(i));
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

// The steady clock, keeping count of how much longer the sleeps lasted than asked: each limiter wait
// adds that to the spacing of the calls, a cost of the machine's scheduler rather than of the phase.
class MeasuringClock : public lookup::Clock {
 public:
  double now() override { return steady_->now(); }
  void sleep(double seconds) override {
    double t0 = steady_->now();
    steady_->sleep(seconds);
    overslept += steady_->now() - t0 - seconds;
    ++sleeps;
  }
  double overslept = 0;
  long sleeps = 0;

 private:
  std::shared_ptr<lookup::Clock> steady_ = lookup::steady_clock();
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double scale = argc > 2 ? std::atof(argv[2]) : 50.0;
  const double mb_interval = 1.1 / scale, ac_interval = 0.34 / scale;

  Counts counts;
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get(".*", [&](const httplib::Request& q, httplib::Response& r) { answer(q, r, counts); });
  server.Post(".*", [&](const httplib::Request& q, httplib::Response& r) { answer(q, r, counts); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ::setenv(lookup::MB_URL_ENV, (base + "/ws/2").c_str(), 1);
  ::setenv(lookup::ACOUSTID_URL_ENV, (base + "/v2/lookup").c_str(), 1);

  DbDir dir;
  auto conn = db::connect(dir.path() / "bench.db");
  long asked = 0;  // entity lookups the phase makes, each of which a cacheless client would send
  for (int i = 0; i < files; ++i) {
    int rec = recording_of(i);
    std::optional<std::string> fp;
    if (has_fingerprint(i)) fp = "FP-" + std::to_string(i);
    conn.execute(
        "INSERT INTO files (path, duration, artist, title, fp_str) VALUES (?, ?, ?, ?, ?)",
        {"/music/" + std::to_string(i) + ".mp3", 201.0, "Artist", "Lied " + std::to_string(rec), fp});
    asked += rich_genres(rec) ? 1 : 3;
  }
  conn.commit();

  auto clock = std::make_shared<MeasuringClock>();
  lookup::Client client("BENCHKEY", conn, nullptr, mb_interval, ac_interval, clock);
  auto t0 = std::chrono::steady_clock::now();
  lookup::run(conn, client);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  server.stop();
  listener.join();

  const long mb = counts.musicbrainz(), ac = counts.acoustid;
  const bool mb_busier = (mb - 1) * mb_interval >= (ac - 1) * ac_interval;
  const double floor = mb_busier ? (mb - 1) * mb_interval : (ac - 1) * ac_interval;
  const double ratio = seconds / floor;
  const auto stored =
      conn.scalar("SELECT count(*) FROM files WHERE lookup_done = 1 AND mbid IS NOT NULL").as_int();
  std::printf(
      "lookup phase: %d files (%lld matched), intervals 1.1 s and 0.34 s divided by %g, database in %s\n",
      files, static_cast<long long>(stored), scale, dir.path().parent_path().c_str());
  std::printf(
      "  requests: %ld MusicBrainz (%ld searches, %ld recordings, %ld release groups, %ld artists), "
      "%ld AcoustID\n",
      mb, counts.search.load(), counts.recording.load(), counts.release_group.load(), counts.artist.load(),
      ac);
  std::printf(
      "  phase %.2f s, rate-limit floor %.2f s (%ld %s calls, %.4f s apart): %.3f x the floor, %s 5 %%\n",
      seconds, floor, mb_busier ? mb : ac, mb_busier ? "MusicBrainz" : "AcoustID",
      mb_busier ? mb_interval : ac_interval, ratio, ratio <= 1.05 ? "within" : "NOT within");
  std::printf("  cache: %ld entity lookups asked, %ld requests sent, %ld saved (%.0f %%)\n", asked,
              counts.entities(), asked - counts.entities(), 100.0 * (asked - counts.entities()) / asked);
  const double rest = seconds - floor - clock->overslept;
  std::printf(
      "  beyond the floor: %.2f s of sleeps lasting longer than asked (%ld sleeps, %.2f ms each on average; "
      "the scheduler's), %.2f s the phase's own (%.1f %% of the floor)\n",
      clock->overslept, clock->sleeps, clock->sleeps ? clock->overslept / clock->sleeps * 1000 : 0.0, rest,
      100 * rest / floor);
  const double commit_ms = disk_commit_ms();
  std::printf(
      "  on a disk: a commit waits %.1f ms on %s; a file makes up to 4 (its row, recording, release group,"
      " artist), %.1f %% of the real 1.1 s interval, so there the disk hides in the rate-limit gaps\n",
      commit_ms, fs::temp_directory_path().c_str(), 100.0 * 4 * commit_ms / 1100);
  std::printf("  at the real intervals the same library takes at least %.0f min\n", floor * scale / 60);
  return 0;
}
