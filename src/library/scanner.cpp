#include "library/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/error.h"
#include "common/log.h"
#include "common/strings.h"
#include "library/tags.h"
#include "platform/files.h"

namespace tonwart::scanner {

const Columns RESET = {
    {"fp_raw", db::Value()},
    {"fp_str", db::Value()},
    {"fp_done", 0},
    {"mbid", db::Value()},
    {"ac_score", db::Value()},
    {"lk_year", db::Value()},
    {"lk_genre", db::Value()},
    {"lk_genre_votes", db::Value()},
    {"lk_lang", db::Value()},
    {"lookup_done", 0},
    {"lang_code", db::Value()},
    {"lang_prob", db::Value()},
    {"lang_src", db::Value()},
    {"lang_done", 0},
    {"bandwidth", db::Value()},
    {"cliff", db::Value()},
};

namespace {

// The analysis columns (size, mtime, duration, bitrate, fmt, lossless, hash, six tags, error null,
// is_link), built from audio_info, then read, then the hash; the first failure is thrown. A file
// that is not a plain file fails at once (opening a pipe would block the scan).
Columns analyse(const std::string& path, const FileStatus& st);

constexpr std::size_t ERROR_CHARS = 300;
constexpr int COMMIT_EVERY = 50;

[[noreturn]] void fail_errno(const std::string& path, int err) {
  platform::throw_errno(err, path);
}

std::string without_trailing_slash(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

using platform::Fd;

// Reads up to `n` bytes from `offset`, fewer only at the end of the file.
std::size_t read_at(int fd, unsigned char* buf, std::size_t n, off_t offset, const std::string& path) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_errno(path, errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void walk(const std::string& dir, bool is_root, std::vector<std::string>& out,
          std::vector<UnlistedFolder>* unlisted) {
  // The root "/" has the text "" so that joined paths start with a single "/".
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) {
    if (unlisted) unlisted->push_back({dir, std::generic_category().message(errno)});
    return;
  }
  std::vector<std::string> subdirs;
  int read_error = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      read_error = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.front() == '.') continue;
    std::string path = dir + "/" + std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {  // some file systems do not fill in the type
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (!(is_root && name == DUP_DIR)) subdirs.emplace_back(name);
      continue;
    }
    if (!tags::is_audio(path)) continue;
    if (type == DT_LNK) {
      // A link to a folder is neither entered nor listed; a dangling link is listed like a file.
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    out.push_back(std::move(path));
  }
  ::closedir(d);
  // A listing that broke off may have missed entries: treat the folder as not listed.
  if (read_error && unlisted) unlisted->push_back({dir, std::generic_category().message(read_error)});
  for (const auto& sub : subdirs) walk(dir + "/" + sub, false, out, unlisted);
}

// A fixed set of threads working through a queue of analyses. The destructor drops what has not
// started and waits for what has, so nothing outlives a scan that ends early.
class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::future<Columns> submit(std::string path, FileStatus st) {
    std::packaged_task<Columns()> task([path = std::move(path), st] { return analyse(path, st); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result;
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<Columns()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();  // a failure is stored in the future
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Columns()>> queue_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// What is known about one listed file before its turn: its row and status, and its analysis when
// one is needed (running on the pool, or done at its turn when there is no pool).
struct Pending {
  std::exception_ptr lookup_error;  // ends the scan at this file's turn
  std::optional<std::int64_t> id;
  db::Value size, mtime;
  std::exception_ptr status_error;  // recorded on the file's row
  FileStatus st;
  bool unchanged = false;
  std::optional<std::future<Columns>> analysis;
};

std::string update_sql(const Columns& cols) {
  std::string sql = "UPDATE files SET ";
  for (const auto& [name, value] : cols) sql += name + " = ?, ";
  return sql + "seen = ? WHERE id = ?";
}

std::string insert_sql(const Columns& cols, bool upsert) {
  std::string names = "path", marks = "?", updates;
  for (const auto& [name, value] : cols) {
    names += ", " + name;
    marks += ", ?";
    updates += name + " = excluded." + name + ", ";
  }
  std::string sql = "INSERT INTO files(" + names + ", seen) VALUES(" + marks + ", ?)";
  if (upsert) sql += " ON CONFLICT(path) DO UPDATE SET " + updates + "seen = excluded.seen";
  return sql;
}

db::Params values(const Columns& cols) {
  db::Params params;
  params.reserve(cols.size() + 3);
  for (const auto& [name, value] : cols) params.push_back(value);
  return params;
}

}  // namespace

// ---- single files ----------------------------------------------------------------------------

namespace {

FileStatus status_of(const struct stat& st, bool link) {
  return FileStatus{static_cast<std::int64_t>(st.st_size), platform::mtime_seconds(st), S_ISREG(st.st_mode),
                    link};
}

// Takes the status of the listed files relative to their folder, kept open while its files come
// one after another in walk order: the kernel then resolves one name per file instead of the
// whole path, which is most of a rescan's time. Falls back to the full path when the folder
// cannot be opened.
class FolderStatus {
 public:
  FolderStatus() = default;
  FolderStatus(const FolderStatus&) = delete;
  FolderStatus& operator=(const FolderStatus&) = delete;
  ~FolderStatus() {
    if (fd_ >= 0) ::close(fd_);
  }

  FileStatus operator()(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return file_status(path);
    const std::string_view folder(path.data(), slash);
    if (!open_ || folder != folder_) {
      open_ = true;
      if (fd_ >= 0) ::close(fd_);
      folder_.assign(folder);
      fd_ = ::open(folder_.empty() ? "/" : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd_ < 0) return file_status(path);
    // The entry itself first: one call for a plain file, a second one only for a link.
    const char* name = path.c_str() + slash + 1;
    struct stat st;
    if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(path, errno);
    if (!S_ISLNK(st.st_mode)) return status_of(st, false);
    if (::fstatat(fd_, name, &st, 0) != 0) fail_errno(path, errno);
    return status_of(st, true);
  }

 private:
  bool open_ = false;  // whether folder_ was tried
  std::string folder_;
  int fd_ = -1;
};

}  // namespace

FileStatus file_status(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) fail_errno(path, errno);
  if (!S_ISLNK(st.st_mode)) return status_of(st, false);
  if (::stat(path.c_str(), &st) != 0) fail_errno(path, errno);
  return status_of(st, true);
}

namespace {

// The components of a path text, without empty and "." components; an absolute path starts with "/".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool below_root(const std::string& path, const std::string& root, std::vector<std::string>* rest) {
  if (root.empty()) return false;  // no root known
  const auto p = components(path), r = components(root);
  // A rest that climbs with ".." would leave the root: not below it.
  const bool below = p.size() > r.size() && std::equal(r.begin(), r.end(), p.begin()) &&
                     std::none_of(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end(),
                                  [](const std::string& c) { return c == ".."; });
  if (below && rest) rest->assign(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
  return below;
}

FileStatus check_indexed(const std::string& root, const std::string& path, std::optional<bool> was_link) {
  return open_indexed(root, path, was_link).status;
}

IndexedFile open_indexed(const std::string& root, const std::string& path, std::optional<bool> was_link) {
  std::vector<std::string> rest;
  Fd dir;
  std::string name;
  if (below_root(path, root, &rest)) {
    // The root itself, and any link above it, is followed; every folder below it is opened
    // without following a link.
    dir.reset(::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) fail_errno(path, errno);
    for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
      const int next = ::openat(dir.get(), rest[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
        throw tonwart::Error("Der Weg zur Datei führt über einen Ordner-Link: " + path, "folder_link");
      if (next < 0) fail_errno(path, errno);
      dir.reset(next);
    }
    name = rest.back();
  } else {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    dir.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) fail_errno(path, errno);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno(path, errno);
  const bool link = S_ISLNK(st.st_mode);
  if (link && was_link == false)
    throw tonwart::Error("An Stelle der Datei liegt jetzt ein Link: " + path, "link_replaced");
  // Without blocking: a pipe put in place of the file would otherwise hold the caller forever. An
  // entry that was no link is opened as none, should a link take its place in between.
  Fd file(::openat(dir.get(), name.c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (!file.valid() && !link && errno == ELOOP)
    throw tonwart::Error("An Stelle der Datei liegt jetzt ein Link: " + path, "link_replaced");
  if (!file.valid()) fail_errno(path, errno);
  if (::fstat(file.get(), &st) != 0) fail_errno(path, errno);
  if (!S_ISREG(st.st_mode)) throw tonwart::Error("Keine reguläre Datei: " + path, "not_regular");
  return {std::move(file), status_of(st, link), std::move(dir), std::move(name)};
}

std::string file_hash(const std::string& path, std::uintmax_t size) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) fail_errno(path, errno);
  // One buffer per thread: the scan's workers hash file after file.
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[CHUNK]);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
    throw tonwart::Error("SHA-1 unavailable");
  std::string size_text = std::to_string(size);
  EVP_DigestUpdate(ctx.get(), size_text.data(), size_text.size());
  std::size_t n = read_at(f.get(), buf.get(), CHUNK, 0, path);
  EVP_DigestUpdate(ctx.get(), buf.get(), n);
  if (size > 2 * CHUNK) {
    n = read_at(f.get(), buf.get(), CHUNK, static_cast<off_t>(size - CHUNK), path);
    EVP_DigestUpdate(ctx.get(), buf.get(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return strings::to_hex(std::span<const std::uint8_t>(digest, len));
}

namespace {

Columns analyse(const std::string& path, const FileStatus& st) {
  if (!st.regular) throw tonwart::Error("Keine reguläre Datei: " + path, "not_regular");
  const tags::Analysis analysis = tags::analyse(path);
  const tags::AudioInfo& info = analysis.info;
  const tags::TagSet& t = analysis.tags;
  std::string hash = file_hash(path, static_cast<std::uintmax_t>(st.size));
  return Columns{{"size", st.size},
                 {"mtime", st.mtime},
                 {"duration", info.duration},
                 {"bitrate", info.bitrate},
                 {"fmt", info.fmt},
                 {"lossless", info.lossless ? 1 : 0},
                 {"hash", hash},
                 {"artist", t.artist},
                 {"title", t.title},
                 {"album", t.album},
                 {"genre", t.genre},
                 {"year", t.year},
                 {"comment", t.comment},
                 {"error", db::Value()},
                 {"error_cause", db::Value()},
                 {"is_link", st.link ? 1 : 0}};
}

}  // namespace

void refresh_file(db::Connection& conn, const std::string& path) {
  FileStatus st = file_status(path);
  tags::TagSet t = tags::read(path);
  // The content hash follows the written bytes: the file is no longer a byte copy of its twin, and a
  // later rename of it is recognised by what it now holds.
  const std::string hash = file_hash(path, static_cast<std::uintmax_t>(st.size));
  conn.execute(
      "UPDATE files SET size = ?, mtime = ?, hash = ?, genre = ?, year = ?, comment = ?, artist = ?, title = "
      "?, album = ? WHERE path = ?",
      {st.size, st.mtime, hash, t.genre, t.year, t.comment, t.artist, t.title, t.album, path});
}

void index_file(db::Connection& conn, const std::string& path) {
  Columns cols = analyse(path, file_status(path));
  cols.insert(cols.end(), RESET.begin(), RESET.end());
  db::Value g = conn.scalar("SELECT coalesce(max(seen), 0) FROM files");
  db::Params params = values(cols);
  params.insert(params.begin(), path);
  params.push_back(g);
  conn.execute(insert_sql(cols, true), params);
}

// ---- walk and scan ---------------------------------------------------------------------------

std::vector<std::string> iter_audio(const std::string& root, std::vector<UnlistedFolder>* unlisted) {
  std::vector<std::string> out;
  walk(without_trailing_slash(root), true, out, unlisted);
  return out;
}

namespace {

// What a scan commits is derived from the files and found again by the next scan, so its commits
// need not wait for the disk: with the write-ahead journal a power loss can then only lose the last
// commits, never damage the database. The connection's own setting is restored afterwards, so
// other work on it (backups of written tags, moves) keeps waiting for the disk.
class RelaxedSync {
 public:
  explicit RelaxedSync(db::Connection& conn) : conn_(conn) {
    previous_ = conn_.scalar("PRAGMA synchronous").as_int();
    conn_.execute_script("PRAGMA synchronous = NORMAL");
  }
  ~RelaxedSync() {
    try {
      conn_.execute_script("PRAGMA synchronous = " + std::to_string(previous_));
    } catch (...) {
    }
  }

 private:
  db::Connection& conn_;
  std::int64_t previous_ = 2;
};

}  // namespace

namespace {

// Looks up and analyses the listed files ahead of their turn: analyses run on the pool within a
// bounded window, while everything that touches the database stays on the scanning thread, in list
// order, so the outcome equals that of the plain sequential loop.
class LookAhead {
 public:
  LookAhead(db::Connection& conn, const std::vector<std::string>& paths, unsigned threads)
      : conn_(conn), paths_(paths) {
    if (threads == 1) return;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    pool_.emplace(threads);
    window_ = std::min<std::size_t>(64, 8 * threads);
  }

  // What is known of file i; called for i = 0, 1, 2, ... in turn.
  Pending take(std::size_t i) {
    while (next_ < paths_.size() && next_ <= i + window_) ahead_.push_back(look(paths_[next_++]));
    Pending p = std::move(ahead_.front());
    ahead_.pop_front();
    return p;
  }

 private:
  Pending look(const std::string& path) {
    Pending p;
    try {
      if (auto row = conn_.query_one("SELECT id, size, mtime FROM files WHERE path = ?", {path})) {
        p.id = (*row)[0].as_int();
        p.size = (*row)[1];
        p.mtime = (*row)[2];
      }
    } catch (...) {
      p.lookup_error = std::current_exception();
      return p;
    }
    try {
      p.st = status_(path);
      p.unchanged = p.id && !p.size.is_null() && !p.mtime.is_null() && p.size.as_int() == p.st.size &&
                    p.mtime.as_real() == p.st.mtime;
      if (!p.unchanged && pool_) p.analysis = pool_->submit(path, p.st);
    } catch (...) {
      p.status_error = std::current_exception();
    }
    return p;
  }

  db::Connection& conn_;
  const std::vector<std::string>& paths_;
  std::optional<Pool> pool_;
  std::size_t window_ = 0;  // how many files beyond the current one are looked up and analysed
  std::deque<Pending> ahead_;
  FolderStatus status_;
  std::size_t next_ = 0;  // the next path to look up
};

// Writes one file's row in scan generation g: its seen mark when unchanged, its analysis otherwise,
// or its failure. A failure to look up its row ends the scan.
void store(db::Connection& conn, const std::string& path, Pending& p, std::int64_t g, ScanResult& result,
           std::unordered_set<std::int64_t>& inserted) {
  if (p.lookup_error) std::rethrow_exception(p.lookup_error);
  try {
    if (p.status_error) std::rethrow_exception(p.status_error);
    if (p.unchanged) {
      // The link mark too: a database written before the mark existed learns it here.
      conn.execute("UPDATE files SET seen = ?, is_link = ? WHERE id = ?", {g, p.st.link ? 1 : 0, *p.id});
      ++result.unchanged;
      return;
    }
    Columns cols = p.analysis ? p.analysis->get() : analyse(path, p.st);
    if (p.id) {
      cols.insert(cols.end(), RESET.begin(), RESET.end());
      db::Params params = values(cols);
      params.push_back(g);
      params.push_back(*p.id);
      conn.execute(update_sql(cols), params);
      ++result.updated;
    } else {
      db::Params params = values(cols);
      params.insert(params.begin(), path);
      params.push_back(g);
      conn.execute(insert_sql(cols, false), params);
      inserted.insert(conn.last_insert_rowid());
      ++result.new_;
    }
  } catch (...) {
    ++result.errors;
    const std::exception_ptr failure = std::current_exception();
    const std::string cause = cause_of(failure);
    conn.execute(
        "INSERT INTO files(path, error, error_cause, seen) VALUES(?, ?, ?, ?) "
        "ON CONFLICT(path) DO UPDATE SET error = excluded.error, error_cause = excluded.error_cause, "
        "seen = excluded.seen",
        {path, std::string(strings::utf8_prefix_chars(message_of(failure), ERROR_CHARS)),
         cause.empty() ? db::Value() : db::Value(cause), g});
  }
}

// A file renamed or moved within the library since the last scan keeps its row when the row holds
// changes the user can undo (applied or undone proposals): the row takes the new path, with its id,
// its results, proposals and backups, and the row this scan inserted for the new path goes. The
// file is recognised by its content hash and size, when exactly one new row and one row not met
// this time carry them.
void follow_renamed(db::Connection& conn, const std::string& base, std::int64_t g,
                    const std::unordered_set<std::int64_t>& inserted) {
  if (inserted.empty()) return;
  const auto left = conn.query(
      "SELECT id, hash, size FROM files f WHERE seen != ?1 AND substr(path, 1, length(?2)) = ?2 AND hash IS "
      "NOT "
      "NULL AND EXISTS (SELECT 1 FROM proposals p WHERE p.file_id = f.id AND p.status IN ('applied', "
      "'undone'))",
      {g, base + "/"});
  for (const db::Row& old : left) {
    std::vector<db::Row> found;
    for (db::Row& r : conn.query("SELECT id, path, mtime, is_link FROM files WHERE hash = ? AND size = ? AND "
                                 "id != ?",
                                 {old[1], old[2], old[0]}))
      if (inserted.contains(r[0].as_int())) found.push_back(std::move(r));
    const bool alone = conn.scalar("SELECT count(*) FROM files WHERE hash = ? AND size = ? AND seen != ?",
                                   {old[1], old[2], g})
                           .as_int() == 1;
    if (found.size() != 1 || !alone) continue;
    const db::Row& now = found.front();
    conn.execute("DELETE FROM files WHERE id = ?", {now[0]});
    conn.execute("UPDATE files SET path = ?, mtime = ?, is_link = ?, seen = ? WHERE id = ?",
                 {now[1], now[2], now[3], g, old[0]});
  }
}

// Removes the rows below the root that scan generation g did not meet.
void remove_unmet(db::Connection& conn, const std::string& base, const std::vector<UnlistedFolder>& unlisted,
                  std::int64_t g, ScanResult& result) {
  // Rows below a folder that could not be listed were not met, but their files may well exist:
  // count them as met rather than throw away their results.
  const char* spare = "UPDATE files SET seen = ?1 WHERE seen != ?1 AND substr(path, 1, length(?2)) = ?2";
  for (const auto& u : unlisted) conn.execute(spare, {g, u.path + "/"});
  // substr and length count characters, so the prefix test is by characters.
  result.removed = conn.execute("DELETE FROM files WHERE seen != ?1 AND substr(path, 1, length(?2)) = ?2",
                                {g, base + "/"});
}

}  // namespace

ScanResult scan(db::Connection& conn, const std::string& root, const Progress& progress, const StopFlag* stop,
                unsigned threads) {
  RelaxedSync relaxed(conn);
  auto stopped = [&] { return stop && stop->is_set(); };
  const std::string base = without_trailing_slash(root);
  std::vector<UnlistedFolder> unlisted;
  const std::vector<std::string> paths = iter_audio(base, &unlisted);
  for (const auto& u : unlisted)
    log::get("scanner")->warn("cannot list folder {} ({}); the library rows below it are kept", u.path,
                              u.reason);

  const std::int64_t g = conn.scalar("SELECT coalesce(max(seen), 0) + 1 FROM files").as_int();
  const long long total = static_cast<long long>(paths.size());
  ScanResult result;
  LookAhead ahead(conn, paths, threads);
  std::unordered_set<std::int64_t> inserted;
  for (std::size_t i = 0; i < paths.size() && !stopped(); ++i) {
    Pending p = ahead.take(i);
    store(conn, paths[i], p, g, result, inserted);
    if (i % COMMIT_EVERY == 0) conn.commit();
    if (progress) progress(static_cast<long long>(i) + 1, total);
  }
  if (!stopped()) {
    follow_renamed(conn, base, g, inserted);
    remove_unmet(conn, base, unlisted, g, result);
  }
  conn.commit();
  return result;
}

}  // namespace tonwart::scanner
