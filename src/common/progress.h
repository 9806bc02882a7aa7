// What a long phase is handed by whoever runs it: a reporter of its progress and a flag that asks
// it to stop. Phases test the flag before each item and report after each one; the job runner
// supplies both, and a phase called on its own may go without. Waits inside an item (a network
// transfer, a pause between attempts) watch the flag as well and end early with Stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/error.h"

namespace tonwart {

// The stop flag: set, cleared, tested and waited on from any thread.
class StopFlag {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      flag_.store(true);
    }
    changed_.notify_all();
  }
  void clear() { flag_.store(false); }
  bool is_set() const { return flag_.load(); }
  // Waits `seconds`, or less when the flag is set meanwhile; returns whether it is set.
  bool wait_for(double seconds) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return flag_.load(); });
  }

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
};

// A wait inside an item that the stop flag cut short. The phase that meets it ends as it would on
// finding the flag before its next item: the item is left as it was, and nothing counts it as a
// failure.
class Stopped : public Error {
 public:
  using Error::Error;
};

// Progress reporter handed to a phase: (done, total) after each item.
using Progress = std::function<void(long long done, long long total)>;

}  // namespace tonwart
