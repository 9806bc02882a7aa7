#include "support/folder_swapper.h"

#include <fcntl.h>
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
#ifdef __linux__
  // The link and the real folder trade places in one step, so the folder's path never names
  // nothing: were it missing for a moment, the program under test may rightly make a new folder
  // there, and the real one could not come back.
  if (::symlink(target_.c_str(), parked_.c_str()) != 0) return;
  while (!stop_) {
    if (::renameat2(AT_FDCWD, parked_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0) break;
    ++swaps_;
    hold(hold_);
    if (::renameat2(AT_FDCWD, parked_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0) break;
    hold(hold_);
  }
  ::unlink(parked_.c_str());
#else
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
#endif
}

}  // namespace tonwart::testing
