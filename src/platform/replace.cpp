#include "platform/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace tonwart::platform {

namespace {

// Leftovers of ours (from a process killed mid-write) older than this are removed on the next
// replacement of the same file; younger ones may belong to a write still under way in another process.
constexpr auto STALE_TEMPORARY = std::chrono::hours(1);
constexpr std::size_t TEMP_RANDOM = 6;  // the XXXXXX of mkstemps

// The temporary's name up to its random part: ".<name>.tonwart-". A name near the folder's limit on
// name length is cut, on a UTF-8 character boundary, so that prefix, random part and `suffix` fit.
std::string temporary_prefix(const std::string& name, const std::string& mark, const std::string& suffix,
                             std::size_t limit) {
  const std::size_t fixed = 1 + mark.size() + TEMP_RANDOM + suffix.size();
  const std::size_t room = limit > fixed ? limit - fixed : 0;
  return "." + std::string(strings::utf8_prefix_bytes(name, room)) + mark;
}

// Removes leftovers of this file (".<name>.tonwart-XXXXXX<ext>", the name shortened as by
// temporary_prefix) that a killed process left behind in `folder`. They are hidden, so the scanner
// never indexes them meanwhile. Two long names that share their shortened form share their leftovers
// too; an hour-old leftover belongs to no write under way, whichever file it was made for.
// With `all`, every entry named by `prefix` goes at once.
void remove_stale_temporaries(int folder, const std::string& prefix, const std::string& suffix, bool all) {
  std::vector<std::string> names;
  try {
    names = list_folder(folder, {});
  } catch (const Error&) {
    return;  // the replacement itself will say what is wrong with the folder
  }
  auto now = std::chrono::system_clock::now();
  for (const std::string& name : names) {
    if (all) {
      if (name.starts_with(prefix)) unlink_at(folder, name);
      continue;
    }
    if (name.size() != prefix.size() + TEMP_RANDOM + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      continue;
    std::string_view random = std::string_view(name).substr(prefix.size(), TEMP_RANDOM);
    if (!std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c); })) continue;
    struct stat st;
    if (!stat_at(folder, name, st, false) || !S_ISREG(st.st_mode)) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) > STALE_TEMPORARY) unlink_at(folder, name);
  }
}

}  // namespace

Replacement::Replacement(int folder, std::string name, const std::string& suffix,
                         const fs::path& shown_folder, fs::path shown, const Naming& naming)
    : folder_(folder), target_(std::move(name)), shown_(std::move(shown)) {
  const std::size_t limit = name_limit(folder_);
  std::string kept = suffix;
  if (1 + naming.mark.size() + TEMP_RANDOM + kept.size() > limit) kept.clear();
  const std::string prefix = temporary_prefix(target_, naming.mark, kept, limit);
  remove_stale_temporaries(folder_, prefix, kept, naming.clear_all);
  fd_ = create_temporary_at(folder_, prefix, TEMP_RANDOM, kept, name_, shown_);
  temporary_ = shown_folder / name_;
}

Replacement::~Replacement() {
  fd_.reset();
  if (!name_.empty()) unlink_at(folder_, name_);
}

void Replacement::copy_from(int original, const struct stat& st) {
  copy_bytes(original, fd_.get(), shown_, shown_);
  if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) throw_errno(errno, shown_.string());
  // Keeping the owner needs privileges; a file we may write but do not own becomes ours, as any editor's
  // save.
  if (::fchown(fd_.get(), st.st_uid, st.st_gid) != 0)
    (void)::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid);
}

void Replacement::write(std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw_errno(errno, shown_.string());
    done += static_cast<std::size_t>(put);
  }
}

void Replacement::set_mode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) throw_errno(errno, shown_.string());
}

void Replacement::sync() {
  fsync_fd(fd_.get(), shown_);
}

void Replacement::copy_attributes(int original) {
  try {
    copy_xattrs(original, fd_.get());
  } catch (const std::system_error& e) {
    throw_errno(e.code().value(), shown_.string());
  }
}

bool Replacement::commit(const struct stat* expected) {
  fd_.close_checked(shown_);
  if (expected) {
    struct stat now;
    if (!stat_at(folder_, target_, now, false) || !same_version(now, *expected)) {
      unlink_at(folder_, name_);
      name_.clear();
      return false;
    }
  }
  if (!rename_at(folder_, name_, folder_, target_)) throw_errno(errno, shown_.string());
  name_.clear();
  try {
    fsync_fd(folder_, temporary_.parent_path());
  } catch (const std::exception& e) {
    log::get("tonwart")->warn("folder entry not flushed to disk: {}", e.what());
  }
  return true;
}

void replace_file_private(const fs::path& file, const std::string& text) {
  const fs::path parent = file.parent_path();
  Fd folder = open_at(AT_FDCWD, parent.empty() ? "." : parent.string(), O_RDONLY | O_DIRECTORY);
  if (!folder.valid()) throw_errno(errno, file.string());
  Replacement next(folder.get(), file.filename().string(), "", parent, file);
  next.write(text);
  next.sync();
  next.commit(nullptr);
}

}  // namespace tonwart::platform
