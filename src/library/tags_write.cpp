// The crash-safe write of a file's tags: the checked file is copied beside itself through the
// platform's one replacement, TagLib saves into the copy, and the copy takes the original's place
// only while the entry still leads to the version that was copied.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/error.h"
#include "library/tags_internal.h"
#include "platform/files.h"
#include "platform/replace.h"

namespace tonwart::tags {

namespace test_seam {
void (*after_step)(WriteStep step, const fs::path& temporary) = nullptr;
}  // namespace test_seam

namespace {

[[noreturn]] void throw_errno(int err, const fs::path& path) {
  platform::throw_errno(err, path.string());
}

void step_done(test_seam::WriteStep step, const fs::path& temporary) {
  if (test_seam::after_step) test_seam::after_step(step, temporary);
}

[[noreturn]] void changed_meanwhile(const fs::path& shown) {
  throw FileChanged("Die Datei wurde inzwischen von einem anderen Programm geändert: " + shown.string());
}

// The entry a write replaces: the checked one, or for a link the file it points to, in the folder
// that holds that file. `shown_folder` is that folder as a path, for the test seam.
struct Target {
  platform::Fd held;  // a folder opened on the way along a link
  int folder = -1;
  std::string name;
  fs::path shown_folder;
};

// Follows the entry of `at` to the file itself: a link the scan indexed as one is written through to
// its target, as a save through a link changes the file it points to. Whatever the way leads to
// must be the very file `file` (the status of the checked descriptor): a link that now stands where
// a file was checked, or that points elsewhere since, means another program changed it meanwhile.
Target target_of(const Opened& at, const fs::path& shown, const struct stat& file) {
  constexpr int MAX_LINKS = 40;  // as the system follows a chain of links
  Target t;
  t.folder = at.folder;
  t.name = at.name;
  t.shown_folder = shown.parent_path();
  for (int links = 0;; ++links) {
    struct stat st;
    if (!platform::stat_at(t.folder, t.name, st, false)) throw_errno(errno, shown);
    if (!S_ISLNK(st.st_mode)) {
      if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) changed_meanwhile(shown);
      return t;
    }
    if (!at.link) changed_meanwhile(shown);
    if (links == MAX_LINKS) throw_errno(ELOOP, shown);
    const auto text = platform::read_link_at(t.folder, t.name);
    if (!text) throw_errno(errno, shown);
    const fs::path link = *text;
    const std::string name = link.filename().string();
    if (name.empty() || name == "." || name == "..") throw Error("Keine reguläre Datei: " + shown.string());
    const fs::path dir = link.parent_path();
    if (!dir.empty()) {
      // The user's link: its way is followed as the system follows it.
      platform::Fd next =
          platform::open_at(link.is_absolute() ? AT_FDCWD : t.folder, dir.string(), O_RDONLY | O_DIRECTORY);
      if (!next.valid()) throw_errno(errno, shown);
      t.held = std::move(next);
      t.folder = t.held.get();
      t.shown_folder = link.is_absolute() ? dir : (t.shown_folder / dir).lexically_normal();
    }
    t.name = name;
  }
}

// The file a write copies: the checked one, or when the caller holds none, whatever the entry names
// now (a link followed only for an entry indexed as one), opened into `reopened`.
int file_to_copy(const Opened& at, const fs::path& path, platform::Fd& reopened) {
  if (at.file >= 0) return at.file;
  reopened =
      platform::open_at(at.folder, at.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | (at.link ? 0 : O_NOFOLLOW));
  if (!reopened.valid() && errno == ELOOP) changed_meanwhile(path);
  if (!reopened.valid()) throw_errno(errno, path);
  return reopened.get();
}

// Creates the hidden temporary beside the target (named by `name`), first clearing away the stale

}  // namespace

// The temporary is made in the folder that holds the file, through the descriptor that the caller's
// checks opened: its path may lead elsewhere by now (a folder on the way swapped for a link), the
// descriptor still names the checked folder. The copy is read from the checked file's descriptor
// and the final rename is relative to that folder, so every step acts on what was checked. The
// temporary keeps the extension: TagLib picks the file class by it (one too long to fit is left
// off; TagLib then goes by the content).
void write_safely(const Opened& at, const fs::path& path, const Edit& edit) {
  platform::Fd reopened;
  const int file = file_to_copy(at, path, reopened);
  // The version that is copied: the file's status before the first byte is read.
  struct stat copied;
  if (::fstat(file, &copied) != 0) throw_errno(errno, path);
  if (!S_ISREG(copied.st_mode)) throw Error("Keine reguläre Datei: " + path.string());
  const Target target = target_of(at, path, copied);
  // In place, a read-only file could not be saved; the rename must not get round that.
  if (!platform::may_write_at(target.folder, target.name)) throw_errno(errno, path);

  platform::Replacement next(target.folder, target.name, fs::path(target.name).extension().string(),
                             target.shown_folder, path);
  next.copy_from(file, copied);
  step_done(test_seam::WriteStep::copied, next.temporary());
  {
    StreamFile copy(next.fd(), true, next.temporary_name(), path, false);
    TagLib::FileRef& ref = copy.ref();
    const auto container = ref.isNull() ? nullptr : container_of(ref.file(), true);
    if (!container) throw Error("Dieses Dateiformat kann keine Tags aufnehmen: " + path.string());
    const Id3v1Changes v1 = edit(*container);
    if (!container->save(path, v1)) throw Error("Tags konnten nicht gespeichert werden: " + path.string());
  }
  step_done(test_seam::WriteStep::saved, next.temporary());
  next.sync();
  step_done(test_seam::WriteStep::synced, next.temporary());
  next.copy_attributes(file);
  step_done(test_seam::WriteStep::attributes_copied, next.temporary());
  // Another program may have saved the file while its new version was prepared, by replacing it or
  // writing into it: replacing it now would lose that save. Whatever changed (even only its mode or
  // times) counts, as nothing tells a harmless change from a save.
  if (!next.commit(&copied)) changed_meanwhile(path);
}

ByName by_name(const fs::path& path) {
  ByName b;
  const fs::path parent = path.parent_path();
  b.folder = platform::open_at(AT_FDCWD, parent.empty() ? "." : parent.string(), O_RDONLY | O_DIRECTORY);
  if (!b.folder.valid()) throw_errno(errno, path);
  const std::string name = path.filename().string();
  b.file = platform::open_at(b.folder.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!b.file.valid()) throw_errno(errno, path);
  struct stat st;
  const bool link = platform::stat_at(b.folder.get(), name, st, false) && S_ISLNK(st.st_mode);
  b.at = Opened{b.folder.get(), name, b.file.get(), link};
  return b;
}

}  // namespace tonwart::tags
