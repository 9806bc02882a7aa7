// The runner's inside, for its tests: the worker-side updates of the record, the clock they read
// and the stop flag itself. No module uses this header; the program reaches the runner only through
// jobs.h.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "jobs/jobs.h"

namespace tonwart::jobs {

class RunnerInternal {
 public:
  static void set(Runner& runner, const JobChanges& changes) { runner._set(changes); }
  static void phase(Runner& runner, const std::string& name) { runner._phase(name); }
  static void progress(Runner& runner, long long done, long long total) { runner._progress(done, total); }
  // Replaces the monotonic clock that phase() and progress() read. Only before any other use of
  // the runner: the clock itself is not guarded.
  static void set_clock(Runner& runner, std::function<double()> clock) { runner.clock_ = std::move(clock); }
  static StopFlag& stop_flag(Runner& runner) { return runner.stop_event_; }
};

}  // namespace tonwart::jobs
