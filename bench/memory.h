// Memory figures of a process from /proc, shared by the benchmarks.
#pragma once

#include <fstream>
#include <string>

namespace tonwart::bench {

// A "VmXxx:" figure of /proc/<pid>/status in kB ("self" for this process), -1 when absent.
inline long status_kb(const char* key, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Lets VmHWM start again from the current size, so each step's peak is measured by itself.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tonwart::bench
