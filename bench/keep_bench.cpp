// Keep benchmark: which file of a duplicate group is kept, on a library of known history.
// Builds with real encoders (ffmpeg: libmp3lame, libvorbis, libopus, native aac, flac) a library of
// album folders (Artist/Album/NN Title.ext, tagged) holding each track's source, lossless or lossy,
// and elsewhere (Downloads/, Kopien/, loose files in the root) what became of them later: byte
// copies, encodes of lossless sources, transcodes up and down in bit rate, FLAC made from lossy
// files; among the sources a few genuine lossless files of band-limited material (a gentle
// low-pass, an old mono recording). Every derived file is made after its source.
// Then the real pieces run: the scan, the fingerprint phase (with the bandwidth measure), the
// grouping; and each group's kept file (dup_members role 'keep') is judged against the truth.
// Prints:
//  - groups found against the tracks planted, and how many hold exactly one track's files,
//  - the share of groups that keep what a user would keep (the source, or a true lossless copy of it,
//    in its album folder), and how many keep a transcode or encode over their source,
//  - each kind of file's measured bandwidth and cliff,
//  - the measure's cost per file and as a share of the fingerprint phase (target under 10 %): the
//    phase in full against the phase that only measures (the fingerprints kept), rounds interleaved.
// The rule that chooses the kept file is this build's (duplicates::best_of): run it before and
// after a change of the rule to compare.
// Usage: keep_bench [ROUNDS]   (default 3)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping.h"
#include "library/db.h"
#include "library/scanner.h"
#include "library/text_search.h"
#include "media/media.h"
#include "platform/platform.h"
#include "support/process.h"
#include "tools.h"

namespace fs = std::filesystem;
using namespace tonwart;
using bench::cpu_seconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ALBUMS = 4, TRACKS_PER_ALBUM = 5;
constexpr int SECONDS = 150;  // a song's length: the tool reads 120 s of it

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// How one file came to be: its name (relative to the root; "%A", "%B", "%N", "%T" stand for the
// track's artist, album, number and title), what it is made from (the track's master, its source,
// or an earlier file of the track by index) and ffmpeg's output arguments (none: a byte copy).
struct Step {
  std::string name;
  int from;  // MASTER, SOURCE (0) or the index of an earlier step
  std::vector<std::string> encode;
  bool acceptable = false;  // what a user would keep: the source, or a true lossless copy in the album
  bool transcode = false;   // made by a lossy encode, or a lossless one of a lossy file
  std::string kind;         // how the benchmark shows it
};
constexpr int MASTER = -1;

const std::vector<std::string> FLAC = {"-c:a", "flac"};
std::vector<std::string> lossy(const char* codec, const char* rate) {
  return {"-c:a", codec, "-b:a", rate};
}

// One kind of history per track, two tracks of each; the first step is the source in its album.
struct Kind {
  std::string master_filter;  // applied to the master first (band-limited material), or ""
  std::vector<Step> steps;
};
std::vector<Kind> kinds() {
  const std::string album = "%A/%B/%N %T";
  return {
      {"",
       {{album + ".flac", MASTER, FLAC, true, false, "FLAC source"},
        {"Kopien/%N %T.flac", 0, {}, false, false, "byte copy of the FLAC source"},
        {"Downloads/%A - %T.mp3", 0, lossy("libmp3lame", "320k"), false, true, "MP3 320k of the FLAC"}}},
      {"",
       {{album + ".opus", MASTER, lossy("libopus", "48k"), true, false, "Opus 48k source"},
        {"Downloads/%A - %T.mp3", 0, lossy("libmp3lame", "128k"), false, true, "MP3 128k from Opus 48k"}}},
      {"",
       {{album + ".ogg", MASTER, lossy("libvorbis", "160k"), true, false, "Vorbis 160k source"},
        {"Downloads/%A - %T.mp3", 0, lossy("libmp3lame", "192k"), false, true, "MP3 192k from Vorbis 160k"}}},
      {"",
       {{album + ".m4a", MASTER, lossy("aac", "128k"), true, false, "AAC 128k source"},
        {"%A - %T.mp3", 0, lossy("libmp3lame", "320k"), false, true, "MP3 320k from AAC 128k"}}},
      {"",
       {{album + ".mp3", MASTER, lossy("libmp3lame", "192k"), true, false, "MP3 192k source"},
        {"Kopien/%N %T.flac", 0, FLAC, false, true, "FLAC from MP3 192k"}}},
      {"",
       {{album + ".ogg", MASTER, lossy("libvorbis", "128k"), true, false, "Vorbis 128k source"},
        {"Downloads/%A - %T.flac", 0, FLAC, false, true, "FLAC from Vorbis 128k"},
        {"%N %T.ogg", 0, {}, false, false, "byte copy of the Vorbis source"}}},
      {"",
       {{album + ".mp3", MASTER, lossy("libmp3lame", "320k"), true, false, "MP3 320k source"},
        {"Downloads/%A - %T.mp3", 0, lossy("libmp3lame", "128k"), false, true, "MP3 128k from MP3 320k"}}},
      {"lowpass=f=6000:p=2",
       {{album + ".flac", MASTER, FLAC, true, false, "FLAC of gentle low-pass material"},
        {"Downloads/%A - %T.mp3", 0, lossy("libmp3lame", "192k"), false, true, "MP3 192k of it"}}},
      {"lowpass=f=3500:p=1,lowpass=f=3500,lowpass=f=4500,volume=-6dB,pan=mono|c0=0.5*c0+0.5*c1",
       {{album + ".flac", MASTER, FLAC, true, false, "FLAC of an old mono recording"},
        {"Kopien/%N %T.mp3", 0, lossy("libmp3lame", "128k"), false, true, "MP3 128k of it"},
        {"Downloads/%A - %T.opus", 0, lossy("libopus", "64k"), false, true, "Opus 64k of it"}}},
      {"",
       {{album + ".flac", MASTER, FLAC, true, false, "FLAC source"},
        {"Downloads/%A - %T.opus", 0, lossy("libopus", "96k"), false, true, "Opus 96k of the FLAC"},
        {"Kopien/%N %T.flac", 1, FLAC, false, true, "FLAC from that Opus 96k"}}},
  };
}

// A file as planted.
struct Planted {
  std::string path;
  int track;
  const Step* step;
};

struct Track {
  int number;
  std::string artist, album, title;
  fs::path master;
  std::vector<Planted> files;  // in the order of the kind's steps
};

std::string name_of(const Track& t, std::string pattern) {
  char number[8];
  std::snprintf(number, sizeof number, "%02d", t.number);
  const std::pair<std::string, std::string> fields[] = {
      {"%A", t.artist}, {"%B", t.album}, {"%N", number}, {"%T", t.title}};
  for (const auto& [key, value] : fields)
    for (std::size_t at; (at = pattern.find(key)) != std::string::npos;)
      pattern.replace(at, key.size(), value);
  return pattern;
}

// A music-like master of its own per track: a stepped melody with harmonics up to several kHz in a
// key and tempo of its own, over pink noise that swells on its beat, content up to ~20 kHz.
std::vector<std::string> master_args(int i, const std::string& extra, const fs::path& out) {
  const std::string f0 = std::to_string(150 + 23 * i), step = std::to_string(30 + 7 * (i % 5));
  const std::string tempo = std::to_string(2 + i % 4), notes = std::to_string(4 + i % 5);
  const std::string note = "(" + f0 + "+" + step + "*mod(floor(t*" + tempo + ")\\," + notes + "))";
  const std::string beat = std::to_string(0.35 + 0.05 * (i % 4));
  std::string filter = "aevalsrc=0.22*sin(2*PI*" + note + "*t)+0.1*sin(2*PI*3*" + note +
                       "*t)+0.05*sin(2*PI*7*" + note + "*t)+0.12*sin(2*PI*(" + std::to_string(90 + 11 * i) +
                       "+20*mod(floor(t*" + tempo + "/2)\\,3))*t):s=44100:d=" + std::to_string(SECONDS) +
                       "[tune];anoisesrc=c=pink:a=0.18:r=44100:d=" + std::to_string(SECONDS) +
                       ":seed=" + std::to_string(7 + i) + ",volume='0.2+0.8*lt(mod(t\\," + beat +
                       ")\\,0.06)':eval=frame[beat];[tune][beat]amix=inputs=2:normalize=0";
  if (!extra.empty()) filter += "," + extra;
  return {"-filter_complex", filter, "-ac", "2", "-c:a", "flac", out.string()};
}

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  const auto r = platform::run_process(args, std::chrono::seconds(300));
  if (r.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

// Runs `jobs` on all logical processors; the first failure is thrown once all have ended.
void in_parallel(const std::vector<std::function<void()>>& jobs) {
  std::mutex mu;
  std::size_t next = 0;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1U, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back([&] {
      for (;;) {
        std::size_t i = 0;
        {
          std::lock_guard g(mu);
          if (next >= jobs.size()) return;
          i = next++;
        }
        try {
          jobs[i]();
        } catch (...) {
          std::lock_guard g(mu);
          failure = std::current_exception();
        }
      }
    });
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Makes step `s` of track `t` from what it is made from.
void make(const Track& t, const std::vector<Step>& steps, std::size_t s) {
  const Step& step = steps[s];
  const std::string out = t.files[s].path;
  fs::create_directories(fs::path(out).parent_path());
  const std::string in =
      step.from == MASTER ? t.master.string() : t.files[static_cast<std::size_t>(step.from)].path;
  if (step.encode.empty()) {
    fs::copy_file(in, out);
    return;
  }
  std::vector<std::string> args{"-i", in, "-map_metadata", "-1"};
  args.insert(args.end(), step.encode.begin(), step.encode.end());
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"artist", t.artist},
                                   {"album", t.album},
                                   {"title", t.title},
                                   {"track", std::to_string(t.number)}})
    args.insert(args.end(), {"-metadata", key + "=" + value});
  args.push_back(out);
  ffmpeg(args);
}

// The library below `root`, with each track's files: masters first, then the sources, then each
// later step in its turn (a derived file is always younger than what it was made from).
std::vector<Track> build_library(const fs::path& root, const fs::path& work, const std::vector<Kind>& kinds) {
  static const char* const ARTISTS[] = {"Die Kieselsteine", "Marta Lindqvist", "Orchester Nord", "Vela"};
  static const char* const WORDS[] = {"Morgen", "Regen",  "Stadt",   "Licht",  "Fluss", "Winter", "Weg",
                                      "Sommer", "Nacht",  "Spiegel", "Feuer",  "Wald",  "Himmel", "Hafen",
                                      "Stern",  "Brücke", "Wind",    "Garten", "Meer",  "Glas"};
  std::vector<Track> tracks;
  for (int i = 0; i < ALBUMS * TRACKS_PER_ALBUM; ++i) {
    Track t;
    t.number = 1 + i % TRACKS_PER_ALBUM;
    t.artist = ARTISTS[i / TRACKS_PER_ALBUM];
    t.album = "Album " + std::to_string(1 + i / TRACKS_PER_ALBUM);
    t.title = std::string(WORDS[i % 20]) + " " + std::string(WORDS[(i * 7 + 3) % 20]);
    t.master = work / ("master " + std::to_string(i) + ".flac");
    for (const Step& s : kinds[static_cast<std::size_t>(i) % kinds.size()].steps)
      t.files.push_back({(root / name_of(t, s.name)).string(), i, &s});
    tracks.push_back(std::move(t));
  }
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    jobs.emplace_back([&, i] {
      ffmpeg(master_args(static_cast<int>(i), kinds[i % kinds.size()].master_filter, tracks[i].master));
    });
  in_parallel(jobs);
  for (std::size_t s = 0; s < 3; ++s) {
    jobs.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (s < tracks[i].files.size())
        jobs.emplace_back([&, i, s] { make(tracks[i], kinds[i % kinds.size()].steps, s); });
    in_parallel(jobs);
    if (s == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // later files are younger
  }
  return tracks;
}

}  // namespace

namespace {

// ---- the phases ---------------------------------------------------------------------------------

struct Timing {
  double wall = 0, own_cpu = 0, tool_cpu = 0;
  void add(const Timing& o) { wall += o.wall, own_cpu += o.own_cpu, tool_cpu += o.tool_cpu; }
};

// The fingerprint phase after `reset` (SQL over files), timed: wall, this process's CPU (the
// measure and the rows) and the tool's (children).
Timing timed_phase(db::Connection& conn, const char* reset) {
  conn.execute(reset);
  conn.commit();
  const double self0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  fingerprint::run(conn);
  Timing t;
  t.wall = seconds_since(t0);
  t.own_cpu = cpu_seconds(RUSAGE_SELF) - self0;
  t.tool_cpu = cpu_seconds(RUSAGE_CHILDREN) - children0;
  return t;
}

void bench_phase(db::Connection& conn, int rounds, std::size_t files) {
  const char* const FULL =
      "UPDATE files SET fp_done = 0, fp_raw = NULL, fp_str = NULL, bandwidth = NULL, cliff = NULL";
  const char* const MEASURE = "UPDATE files SET bandwidth = NULL, cliff = NULL";
  Timing full, measure;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which goes first keeps warm-up and drift from favouring either.
    if (r % 2 == 0) {
      full.add(timed_phase(conn, FULL));
      measure.add(timed_phase(conn, MEASURE));
    } else {
      measure.add(timed_phase(conn, MEASURE));
      full.add(timed_phase(conn, FULL));
    }
  }
  const double n = static_cast<double>(files) * rounds;
  std::printf("\nfingerprint phase over %zu files of %d s, %d rounds, %u threads:\n", files, SECONDS, rounds,
              std::max(1U, std::thread::hardware_concurrency()));
  std::printf(
      "  in full (tool and measure)  : %6.1f ms per file wall, %6.1f ms CPU (tool %6.1f, own %5.1f)\n",
      full.wall / n * 1e3, (full.tool_cpu + full.own_cpu) / n * 1e3, full.tool_cpu / n * 1e3,
      full.own_cpu / n * 1e3);
  std::printf("  the measure alone in it     : %6.1f ms per file wall, %6.1f ms CPU\n",
              measure.wall / n * 1e3, (measure.own_cpu + measure.tool_cpu) / n * 1e3);
  std::printf(
      "  measure's share of the phase: %.1f %% of its wall time, %.1f %% of its CPU time (target < 10 %%)\n",
      measure.wall / full.wall * 100,
      (measure.own_cpu + measure.tool_cpu) / (full.own_cpu + full.tool_cpu) * 100);
}

// The measure called file after file on this thread: its CPU time per call.
void bench_calls(const std::vector<Track>& tracks) {
  const TonwartMediaApi& api = media::api();
  double cpu = 0;
  int calls = 0;
  for (const Track& t : tracks)
    for (const Planted& f : t.files) {
      timespec a{}, b{};
      double hz = 0;
      int cliff = 0;
      char error[512];
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      api.bandwidth(f.path.c_str(), &hz, &cliff, error, sizeof error);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      cpu += static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
      ++calls;
    }
  std::printf("  one measure call on its own : %6.1f ms CPU per file (%d calls)\n", cpu / calls * 1e3, calls);
}

// ---- the verdict ----------------------------------------------------------------------------------

void print_measures(db::Connection& conn, const std::vector<Track>& tracks) {
  struct Seen {
    int files = 0, cliffs = 0, failed = 0;
    double low = 1e9, high = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, Seen> by_kind;
  for (const Track& t : tracks)
    for (const Planted& f : t.files) {
      const auto row = conn.query_one("SELECT bandwidth, cliff FROM files WHERE path = ?", {f.path});
      if (!by_kind.contains(f.step->kind)) order.push_back(f.step->kind);
      Seen& s = by_kind[f.step->kind];
      ++s.files;
      if (!row || (*row)[0].is_null() || (*row)[0].as_real() < 0) {
        ++s.failed;
        continue;
      }
      s.cliffs += (*row)[1].opt_int().value_or(0) == 1;
      s.low = std::min(s.low, (*row)[0].as_real());
      s.high = std::max(s.high, (*row)[0].as_real());
    }
  std::printf("\nmeasured bandwidth and cliff by kind of file:\n");
  for (const std::string& kind : order) {
    const Seen& s = by_kind[kind];
    std::printf("  %-34s %2d files: %5.0f to %5.0f Hz, cliff in %d", kind.c_str(), s.files, s.low, s.high,
                s.cliffs);
    if (s.failed) std::printf(", %d not measured", s.failed);
    std::printf("\n");
  }
}

void judge_groups(db::Connection& conn, const std::vector<Track>& tracks) {
  std::map<std::string, const Planted*> planted;
  for (const Track& t : tracks)
    for (const Planted& f : t.files) planted[f.path] = &f;
  int groups = 0, exact = 0, right = 0, transcode_kept = 0;
  std::vector<std::string> wrong;
  for (const db::Row& g : conn.query("SELECT id FROM dup_groups WHERE kind != 'similar' ORDER BY id")) {
    ++groups;
    std::set<int> in;
    const Planted* keep = nullptr;
    bool has_source = false;
    const auto members = conn.query(
        "SELECT f.path, m.role FROM dup_members m JOIN files f ON f.id = m.file_id WHERE m.group_id = ?",
        {g[0]});
    for (const db::Row& m : members) {
      const Planted* p = planted.at(m[0].as_text());
      in.insert(p->track);
      has_source = has_source || p == &tracks[static_cast<std::size_t>(p->track)].files[0];
      if (m[1].as_text() == "keep") keep = p;
    }
    if (in.size() == 1 && members.size() == tracks[static_cast<std::size_t>(*in.begin())].files.size())
      ++exact;
    if (!keep) continue;
    if (keep->step->acceptable) {
      ++right;
    } else {
      wrong.push_back(tracks[static_cast<std::size_t>(keep->track)].files[0].step->kind + ": kept the " +
                      keep->step->kind);
      transcode_kept += keep->step->transcode && has_source;
    }
  }
  std::printf("\ngroups found: %d (planted: %zu tracks with copies), %d of them exactly one track's files\n",
              groups, tracks.size(), exact);
  std::printf(
      "kept what a user would keep (the source, or a true lossless copy, in its album): %d of %d = %.0f %%\n",
      right, groups, groups ? 100.0 * right / groups : 0.0);
  std::printf("kept a transcode or encode over its source: %d groups\n", transcode_kept);
  for (const std::string& w : wrong) std::printf("  %s\n", w.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  std::printf("Keep benchmark (the file each duplicate group keeps, by this build's rule)\n\n");
  tonwart::testing::TempDir tmp;
  const fs::path root = tmp.path() / "Musik", work = tmp.path() / "work";
  fs::create_directories(work);
  const auto t0 = Clock::now();
  const std::vector<Kind> history = kinds();
  const std::vector<Track> tracks = build_library(root, work, history);
  std::size_t files = 0;
  for (const Track& t : tracks) files += t.files.size();
  std::printf("library: %zu files of %zu tracks in %d albums, made in %.1f s\n", files, tracks.size(), ALBUMS,
              seconds_since(t0));

  auto conn = db::connect(tmp.path() / "bench.db");
  scanner::scan(conn, root.string());
  text_search::catch_up(conn);
  conn.commit();
  bench_phase(conn, rounds, files);
  bench_calls(tracks);
  duplicates::find_groups(conn);
  print_measures(conn, tracks);
  judge_groups(conn, tracks);
  std::printf("\ntotal %.1f s\n", seconds_since(t0));
  return 0;
}
