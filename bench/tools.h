// What the benchmarks share: the test models, timers and running a tool.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tonwart::bench {

// The weightless test models beside the project.
inline const std::filesystem::path SHARED_MODELS =
    std::filesystem::path(TONWART_SOURCE_DIR) / ".." / "shared" / "models";
inline const std::filesystem::path TINY = SHARED_MODELS / "for-tests-ggml-tiny.bin";
inline const std::filesystem::path SILERO = SHARED_MODELS / "for-tests-silero-v6.2.0-ggml.bin";

// Wall seconds that f takes.
template <typename F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds, user and system, of `who` (RUSAGE_SELF, RUSAGE_CHILDREN) so far.
inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Runs a tool; throws with its error output when it fails.
inline void run_tool(const std::vector<std::string>& argv) {
  auto r = platform::run_process(argv);
  if (r.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace tonwart::bench
