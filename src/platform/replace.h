// The one crash-safe replacement of a file: its new version is prepared under a hidden name beside
// it, flushed to the disk and renamed over it, and the folder entry is flushed after. A process
// killed at any moment leaves either the old file or the new one in place, never a mix, plus at most
// a hidden leftover that a later replacement of the same file clears away once it is an hour old.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tonwart::platform {

// How a replacement names its temporary (".<name><mark>XXXXXX<suffix>") and which leftovers of the
// same file it clears away first: the hour-old ones, or with `clear_all` every entry whose name
// starts with ".<name><mark>", for a file that no two processes replace at once.
struct Naming {
  std::string mark = ".tonwart-";
  bool clear_all = false;
};

// A new version of the entry `name` in the folder `folder` (held open by the caller, which keeps it
// open while this lives), written through fd() and put in place by commit(). Until then the hidden
// temporary ".<name>.tonwart-XXXXXX<suffix>" is this object's: it is removed when the object goes
// without a commit. The name is shortened (on a UTF-8 boundary) to fit the folder's limit, and
// `suffix` is left off when even so it would not fit. Failures are thrown (throw_errno) naming `shown`,
// the file as the user knows it. Not thread-safe; separate objects may be used from several threads.
class Replacement {
 public:
  // Creates the temporary (owner-only), first removing the hour-old leftovers of the same file.
  // `shown_folder` is the folder as a path, for temporary().
  Replacement(int folder, std::string name, const std::string& suffix, const fs::path& shown_folder,
              fs::path shown, const Naming& naming = {});
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  int fd() const { return fd_.get(); }
  // The temporary's path (by the folder's path as given).
  const fs::path& temporary() const { return temporary_; }
  const std::string& temporary_name() const { return name_; }

  // Copies the bytes of the open file `original` (whose status is `st`) into the temporary, then
  // its permission bits and, where this process may, its owner and group.
  void copy_from(int original, const struct stat& st);
  // Writes all of `text` at the temporary's offset, retrying interrupted calls.
  void write(std::string_view text);
  // Gives the temporary the permission bits `mode`.
  void set_mode(mode_t mode);
  // Flushes the temporary's bytes to the disk.
  void sync();
  // Copies the extended attributes of the open file `original` onto the temporary.
  void copy_attributes(int original);

  // Closes the temporary (a failure of the last write is thrown) and, when the entry `name` is still
  // the version `expected` (same_version; nullptr: whatever is there), renames the temporary over it
  // and flushes the folder; a failure of that last flush is only logged, as the new file is in place.
  // Returns false, leaving the entry alone and removing the temporary, when the entry has changed.
  bool commit(const struct stat* expected);

 private:
  int folder_;
  std::string target_;
  fs::path shown_;
  std::string name_;
  fs::path temporary_;
  Fd fd_;
};

// Replaces the file `file` with `text` as a Replacement does, the new file readable and writable by
// its owner only (0600) from its creation. Throws tonwart::Error naming the file on failure.
void replace_file_private(const fs::path& file, const std::string& text);

}  // namespace tonwart::platform
