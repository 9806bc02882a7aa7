// The memory of each phase over a large library (a million rows by default), built straight in the
// database with rows the size of real ones (a raw fingerprint of 950 items and its compressed text,
// tags, a path):
//  - the text index taking in the files it lacks (all of them in a library it has not seen),
//  - the fingerprint phase's selection (the phase stopped before its first file),
//  - the lookup phase over its first 20,000 files, against an in-process service that finds nothing,
//  - the language phase's selection,
//  - the proposal build over every looked-up row (and those rows read at once, as it once did),
//  - the status answer and the first page of the proposals list (as it is, of one confidence, with a
//    text filter), and that page's time,
//  - the database's size per file.
// Each figure is the peak resident memory the step adds to what the process held before it (freed
// memory is handed back to the system between steps); the target is under 500 MB for each.
// Usage: phases_bench [FILES [PENDING_LIBRARY LOOKED_UP_LIBRARY]]: with the two library files, the
// generated libraries are kept there and taken again by the next run with the same FILES.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "duplicates/fingerprint.h"
#include "jobs/jobs.h"
#include "language/language.h"
#include "library/db.h"
#include "library/text_search.h"
#include "lookup/lookup.h"
#include "memory.h"
#include "proposals/proposals.h"
#include "shell/server.h"
#include "support/process.h"
#include "tools.h"

namespace fs = std::filesystem;
using namespace tonwart;

namespace {

// Runs `step` and prints the peak resident memory it added and its time.
template <typename Step>
void measure(const char* what, Step&& step) {
  malloc_trim(0);
  const long before = bench::status_kb("VmRSS:");
  bench::reset_peak();
  const double s = bench::seconds(step);
  const long peak = bench::status_kb("VmHWM:");
  std::printf("  %-50s %7.0f MB over %4.0f MB before, %8.3f s\n", what, (peak - before) / 1024.0,
              before / 1024.0, s);
  std::fflush(stdout);
}

// `n` rows; `looked_up` rows have been through the lookup (genres, years and languages found), the
// others wait for their fingerprint and their lookup.
void fill(db::Connection& conn, std::size_t n, bool looked_up) {
  std::mt19937 rng(20261216);
  fingerprint::Raw raw(950);
  static const char* const genres[] = {"Pop", "Rock", "Jazz", "Electronic", "Hip Hop", "Klassik"};
  static const char* const langs[] = {"eng", "deu", "ita", "fra", "spa", ""};
  for (std::size_t i = 0; i < n; ++i) {
    // Items of real audio change a few bits from one to the next, which the compressed text relies on.
    raw[0] = static_cast<std::uint32_t>(rng());
    for (std::size_t k = 1; k < raw.size(); ++k)
      raw[k] = raw[k - 1] ^ (1u << (rng() % 32)) ^ (1u << (rng() % 32)) ^ (1u << (rng() % 32));
    const std::string artist = "Artist " + std::to_string(i / 1000);
    const std::string title = "Song " + std::to_string(i);
    conn.execute(
        "INSERT INTO files (path, size, mtime, duration, bitrate, fmt, lossless, hash, artist, title, album, "
        "genre, year, comment, fp_raw, fp_str, fp_done, lookup_done, ac_score, lk_year, lk_genre, "
        "lk_genre_votes, lk_lang) VALUES (?, ?, ?, ?, 192, 'MP3', 0, ?, ?, ?, 'Album', ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, "
        "?, ?, ?)",
        {"/music/" + artist + "/Album " + std::to_string(i / 12) + "/" + std::to_string(i % 12 + 1) + " - " +
             artist + " - " + title + ".mp3",
         static_cast<std::int64_t>(4'000'000 + rng() % 4'000'000), 1.7e9 + static_cast<double>(i),
         120.0 + rng() % 300, std::to_string(rng()) + std::to_string(rng()), artist, title,
         i % 4 == 0 ? db::Value("Rock") : db::Value(), i % 5 == 0 ? db::Value("1984") : db::Value(),
         i % 3 == 0 ? db::Value("Live") : db::Value(), fingerprint::to_blob(raw), fingerprint::compress(raw),
         looked_up ? 1 : 0, looked_up ? 1 : 0, looked_up ? db::Value(0.85 + (i % 7) * 0.02) : db::Value(),
         looked_up ? db::Value(std::to_string(1960 + i % 60)) : db::Value(),
         looked_up ? db::Value(genres[i % 6]) : db::Value(),
         looked_up ? db::Value(static_cast<std::int64_t>(i % 5)) : db::Value(),
         looked_up && i % 2 ? db::Value(langs[i % 6]) : db::Value()});
  }
  conn.commit();
}

// The library of `fill` in `file`, taken as it is when it holds `n` rows already.
db::Connection library(const fs::path& file, std::size_t n, bool looked_up) {
  auto conn = db::connect(file);
  if (conn.scalar("SELECT count(*) FROM files").as_int() != static_cast<std::int64_t>(n)) {
    conn.execute("DELETE FROM files");
    std::printf("  (%zu rows made in %.1f s)\n", n, bench::seconds([&] { fill(conn, n, looked_up); }));
  }
  // The text index takes in what it does not hold yet (a kept library of an older make holds
  // nothing), as a run does after its scan.
  measure("text index, taking in what it lacks", [&] { text_search::catch_up(conn); });
  return conn;
}

// A service that knows no recording: every fingerprint and every search finds nothing, at once.
class NothingFound final : public lookup::Transport {
 public:
  lookup::HttpResponse send(const lookup::HttpRequest& request) override {
    return {200, request.method == "POST" ? R"({"status":"ok","results":[]})" : R"({"recordings":[]})"};
  }
};

// A clock whose pauses take no time: the rate limits would make the lookup take days.
class NoPauses final : public lookup::Clock {
 public:
  double now() override { return t_; }
  void sleep(double seconds) override { t_ += seconds; }

 private:
  double t_ = 0;
};

void db_size(db::Connection& conn, std::size_t n) {
  const double bytes = static_cast<double>(conn.scalar("PRAGMA page_count").as_int()) *
                       static_cast<double>(conn.scalar("PRAGMA page_size").as_int());
  std::printf("  the database: %.0f MB, %.1f KB per file\n", bytes / 1e6,
              bytes / 1e3 / static_cast<double>(n));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  tonwart::testing::TempDir tmp;
  const fs::path pending_file = argc > 3 ? fs::path(argv[2]) : tmp.path() / "pending.db";
  const fs::path looked_up_file = argc > 3 ? fs::path(argv[3]) : tmp.path() / "looked_up.db";
  std::printf(
      "the phases over %zu rows (target: each under 500 MB)\n\nrows waiting for fingerprint and lookup:\n",
      n);
  {
    auto conn = library(pending_file, n, false);
    db_size(conn, n);
    measure("fingerprint phase, its selection", [&] {
      StopFlag stop;
      stop.set();
      fingerprint::run(conn, {}, &stop, 2);
    });
    measure("lookup phase, its first 20,000 files", [&] {
      StopFlag stop;
      lookup::Client client("KEY", conn, std::make_shared<NothingFound>(), 1.1, 0.34,
                            std::make_shared<NoPauses>());
      lookup::run(
          conn, client,
          [&](long long done, long long) {
            if (done >= 20'000) stop.set();
          },
          &stop);
    });
    conn.rollback();
  }
  std::printf("\nrows looked up, a language heard for half of them:\n");
  auto conn = library(looked_up_file, n, true);
  measure("language phase, its selection", [&] { language::pending_files(conn); });
  measure("the same rows at once, as the build once read them", [&] {
    conn.query(
        "SELECT id, genre, year, comment, ac_score, lk_year, lk_genre, lk_genre_votes, lk_lang, lang_code, "
        "lang_prob FROM files WHERE error IS NULL AND lookup_done != 0 ORDER BY id");
  });
  measure("proposal build", [&] { proposals::build(conn); });
  measure("status answer", [&] { server::status_json(conn, jobs::JobState{}); });
  measure("proposals list, first page of 100",
          [&] { proposals::list_(conn, "pending", {}, {}, {}, 100, 0); });
  measure("proposals list, first page of the red ones",
          [&] { proposals::list_(conn, "pending", std::string("red"), {}, {}, 100, 0); });
  measure("proposals list, first page with a text filter",
          [&] { proposals::list_(conn, "pending", {}, {}, std::string("song 99"), 100, 0); });
  // 111,000 files of 111 artists hold this text, and in path order they come late.
  measure("proposals list, first page with a text many hold",
          [&] { proposals::list_(conn, "pending", {}, {}, std::string("artist 9"), 100, 0); });
  // Every file holds the first text; 111,000 files hold the second, from the second thousand in path
  // order on.
  measure("proposals list, first page with a text all hold",
          [&] { proposals::list_(conn, "pending", {}, {}, std::string(".mp3"), 100, 0); });
  measure("proposals list, first page, a text many hold early",
          [&] { proposals::list_(conn, "pending", {}, {}, std::string("artist 1"), 100, 0); });
  db_size(conn, n);
  return 0;
}
