// Scanner benchmark:
//  - first scan of a tree of N copies of one small real mp3 (N from the command line, 100,000 by
//    default): files per second with the analyses on the scanning thread and on the worker pool,
//    and their ratio (the pool should give at least 1.7x on 2 cores),
//  - rescan of the unchanged tree: files per second (target at least 100,000/s),
//  - peak resident memory of each scan (target below 150 MB),
//  - the same figures on a realistic generated library (make_library.py, 100 songs).
// Usage: scan_bench [FILES] [--no-library]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "library/db.h"
#include "library/scanner.h"
#include "library/text_search.h"
#include "memory.h"
#include "platform/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using Clock = std::chrono::steady_clock;

using bench::reset_peak;
using bench::status_kb;

namespace {

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  scanner::ScanResult result;
};

Run timed_scan(const fs::path& db_path, const std::string& root, unsigned threads) {
  auto conn = db::connect(db_path);
  reset_peak();
  auto t0 = Clock::now();
  Run run;
  run.result = scanner::scan(conn, root, {}, nullptr, threads);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.peak_kb = status_kb("VmHWM:");
  return run;
}

// How much two threads of plain arithmetic gain over one on this machine right now: the ceiling
// for the pool's speed-up (a busy or shared machine gives less than 2).
double machine_parallelism() {
  auto busy = [] {
    volatile double x = 0;
    for (long i = 0; i < 100'000'000; ++i) x = x + 0.5;
  };
  auto t0 = Clock::now();
  busy();
  double one = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  std::thread a(busy), b(busy);
  a.join();
  b.join();
  return 2 * one / std::chrono::duration<double>(Clock::now() - t0).count();
}

void drop_db(const fs::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
}

void report(const std::string& what, const std::string& root, std::size_t files) {
  const fs::path db_dir = fs::path(root).parent_path() / "db";
  std::printf("\n%s: %zu audio files\n", what.c_str(), files);
  auto seq = timed_scan(db_dir / "seq.db", root, 1);
  auto par = timed_scan(db_dir / "par.db", root, 0);
  double catch_up_s = 0;
  {
    auto conn = db::connect(db_dir / "par.db");
    const auto t0 = Clock::now();
    text_search::catch_up(conn);
    catch_up_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  auto rescan = timed_scan(db_dir / "par.db", root, 0);
  auto rate = [&](const Run& r) { return static_cast<double>(files) / r.seconds; };
  std::printf(
      "  first scan, analyses on the scanning thread : %10.0f files/s (%.2f s; new %lld, errors %lld)\n",
      rate(seq), seq.seconds, seq.result.new_, seq.result.errors);
  std::printf("  first scan, analyses on %u workers           : %10.0f files/s (%.2f s)\n",
              std::max(1u, std::thread::hardware_concurrency()), rate(par), par.seconds);
  std::printf("  the text index taking in the new files after it : %10.0f files/s (%.2f s)\n",
              static_cast<double>(files) / catch_up_s, catch_up_s);
  std::printf(
      "  speed-up of the worker pool (target >= 1.7 on 2 cores): %.2fx "
      "(two busy threads gain %.2fx over one on this machine now)\n",
      seq.seconds / par.seconds, machine_parallelism());
  std::printf(
      "  rescan of the unchanged library (target >= 100,000/s): %10.0f files/s (%.3f s; unchanged %lld, "
      "errors tried again %lld)\n",
      rate(rescan), rescan.seconds, rescan.result.unchanged, rescan.result.errors);
  long peak = std::max({seq.peak_kb, par.peak_kb, rescan.peak_kb});
  std::printf(
      "  peak resident memory during a scan (target < 150 MB): %.1f MB (sequential %.1f, pool %.1f, "
      "rescan %.1f)\n",
      peak / 1024.0, seq.peak_kb / 1024.0, par.peak_kb / 1024.0, rescan.peak_kb / 1024.0);
  if (seq.result.new_ != par.result.new_ || seq.result.errors != par.result.errors)
    std::printf("  WARNING: the two first scans disagree\n");
  drop_db(db_dir / "seq.db");
  drop_db(db_dir / "par.db");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 100'000;
  bool library = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-library")
      library = false;
    else
      count = std::stoul(arg);
  }
  tonwart::testing::TempDir tmp;
  std::printf("Scanner benchmark (%u cores)\n", std::thread::hardware_concurrency());

  // One small real mp3, copied into folders of 100 files each.
  fs::path sample = tmp.path() / "sample.mp3";
  auto made =
      platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.5", "-b:a",
                             "32k", "-metadata", "title=Probe", "-metadata", "artist=Bank", sample.string()});
  if (made.exit_status != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.c_str());
    return 1;
  }
  fs::path tree = tmp.path() / "tree" / "music";
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    fs::path folder =
        tree / ("Artist " + std::to_string(i / 1000)) / ("Album " + std::to_string(i / 100 % 10));
    if (i % 100 == 0) fs::create_directories(folder);
    fs::copy_file(sample, folder / (std::to_string(i % 100) + " - Song.mp3"));
  }
  std::printf("(made %zu copies of a %ju-byte mp3 in %.1f s)\n", count, fs::file_size(sample),
              std::chrono::duration<double>(Clock::now() - t0).count());
  report("Synthetic tree", tree.string(), count);
  fs::remove_all(tmp.path() / "tree");

  if (library) {
    fs::path lib = tmp.path() / "lib" / "music";
    auto r = platform::run_process(
        {"python3", (fs::path(TONWART_SOURCE_DIR) / "../shared/corpus/make_library.py").string(),
         lib.string(), "--songs", "100", "--seed", "1", "--quiet"});
    if (r.exit_status != 0) {
      std::fprintf(stderr, "make_library.py failed: %s\n", r.err.c_str());
      return 1;
    }
    report("Generated library (make_library.py --songs 100 --seed 1)", lib.string(),
           scanner::iter_audio(lib.string()).size());
  }
  return 0;
}
