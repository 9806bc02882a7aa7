// The two clocks of the program, in seconds as a double.
#pragma once

#include <chrono>

namespace tonwart::clock {

// Wall-clock seconds since the epoch, with fraction: the time stored in the database.
inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds on the monotonic clock, for intervals (its zero has no meaning).
inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tonwart::clock
