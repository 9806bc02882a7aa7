// What a long phase is handed by whoever runs it: a reporter of its progress and a flag that asks
// it to stop. Phases test the flag before each item and report after each one; the job runner
// supplies both, and a phase called on its own may go without.
#pragma once

#include <atomic>
#include <functional>

namespace tonwart {

// The stop flag: set, cleared and tested from any thread.
class StopFlag {
 public:
  void set() { flag_.store(true); }
  void clear() { flag_.store(false); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

// Progress reporter handed to a phase: (done, total) after each item.
using Progress = std::function<void(long long done, long long total)>;

}  // namespace tonwart
