// Name normalisation benchmark: norm_key and variant_markers once per file over N synthetic files
// (100,000 by default), as the duplicate grouping calls them. Names are a realistic mix: plain
// Latin titles, accents, featured artists, brackets, remaster tails, planted variant markers, some
// non-Latin scripts, and a share of files without tags (key from the file name).
// Prints microseconds per file for each call, files per second, the same on two threads, and the
// cost against a plain reference pass (UTF-8 to UTF-16 and back of the same texts) in this process.
// Usage: normalize_bench [FILES]
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "text/normalize.h"

using namespace tonwart;
using Clock = std::chrono::steady_clock;

namespace {

struct File {
  std::optional<std::string> artist, title;
  std::string name;         // last path component
  std::string for_markers;  // title tag, a space, file name
};

std::vector<File> make_files(std::size_t n) {
  const std::vector<std::string> artists = {
      "Queen", "Beyoncé",  "Simon & Garfunkel",  "AC/DC",       "Sigur Rós",   "Die Ärzte", "Björk", "Kino",
      "Кино",  "坂本龍一", "Herbert Grönemeyer", "Mötley Crüe", "The Beatles", "Zucchero"};
  const std::vector<std::string> words = {"Love",    "Night",  "Herz", "Amore",  "Road",
                                          "Song",    "Dream",  "Fire", "Straße", "Città",
                                          "Mädchen", "Heaven", "Rain", "Sun",    "Café"};
  const std::vector<std::string> extras = {"",
                                           "",
                                           "",
                                           "",
                                           " (Live)",
                                           " - 2011 Remastered Version",
                                           " [Radio Edit]",
                                           " (feat. Someone)",
                                           " ft. Other",
                                           " (Acoustic Version)",
                                           " - Club Mix",
                                           " (Instrumental)",
                                           " (Karaoke Cover)",
                                           " (Demo)",
                                           " - Part 2"};
  std::mt19937 rng(42);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<File> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    File f;
    std::string artist = pick(artists);
    std::string title = pick(words);
    for (unsigned k = rng() % 4; k > 0; --k) title += " " + pick(words);
    title += pick(extras);
    char track[8];
    std::snprintf(track, sizeof track, "%02u", static_cast<unsigned>(rng() % 20 + 1));
    f.name = std::string(track) + " - " + artist + " - " + title + (rng() % 2 ? ".mp3" : ".flac");
    if (rng() % 5 != 0) {  // one file in five has no tags
      f.artist = artist;
      f.title = title;
    }
    f.for_markers = f.title.value_or("") + " " + f.name;
    files.push_back(std::move(f));
  }
  return files;
}

template <class F>
double seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::size_t sink = 0;  // keeps results alive

void keys(const std::vector<File>& files, std::size_t from, std::size_t step, std::size_t& out) {
  for (std::size_t i = from; i < files.size(); i += step) {
    const File& f = files[i];
    out += normalize::norm_key(f.artist, f.title, f.name).size();
  }
}

void markers(const std::vector<File>& files, std::size_t from, std::size_t step, std::size_t& out) {
  for (std::size_t i = from; i < files.size(); i += step)
    out += normalize::variant_markers(files[i].for_markers).bits;
}

// How much two threads of plain arithmetic gain over one on this machine right now: the ceiling for
// the two-thread figure (a shared, busy machine gives less than 2).
double machine_parallelism() {
  auto busy = [] {
    volatile double x = 0;
    for (long i = 0; i < 100'000'000; ++i) x = x + 0.5;
  };
  const double one = seconds(busy);
  const double two = seconds([&] {
    std::thread a(busy), b(busy);
    a.join();
    b.join();
  });
  return 2 * one / two;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::vector<File> files = make_files(n);
  normalize::norm_key("warm", "up", std::nullopt);  // compiles the expressions

  const double reference = seconds([&] {
    for (const File& f : files) {
      std::string out;
      for (const std::string* s : {&f.name, &f.for_markers}) {
        icu::UnicodeString::fromUTF8(*s).toUTF8String(out);
      }
      sink += out.size();
    }
  });
  const double t_key = seconds([&] { keys(files, 0, 1, sink); });
  const double t_markers = seconds([&] { markers(files, 0, 1, sink); });
  const double t_two = seconds([&] {
    std::size_t a = 0, b = 0;
    std::thread other([&] {
      keys(files, 1, 2, b);
      markers(files, 1, 2, b);
    });
    keys(files, 0, 2, a);
    markers(files, 0, 2, a);
    other.join();
    sink += a + b;
  });

  const double per = 1e6 / static_cast<double>(n);
  std::printf("normalize_bench: %zu files\n", n);
  std::printf("  norm_key          %7.2f us/file  (%.2f s in all)\n", t_key * per, t_key);
  std::printf("  variant_markers   %7.2f us/file  (%.2f s in all)\n", t_markers * per, t_markers);
  std::printf("  both, one thread  %7.0f files/s\n", static_cast<double>(n) / (t_key + t_markers));
  std::printf(
      "  both, two threads %7.0f files/s  (x%.2f of one thread; plain arithmetic gains x%.2f here now)\n",
      static_cast<double>(n) / t_two, (t_key + t_markers) / t_two, machine_parallelism());
  std::printf(
      "  reference: UTF-8 -> UTF-16 -> UTF-8 of the same texts %.2f us/file; both calls cost x%.1f of it\n",
      reference * per, (t_key + t_markers) / reference);
  return sink == 0 ? 1 : 0;
}
