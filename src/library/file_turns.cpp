/*
 * Keeps one process-wide set of busy path texts: constructing a FileTurn blocks until its path is
 * absent, then inserts it; destroying it erases the path and wakes the waiters.
 */
#include "library/file_turns.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "library/file_turns_internal.h"

namespace tonwart::file_turns {

namespace test_seam {
void (*on_wait)(const std::string& path) = nullptr;
}  // namespace test_seam

namespace {

class BusyPaths {
 public:
  void acquire(const std::string& path) {
    std::unique_lock lock(mutex_);
    if (busy_.contains(path) && test_seam::on_wait) {
      // The hook runs unlocked so that it can itself start or end turns; the wait below rechecks
      // the set.
      lock.unlock();
      test_seam::on_wait(path);
      lock.lock();
    }
    freed_.wait(lock, [&] { return !busy_.contains(path); });
    busy_.insert(path);
  }
  void release(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(path);
    }
    // Waiters for different paths share this condition variable, so waking just one could miss the
    // right one.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::unordered_set<std::string> busy_;
};

BusyPaths& busy_paths() {
  static BusyPaths paths;
  return paths;
}

}  // namespace

FileTurn::FileTurn(std::string path) : path_(std::move(path)) {
  busy_paths().acquire(path_);
}

FileTurn::~FileTurn() {
  busy_paths().release(path_);
}

}  // namespace tonwart::file_turns
