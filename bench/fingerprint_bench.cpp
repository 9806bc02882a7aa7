// Fingerprint benchmark:
//  - similarity per pair of 120-second fingerprints (target under 20 µs), random pairs and near-copies,
//  - compress per 120-second fingerprint (random items, and the items of real audio),
//  - the fingerprint phase's own cost per file over a bare run of the tool on the same file
//    (target under 5 %): the phase over N real files against the tool started directly with its
//    output thrown away, k runs at a time on both sides (k logical processors, as xargs -P k),
//    rounds interleaved so both see the same machine load.
//    The files are links to 6 distinct songs, so the phase's commits (after the 1st, 21st, 41st …
//    file and at the end) weigh on each file as in a real library.
// Usage: fingerprint_bench [FILES] [ROUNDS]   (defaults: 41 files, 4 rounds)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "duplicates/fingerprint.h"
#include "library/db.h"
#include "platform/platform.h"
#include "support/process.h"
#include "tools.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tonwart;
using bench::cpu_seconds;
using Clock = std::chrono::steady_clock;
using fingerprint::Raw;

namespace {

// Items of a 120-second fingerprint (about 7.8 items a second).
constexpr std::size_t ITEMS_120S = 941;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

Raw random_raw(std::mt19937& gen, std::size_t n) {
  Raw raw(n);
  for (auto& v : raw) v = static_cast<std::uint32_t>(gen());
  return raw;
}

// A copy a few items shifted with a few bits flipped per item: the shape of a re-encoded file.
Raw near_copy(std::mt19937& gen, const Raw& raw) {
  Raw copy(raw.begin() + 3, raw.end());
  for (auto& v : copy) v ^= (1u << (gen() % 32)) | (1u << (gen() % 32));
  return copy;
}

// Runs the tool the plainest way: no capture, output to /dev/null, wait for the end.

// Starts the tool the plainest way: no capture, output to /dev/null. Returns its pid, or -1.
pid_t start_bare_tool(const std::string& tool, const fs::path& file) {
  std::vector<std::string> argv{tool, "-raw", "-json", "-length", "120", file.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The tool over every file with up to k runs at once, as `xargs -P k` would start them.
bool bare_tool_runs(const std::string& tool, const std::vector<fs::path>& files, std::size_t k) {
  std::size_t running = 0;
  auto wait_one = [&running] {
    int status = 0;
    while (waitpid(-1, &status, 0) < 0) {
    }
    --running;
  };
  for (const auto& file : files) {
    if (running == k) wait_one();
    if (start_bare_tool(tool, file) < 0) return false;
    ++running;
  }
  while (running > 0) wait_one();
  return true;
}

void bench_similarity() {
  std::mt19937 gen(1);
  constexpr int FPS = 400;
  std::vector<Raw> fps;
  for (int i = 0; i < FPS; ++i) fps.push_back(random_raw(gen, ITEMS_120S + gen() % 20));
  std::vector<Raw> copies;
  for (const auto& fp : fps) copies.push_back(near_copy(gen, fp));

  double sink = 0;
  long pairs = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < FPS; ++i)
    for (int j = 0; j < FPS; j += 2, ++pairs) sink += fingerprint::similarity(fps[i], fps[j]);
  const double random_us = seconds_since(t0) / static_cast<double>(pairs) * 1e6;

  long near_pairs = 0;
  int above = 0;
  t0 = Clock::now();
  for (int rep = 0; rep < 100; ++rep)
    for (int i = 0; i < FPS; ++i, ++near_pairs) {
      const double s = fingerprint::similarity(fps[i], copies[i]);
      sink += s;
      above += rep == 0 && s >= fingerprint::THRESHOLD;
    }
  const double near_us = seconds_since(t0) / static_cast<double>(near_pairs) * 1e6;

  std::printf("similarity of two 120-second fingerprints (%zu items, 25 offsets), target < 20 us per pair:\n",
              ITEMS_120S);
  std::printf("  unrelated pairs : %7.2f us per pair (%ld pairs)\n", random_us, pairs);
  std::printf("  near-copies     : %7.2f us per pair (%ld pairs; %d of %d at or above THRESHOLD)\n", near_us,
              near_pairs, above, FPS);
  if (sink < 0) std::printf("%f\n", sink);
}

void bench_compress(const std::vector<Raw>& real) {
  std::mt19937 gen(2);
  std::vector<Raw> fps;
  for (int i = 0; i < 200; ++i) fps.push_back(random_raw(gen, ITEMS_120S));
  auto per_fp = [](const std::vector<Raw>& list, int reps) {
    std::size_t sink = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r)
      for (const auto& fp : list) sink += fingerprint::compress(fp).size();
    const double us = seconds_since(t0) / static_cast<double>(reps * list.size()) * 1e6;
    return std::pair{us, sink / (reps * list.size())};
  };
  auto [random_us, random_len] = per_fp(fps, 10);
  std::printf("compress of one 120-second fingerprint:\n");
  std::printf("  random items (16 changed bits per item): %7.2f us (%zu characters)\n", random_us,
              random_len);
  if (!real.empty()) {
    auto [real_us, real_len] = per_fp(real, 2000 / static_cast<int>(real.size()) + 1);
    std::printf("  items of real audio                    : %7.2f us (%zu characters)\n", real_us, real_len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 41;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
  std::printf("Fingerprint benchmark\n\n");
  bench_similarity();

  // Real files of 130 seconds (the tool reads 120 of them): a stepped melody, different per file.
  tonwart::testing::TempDir tmp;
  std::vector<fs::path> paths;
  const std::string tool = fingerprint::fpcalc_path();
  constexpr int SONGS = 6;
  std::vector<fs::path> songs;
  for (int i = 0; i < SONGS; ++i) {
    const std::string expr = "0.3*sin(2*PI*(" + std::to_string(180 + 37 * i) + "+55*mod(floor(t*4)\\," +
                             std::to_string(5 + i % 4) + "))*t)+0.2*sin(2*PI*(" +
                             std::to_string(330 + 23 * i) + "+40*mod(floor(t*3)\\,5))*t)+0.05*(random(" +
                             std::to_string(i) + ")-0.5)";
    fs::path out = tmp.path() / ("song " + std::to_string(i) + (i % 2 ? ".mp3" : ".flac"));
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "aevalsrc=" + expr + ":s=44100:d=130", "-ac", "2", out.string()});
    if (r.exit_status != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
      return 1;
    }
    songs.push_back(out);
  }
  for (int i = 0; i < files; ++i) {
    fs::path link = tmp.path() / ("file " + std::to_string(i) + songs[i % SONGS].extension().string());
    fs::create_symlink(songs[i % SONGS], link);
    paths.push_back(link);
  }
  std::vector<Raw> real;
  for (const auto& p : songs) real.push_back(fingerprint::compute(p).raw);
  std::printf("\n");
  bench_compress(real);

  // The phase against the bare tool, interleaved round by round.
  auto conn = db::connect(tmp.path() / "bench.db");
  for (const auto& p : paths) conn.execute("INSERT INTO files(path) VALUES(?)", {p.string()});
  conn.commit();
  // Wall time is what the user waits for, but on a shared machine it wobbles by more than the figure
  // itself; the CPU time of this process during the phase (the tool runs in children) is steady.
  // Both sides run the tool on every logical processor at once.
  const std::size_t k = std::max(1U, std::thread::hardware_concurrency());
  double bare_wall = 0, phase_wall = 0, bare_tool_cpu = 0, phase_tool_cpu = 0, phase_own_cpu = 0;
  std::vector<double> ratios;
  auto bare_pass = [&] {
    const auto t0 = Clock::now();
    const double children0 = cpu_seconds(RUSAGE_CHILDREN);
    if (!bare_tool_runs(tool, paths, k)) throw std::runtime_error("cannot start " + tool);
    bare_tool_cpu += cpu_seconds(RUSAGE_CHILDREN) - children0;
    return seconds_since(t0);
  };
  auto phase_pass = [&] {
    conn.execute("UPDATE files SET fp_done = 0, fp_raw = NULL, fp_str = NULL");
    conn.commit();
    const double children0 = cpu_seconds(RUSAGE_CHILDREN);
    const double self0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    fingerprint::run(conn);
    const double wall = seconds_since(t0);
    phase_own_cpu += cpu_seconds(RUSAGE_SELF) - self0;
    phase_tool_cpu += cpu_seconds(RUSAGE_CHILDREN) - children0;
    if (conn.scalar("SELECT count(*) FROM files WHERE fp_done = 1").as_int() != files)
      std::printf("  WARNING: not every file was fingerprinted\n");
    return wall;
  };
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first keeps warm-up and drift from favouring either.
    double bare = 0, phase = 0;
    if (round % 2 == 0) {
      bare = bare_pass();
      phase = phase_pass();
    } else {
      phase = phase_pass();
      bare = bare_pass();
    }
    bare_wall += bare;
    phase_wall += phase;
    ratios.push_back(phase / bare - 1.0);
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(files) * rounds;
  std::printf(
      "\nfingerprint phase over %d files of 130 s (links to %d songs; tool: %s), %d rounds interleaved, "
      "%zu tool runs at once on both sides:\n",
      files, SONGS, tool.c_str(), rounds, k);
  std::printf("  bare tool runs (as xargs -P %zu)    : %7.1f ms per file wall, tool CPU %7.1f ms\n", k,
              bare_wall / n * 1e3, bare_tool_cpu / n * 1e3);
  std::printf("  fingerprint phase (run)            : %7.1f ms per file wall, tool CPU %7.1f ms\n",
              phase_wall / n * 1e3, phase_tool_cpu / n * 1e3);
  std::printf(
      "  phase's own CPU (spawn, capture, parse, compress, rows, commits): %.2f ms per file = %.2f %% of "
      "the bare run (target < 5 %%)\n",
      phase_own_cpu / n * 1e3, phase_own_cpu / bare_wall * 100.0);
  std::printf(
      "  wall-time difference: %+.2f %% (%+.1f ms per file; rounds from %+.2f %% to %+.2f %%: machine "
      "noise)\n",
      (phase_wall / bare_wall - 1.0) * 100.0, (phase_wall - bare_wall) / n * 1e3, ratios.front() * 100.0,
      ratios.back() * 100.0);
  return 0;
}
