#include "support/folder_swapper.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tonwart::testing {

namespace {

// Busy for a moment: a short sleep lasts many times longer than asked.
void hold(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

FolderSwapper::FolderSwapper(fs::path folder, fs::path parked, fs::path target,
                             std::chrono::microseconds hold)
    : folder_(std::move(folder)), parked_(std::move(parked)), target_(std::move(target)), hold_(hold) {
  thread_ = std::thread([this] { run(); });
}

FolderSwapper::~FolderSwapper() {
  stop();
}

long FolderSwapper::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return swaps_;
}

void FolderSwapper::run() {
  while (!stop_) {
    if (std::rename(folder_.c_str(), parked_.c_str()) != 0) {
      std::this_thread::yield();
      continue;
    }
    if (::symlink(target_.c_str(), folder_.c_str()) == 0) {
      ++swaps_;
      hold(hold_);
      ::unlink(folder_.c_str());
    }
    std::rename(parked_.c_str(), folder_.c_str());
    hold(hold_);
  }
}

}  // namespace tonwart::testing
