// One turn at a time per file, process-wide. Applying or undoing proposals writes a file's tags and
// moving duplicates (or moving them back) moves files; requests on their own connections may do
// either at the same moment, and two of them must never act on one file at once. A turn names the
// file by its stored path text.
//
// Thread-safety: all of it. A waiting turn must hold no open write transaction on its connection,
// or the turn it waits for could block on the database and never end.
#pragma once

#include <string>

namespace tonwart::file_turns {

// Holds the turn of `path` for its lifetime; waits while another turn on the same path is under way.
class FileTurn {
 public:
  explicit FileTurn(std::string path);
  ~FileTurn();
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;

 private:
  std::string path_;
};

}  // namespace tonwart::file_turns
