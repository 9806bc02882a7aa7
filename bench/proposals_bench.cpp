// Proposals benchmark:
//  - build over N looked-up file rows (100,000 by default): the first build, and a rebuild that
//    deletes and renews every pending proposal (target under 2 s each),
//  - apply over M real mp3 files (1,000 by default), three proposals each (genre, year, comment):
//    files per second, and the share of its time that the crash-safe tag write alone takes, measured
//    as the same writes in a plain loop over fresh copies in the same process.
// Usage: proposals_bench [BUILD_ROWS] [APPLY_FILES]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "library/db.h"
#include "library/scanner.h"
#include "library/tags.h"
#include "platform/platform.h"
#include "proposals/proposals.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Processor time of the process: on a busy shared machine the wall time says more about the others.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Rows shaped like a real library after a lookup: most matched, some by search only, some with a
// language heard by the speech model, some fields already filled.
void fill_rows(db::Connection& conn, std::size_t rows) {
  static const char* genres[] = {"Pop", "Rock", "Jazz", "Electronic", "Hip Hop", "Klassik"};
  static const char* langs[] = {"eng", "deu", "ita", "fra", "spa", ""};
  for (std::size_t i = 0; i < rows; ++i) {
    const double score = (i % 10 < 6) ? 0.85 + (i % 7) * 0.02 : (i % 10 < 8 ? 0.6 : 0.3);
    db::Value lang_code = i % 6 == 5 ? db::Value(i % 12 == 5 ? "zxx" : "de") : db::Value();
    conn.execute(
        "INSERT INTO files(path, size, mtime, artist, title, genre, year, comment, lookup_done, ac_score, "
        "lk_year, "
        "lk_genre, lk_genre_votes, lk_lang, lang_code, lang_prob) VALUES(?, 1000, 1, ?, ?, ?, ?, ?, 1, ?, ?, "
        "?, ?, "
        "?, ?, ?)",
        {"/music/Artist " + std::to_string(i / 1000) + "/" + std::to_string(i) + " - Song.mp3",
         "Artist " + std::to_string(i / 1000), "Song " + std::to_string(i),
         i % 4 == 0 ? db::Value("Rock") : db::Value(), i % 5 == 0 ? db::Value("1984") : db::Value(),
         i % 3 == 0 ? db::Value("Live") : db::Value(), score, std::to_string(1960 + i % 60), genres[i % 6],
         static_cast<long long>(i % 5), langs[i % 6], lang_code, 0.5 + (i % 50) / 100.0});
  }
  conn.commit();
}

void bench_build(const fs::path& dir, std::size_t rows) {
  auto conn = db::connect(dir / "build.db");
  auto t0 = Clock::now();
  fill_rows(conn, rows);
  std::printf("(made %zu looked-up file rows in %.1f s)\n", rows, since(t0));

  t0 = Clock::now();
  double c0 = cpu_seconds();
  long long candidates = proposals::build(conn, "de");
  double first = since(t0), first_cpu = cpu_seconds() - c0;
  t0 = Clock::now();
  c0 = cpu_seconds();
  proposals::build(conn, "de");
  double again = since(t0), again_cpu = cpu_seconds() - c0;
  long long pending = conn.scalar("SELECT count(*) FROM proposals WHERE status = 'pending'").as_int();
  std::printf("  build over %zu looked-up files (target < 2 s): %.2f s (processor %.2f s; %lld proposals)\n",
              rows, first, first_cpu, candidates);
  std::printf("  rebuild replacing every pending proposal       : %.2f s (processor %.2f s; %lld pending)\n",
              again, again_cpu, pending);

  // The floor: the engine alone deleting and inserting as many rows, without any rule applied.
  conn.execute_script(
      "CREATE TEMP TABLE proposals_copy AS SELECT file_id, field, old, new, source, confidence, note FROM "
      "proposals");
  t0 = Clock::now();
  c0 = cpu_seconds();
  conn.execute("DELETE FROM proposals");
  conn.execute(
      "INSERT INTO proposals(file_id, field, old, new, source, confidence, note) SELECT * FROM "
      "proposals_copy");
  conn.commit();
  std::printf("  the same delete and insert in plain SQL        : %.2f s (processor %.2f s)\n", since(t0),
              cpu_seconds() - c0);
}

void bench_apply(const fs::path& dir, std::size_t files) {
  fs::path sample = dir / "sample.mp3";
  auto made = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=2",
                                     "-b:a", "128k", "-metadata", "title=Probe", "-metadata", "artist=Bank",
                                     sample.string()});
  if (made.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + made.err);

  fs::path root = dir / "music";
  fs::path plain = dir / "plain";
  fs::create_directories(root);
  fs::create_directories(plain);
  auto conn = db::connect(dir / "apply.db");
  for (std::size_t i = 0; i < files; ++i) {
    fs::path p = root / (std::to_string(i) + " - Song.mp3");
    fs::copy_file(sample, p);
    fs::copy_file(sample, plain / p.filename());
    scanner::index_file(conn, p.string());
  }
  conn.execute(
      "UPDATE files SET lookup_done = 1, ac_score = 0.95, lk_genre = 'Pop', lk_genre_votes = 4, lk_year = "
      "'1999', "
      "lk_lang = 'eng'");
  conn.commit();
  proposals::build(conn, "de");

  auto t0 = Clock::now();
  long long written = proposals::apply(conn, std::nullopt, std::string(proposals::GREEN));
  double apply_s = since(t0);

  // The same three fields written to fresh copies, nothing else around them.
  t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i)
    tags::write(plain / (std::to_string(i) + " - Song.mp3"),
                {{"genre", "Pop"}, {"year", "1999"}, {"comment", "Sprache: Englisch"}});
  double write_s = since(t0);

  // What making sure each file is still the indexed one costs (done once per file and turn).
  t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i)
    scanner::check_indexed(root.string(), (root / (std::to_string(i) + " - Song.mp3")).string(), false);
  double check_s = since(t0);

  std::printf("  apply over %zu files (%lld proposals written)   : %.0f files/s (%.2f s)\n", files, written,
              files / apply_s, apply_s);
  std::printf(
      "  the identity check of each file (target < 5 %%)  : %.1f us per file, %.2f %% of apply's time\n",
      1e6 * check_s / files, 100 * check_s / apply_s);
  std::printf(
      "  the crash-safe write alone                      : %.0f files/s (%.2f s), %.0f %% of apply's time\n",
      files / write_s, write_s, 100 * write_s / apply_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100'000;
  std::size_t files = argc > 2 ? std::stoul(argv[2]) : 1'000;
  tonwart::testing::TempDir tmp;
  std::printf("Proposals benchmark\n");
  bench_build(tmp.path(), rows);
  bench_apply(tmp.path(), files);
  return 0;
}
