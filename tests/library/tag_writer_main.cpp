// Writes tags to the given files over and over until it is killed, alternating between two complete
// sets of values, so that a test can kill it at any moment and then check that every file holds one
// whole state. Prints "running" once the first round is done.
#include <cstdio>
#include <exception>
#include <string>

#include "library/tags.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tag_writer FILE...\n");
    return 2;
  }
  for (long round = 0;; ++round) {
    std::string set = round % 2 == 0 ? "A" : "B";
    for (int i = 1; i < argc; ++i) {
      try {
        tonwart::tags::write(argv[i], {{"artist", "Artist " + set},
                                       {"title", "Title " + set},
                                       {"album", "Album " + set},
                                       {"genre", "Genre " + set},
                                       {"year", set == "A" ? "1999" : "2001"},
                                       {"comment", "Comment " + set}});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
    }
    if (round == 0) {
      std::printf("running\n");
      std::fflush(stdout);
    }
  }
}
