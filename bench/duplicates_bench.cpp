// Duplicate grouping benchmark: find_groups over a synthetic library of N files (100,000 by default)
// with 120-second random fingerprints, planted near-copies (bit noise, a small shift, a slightly
// different duration), planted exact copies, names with planted variants (typos, featured artists,
// live and edit versions), untagged files named "NN - Artist - Title", silent intros whose values
// many files share, and durations spread like a real library.
// Prints the time of the whole rebuild (target under 5 s at 100,000 files) and of each pass, the
// peak resident memory (targets: under 1 GB at 100,000 files, under 2 GB at a million), and how the
// window pass of the name edges was pruned.
// Usage: duplicates_bench [FILES [LIBRARY]]: with LIBRARY, the generated library is kept in that
// database file and taken from it on the next run with the same FILES (making a million files
// takes minutes). duplicates_bench FILES LIBRARY listing times only the view's answers over the
// groups the kept library holds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/moves.h"
#include "library/db.h"
#include "library/scanner.h"
#include "library/text_search.h"
#include "memory.h"
#include "platform/platform.h"
#include "support/process.h"

using namespace tonwart;
using Clock = std::chrono::steady_clock;

using bench::reset_peak;
using bench::status_kb;

namespace {

// CPU time of the whole process (all threads), in seconds: unlike the wall clock it does not
// grow when other processes share the machine.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr std::size_t ITEMS = 950;  // about 120 s of audio

struct Song {
  std::string artist, title;
  double duration;
  fingerprint::Raw fp;
};

class Library {
 public:
  explicit Library(unsigned seed) : rng_(seed) {
    for (int k = 0; k < 3000; ++k) vocabulary_.push_back(word(2 + k % 3));
    for (int k = 0; k < 3000; ++k) artists_.push_back(cap(word(2)) + (k % 3 == 0 ? " " + cap(word(2)) : ""));
  }

  Song song() {
    Song s;
    s.artist = artists_[rng_() % artists_.size()];
    const int words = 1 + static_cast<int>(rng_() % 4);
    for (int w = 0; w < words; ++w) s.title += (w ? " " : "") + cap(vocabulary_[rng_() % vocabulary_.size()]);
    s.duration = duration();
    s.fp.resize(ITEMS);
    for (auto& v : s.fp) v = static_cast<std::uint32_t>(rng_());
    if (rng_() % 30 == 0)  // a silent intro: values that hundreds of files hold
      for (std::size_t k = 0; k < 60; ++k) s.fp[k] = 0x55550000u + static_cast<std::uint32_t>(k % 7);
    return s;
  }

  // The same recording, encoded again: about a third of the items differ in one to three bits,
  // shifted by up to two items, up to half a second longer or shorter.
  Song near_copy(const Song& s) {
    Song c = s;
    const std::size_t shift = rng_() % 3;
    c.fp.erase(c.fp.begin(), c.fp.begin() + static_cast<std::ptrdiff_t>(shift));
    for (auto& v : c.fp)
      if (rng_() % 3 == 0)
        for (unsigned b = 0, bits = 1 + rng_() % 3; b < bits; ++b) v ^= 1u << (rng_() % 32);
    c.duration = s.duration + static_cast<double>(static_cast<int>(rng_() % 101) - 50) / 100.0;
    switch (rng_() % 5) {
      case 0:  // a typo
        if (c.title.size() > 3) c.title.erase(1 + rng_() % (c.title.size() - 2), 1);
        break;
      case 1: c.title += " (feat. " + artists_[rng_() % artists_.size()] + ")"; break;
      case 2: c.title += " - 2011 Remaster"; break;
      default: break;
    }
    return c;
  }

  // Another version of the song: a new recording with a marked title.
  Song version(const Song& s) {
    Song v = song();
    v.artist = s.artist;
    static const char* const marks[] = {" (Live)", " - Radio Edit", " (Remix)", " (Acoustic)", " Live"};
    v.title = s.title + marks[rng_() % 5];
    v.duration = s.duration + static_cast<double>(rng_() % 60) - 20;
    return v;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::string word(int syllables) {
    static const char* const onset[] = {"b", "d", "f", "g", "k",   "l",  "m",  "n",  "p",  "r",
                                        "s", "t", "v", "w", "sch", "st", "tr", "br", "kl", "fl"};
    static const char* const nucleus[] = {"a", "e", "i", "o", "u", "ei", "au", "ie", "ä", "ö", "ü"};
    std::string w;
    for (int k = 0; k < syllables; ++k) w += std::string(onset[rng_() % 20]) + nucleus[rng_() % 11];
    if (rng_() % 2) w += "n";
    return w;
  }
  static std::string cap(std::string w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }
  // Mostly 2 to 7 minutes, some short pieces and some long ones.
  double duration() {
    const unsigned kind = rng_() % 20;
    double d;
    if (kind == 0)
      d = std::uniform_real_distribution<double>(20, 150)(rng_);
    else if (kind == 1)
      d = std::uniform_real_distribution<double>(420, 1500)(rng_);
    else
      d = std::clamp(std::normal_distribution<double>(235, 60)(rng_), 60.0, 720.0);
    return std::round(d * 1000) / 1000;
  }

  std::mt19937 rng_;
  std::vector<std::string> vocabulary_, artists_;
};

void fill(db::Connection& conn, std::size_t n) {
  Library lib(20240611);
  auto& rng = lib.rng();
  std::vector<Song> recent;  // songs that later files may copy
  auto hex = [&] {
    static const char* const digits = "0123456789abcdef";
    std::string h(40, '0');
    for (auto& c : h) c = digits[rng() % 16];
    return h;
  };
  Song last;
  std::string last_hash;
  for (std::size_t i = 0; i < n; ++i) {
    Song s;
    std::string hash = hex();
    const unsigned pick = rng() % 100;
    if (pick < 10 && !recent.empty()) {
      s = lib.near_copy(recent[rng() % recent.size()]);
    } else if (pick < 13 && !recent.empty()) {
      s = lib.version(recent[rng() % recent.size()]);
    } else if (pick < 16 && !last_hash.empty()) {
      s = last;  // an exact copy of the file before
      hash = last_hash;
    } else {
      s = lib.song();
    }
    if (recent.size() < 2000)
      recent.push_back(s);
    else
      recent[rng() % recent.size()] = s;
    last = s;
    last_hash = hash;

    const bool tagged = rng() % 10 != 0;
    const std::string file = std::to_string(1 + i % 20) + " - " + s.artist + " - " + s.title + ".mp3";
    const std::string path = "/music/" + s.artist + "/Album " + std::to_string(i) + "/" + file;
    conn.execute(
        "INSERT INTO files (path, size, mtime, duration, bitrate, fmt, lossless, hash, artist, title, album, "
        "genre, year, fp_raw, fp_done) VALUES (?, ?, ?, ?, ?, 'MP3', ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        {path, static_cast<std::int64_t>(s.duration * 40000), 1.7e9 + static_cast<double>(i), s.duration,
         rng() % 4 == 0 ? 320 : 192, rng() % 10 == 0 ? 1 : 0, hash,
         tagged ? db::Value(s.artist) : db::Value(), tagged ? db::Value(s.title) : db::Value(),
         tagged ? db::Value("Album") : db::Value(), rng() % 2 ? db::Value("Pop") : db::Value(),
         rng() % 2 ? db::Value("1999") : db::Value(), fingerprint::to_blob(s.fp)});
  }
  conn.commit();
}

double load() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

double pct(double part, double whole) {
  return whole > 0 ? 100.0 * part / whole : 0;
}

}  // namespace

// Moving real files: the share of a move's time that making sure each file is still the indexed
// one takes (the same check, timed alone over the same files before they move).
namespace fs = std::filesystem;

void bench_moves(const fs::path& dir, std::size_t files) {
  const fs::path sample = dir / "sample.mp3";
  auto made = tonwart::platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "sine=f=440:d=2", "-b:a", "128k", sample.string()});
  if (made.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + made.err);
  const fs::path root = dir / "music";
  auto conn = db::connect(dir / "moves.db");
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path p =
        root / ("Artist " + std::to_string(i % 20)) / "Album" / (std::to_string(i) + " - Song.mp3");
    fs::create_directories(p.parent_path());
    fs::copy_file(sample, p);
    scanner::index_file(conn, p.string());
    paths.push_back(p.string());
  }
  conn.commit();
  std::vector<std::int64_t> ids;
  for (const auto& r : conn.query("SELECT id FROM files ORDER BY id")) ids.push_back(r[0].as_int());

  auto t0 = Clock::now();
  for (const auto& p : paths) scanner::check_indexed(root.string(), p, false);
  const double check_s = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  const auto moved = duplicates::move_files(conn, root.string(), ids);
  const double move_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "\nmoving %zu real files into the duplicates folder: %.2f s (%zu moved, %.2f ms per file; each commits "
      "and waits for the disk)\n  the identity check of each file (target < 5 %%): %.1f us per file, %.2f %% "
      "of the move's time\n",
      files, move_s, moved.size(), 1e3 * move_s / files, 1e6 * check_s / files, 100 * check_s / move_s);
}

// What the move buttons and the selection tools act on without a filter: every duplicate of every
// group. The plan of a move reads them; unticking and ticking them all are the tools' worst case.
void bench_ticks(db::Connection& conn) {
  std::printf("\nthe duplicates of every group, as a move's plan and the selection tools read them:\n");
  auto timed = [&](const char* what, const auto& body) {
    const auto t0 = Clock::now();
    const std::int64_t n = body();
    const double ms = 1e3 * std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  %-38s %9lld files in %8.1f ms\n", what, static_cast<long long>(n), ms);
  };
  const duplicates::GroupQuery every;
  const std::string root;  // no library folder: every file counts as inside
  timed("ticked, none unticked",
        [&] { return static_cast<std::int64_t>(duplicates::shown_dups(conn, every, root).ticked.size()); });
  timed("unticking all (the unticked now)",
        [&] { return duplicates::set_ticks(conn, std::nullopt, duplicates::Tick::off, every, root); });
  timed("unticked, all of them",
        [&] { return static_cast<std::int64_t>(duplicates::shown_dups(conn, every, root).unticked.size()); });
  timed("ticking all again (the unticked now)",
        [&] { return duplicates::set_ticks(conn, std::nullopt, duplicates::Tick::on, every, root); });
}

// The duplicates view's answers over the groups just written: one page (what the page asks for) in
// several orders and with a filter, against the whole list that the page once asked for at every
// reload.
void bench_listing(db::Connection& conn) {
  const auto groups = conn.scalar("SELECT count(*) FROM dup_groups WHERE kind != 'similar'").as_int();
  std::printf("\nthe duplicates view's answer over %lld duplicate groups (target: one page under 100 ms):\n",
              static_cast<long long>(groups));
  auto measure = [&](const char* what, duplicates::GroupQuery q) {
    const auto t0 = Clock::now();
    const std::string body = duplicates::list_groups(conn, q).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const double ms = 1e3 * std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  %-38s %9.1f KB in %8.1f ms\n", what, body.size() / 1024.0, ms);
  };
  duplicates::GroupQuery page;
  page.limit = 20;
  measure("first page of 20, found order", page);
  page.offset = groups / 2;
  measure("a page in the middle", page);
  page.offset = 0;
  page.sort = "title";
  measure("first page by artist and title", page);
  page.sort = "size";
  page.descending = true;
  measure("first page by size, largest first", page);
  page.sort = "id";
  page.descending = false;
  page.search = "live";
  measure("first page with a text filter (live)", page);
  // An artist's name: a text that names few files, as a filter typed to find something does.
  page.search = conn.scalar(
                        "SELECT f.artist FROM dup_members m JOIN files f ON f.id = m.file_id "
                        "WHERE f.artist IS NOT NULL ORDER BY m.group_id LIMIT 1")
                    .as_text();
  measure("first page filtered by an artist", page);
  page.search = ".mp3";  // a text nearly every file holds
  measure("first page with a text every file holds", page);
  duplicates::GroupQuery all;
  all.limit = -1;
  measure("every group at once (as once asked)", all);
  bench_ticks(conn);
}

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100'000;
  tonwart::testing::TempDir tmp;
  const fs::path library = argc > 2 ? fs::path(argv[2]) : tmp.path() / "bench.db";
  auto conn = db::connect(library);
  auto t0 = Clock::now();
  const bool kept = conn.scalar("SELECT count(*) FROM files").as_int() == static_cast<std::int64_t>(n);
  if (!kept) {
    conn.execute("DELETE FROM files");
    fill(conn, n);
  }
  // The text index takes in what it does not hold yet, as a run does after its scan.
  const auto t1 = Clock::now();
  text_search::catch_up(conn);
  std::printf("the text index took in the files it did not hold yet in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t1).count());
  std::printf("find_groups over %zu synthetic files (%zu fingerprint items each), %s in %.1f s\n", n, ITEMS,
              kept ? "taken from the kept library" : "made",
              std::chrono::duration<double>(Clock::now() - t0).count());
  if (kept && argc > 3 && std::string(argv[3]) == "listing" &&
      conn.scalar("SELECT count(*) FROM dup_groups").as_int() > 0) {
    bench_listing(conn);
    return 0;
  }

  for (int run = 1; run <= 2; ++run) {
    const long before_kb = status_kb("VmRSS:");
    reset_peak();
    duplicates::GroupStats st;
    t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    const std::int64_t groups = duplicates::find_groups(conn, &st);
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const long peak_kb = status_kb("VmHWM:");
    std::printf(
        "\nrun %d: %.2f s wall, %.2f s CPU (both cores together) for %lld groups%s; peak resident %.0f MB "
        "(target under %d MB; %.0f MB before the call); load average %.1f\n",
        run, total, cpu, static_cast<long long>(groups), n <= 100'000 ? " (target under 5 s)" : "",
        peak_kb / 1024.0, n < 1'000'000 ? 1024 : 2048, before_kb / 1024.0, load());
    auto pass = [&](const char* what, const duplicates::PassTime& t) {
      std::printf("  %-19s %6.2f s wall %5.1f %%, %6.2f s CPU of its thread %5.1f %%\n", what, t.wall_s,
                  pct(t.wall_s, total), t.cpu_s, pct(t.cpu_s, cpu));
    };
    pass("read records", st.read);
    pass("hash edges", st.hash_edges);
    pass("both edge passes", st.side_by_side);
    pass(" fingerprint edges", st.fingerprint_edges);
    pass(" name edges", st.name_edges);
    pass("groups and write", st.write);
    std::printf(
        "  (the fingerprint and name passes run side by side; the name pass normalises on two threads)\n");
    const auto& fp = st.fingerprint;
    std::printf(
        "  fingerprints: %zu slice items, %zu index entries after the repeat filter, %zu usable postings, "
        "%zu candidate pairs, %zu compared, %zu edges\n",
        fp.index_values, fp.index_entries, fp.postings_used, fp.candidates, fp.compared, fp.edges);
    std::printf("  names: %zu entries, %zu window edges, %zu key-pass edges\n", st.name.entries,
                st.name.window_edges, st.name.key_edges);
    const auto& nm = st.name;
    std::printf(
        "  window pass: %zu pairs within 3 s; pruned by key length %zu (%.1f %%), by character counts %zu "
        "(%.1f %%); exact ratio computed for %zu (%.3f %%), pruning rate %.3f %%\n",
        nm.window_pairs, nm.length_pruned, pct(static_cast<double>(nm.length_pruned), nm.window_pairs),
        nm.count_pruned, pct(static_cast<double>(nm.count_pruned), nm.window_pairs), nm.lcs_runs,
        pct(static_cast<double>(nm.lcs_runs), nm.window_pairs),
        pct(static_cast<double>(nm.length_pruned + nm.count_pruned), nm.window_pairs));
  }
  // What the grouping wrote, in one figure: a change that must not change the result shows the
  // same digest before and after.
  std::uint64_t digest = 1469598103934665603ULL;
  for (const auto& r : conn.query(
           "SELECT g.kind, m.file_id, m.role FROM dup_groups g JOIN dup_members m ON m.group_id = g.id "
           "ORDER BY g.id, m.file_id")) {
    const std::string row =
        r[0].as_text() + ' ' + std::to_string(r[1].as_int()) + ' ' + r[2].as_text() + '\n';
    for (const char ch : row) digest = (digest ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  }
  std::printf("\ngroups digest %016llx\n", static_cast<unsigned long long>(digest));
  bench_listing(conn);
  bench_moves(tmp.path(), 1'000);
  return 0;
}
