// Another program that swaps a folder for a link and back, over and over, for tests of what the
// program does while a folder on a file's way changes under it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace tonwart::testing {

namespace fs = std::filesystem;

// While it lives, a thread of its own puts a link to `target` in the place of the real folder
// `folder` (which waits at `parked` meanwhile) for `hold`, brings the real folder back for `hold`,
// and so on; `hold` is best about as long as what is tested takes from its check to its action.
// Where the system can exchange two names in one step (Linux), the folder's path is never without
// an entry. Ends with the real folder back in its place.
class FolderSwapper {
 public:
  FolderSwapper(fs::path folder, fs::path parked, fs::path target, std::chrono::microseconds hold);
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Stops the thread; returns how many times the link stood in the folder's place.
  long stop();

 private:
  void run();

  fs::path folder_, parked_, target_;
  std::chrono::microseconds hold_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> swaps_ = 0;
  std::thread thread_;
};

}  // namespace tonwart::testing
