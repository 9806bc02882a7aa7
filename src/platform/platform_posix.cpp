// Places, child processes, opening/revealing, the folder chooser and random bytes on macOS and Linux.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/platform.h"

#ifdef __APPLE__
#include <copyfile.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#else
#include <sys/xattr.h>
#endif

extern char** environ;

namespace tonwart::platform {

namespace {

constexpr const char* CHOOSER_PROMPT = "Musikordner / Cartella musicale";

// How often a running child is checked for having exited while its pipes stay open
// (a program it started in the background may have inherited them).
constexpr int EXIT_CHECK_MS = 100;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor once; -1 means already closed.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A pipe whose ends are not inherited by any child started concurrently from another thread.
void make_pipe(int fds[2]) {
#ifdef __APPLE__
  // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT keeps our own children from inheriting the ends.
  if (::pipe(fds) != 0) throw_errno("pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
#endif
}

// Reads what is available on fd into out; closes fd at end of file or on an error.
void read_some(int& fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);
    return;
  }
}

// After the child has gone: takes what is still buffered without waiting for writers it left behind.
void drain(int& fd, std::string& out) {
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    std::size_t before = out.size();
    read_some(fd, out);
    if (fd < 0 || out.size() == before) break;
  }
  close_fd(fd);
}

// The child's wait status, or nothing while it still runs (with WNOHANG).
std::optional<int> wait_status(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Holds the spawn attributes and file actions and frees them on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Only unreserved characters and "/" stay as they are, so the URI can go into any quoted text.
std::string file_uri(const fs::path& absolute) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute.string()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 0xF];
    }
  }
  return uri;
}

#ifndef __APPLE__
// An XDG base folder: the variable when it holds an absolute path, else the default under HOME.
fs::path xdg_dir(const char* variable, const fs::path& fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0' && fs::path(value).is_absolute()) return fs::path(value);
  return home_dir() / fallback_under_home;
}
#endif

}  // namespace

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  throw std::runtime_error("home folder unknown: HOME is not set and the user has no password entry");
}

#ifdef __APPLE__

fs::path support_dir() {
  return home_dir() / "Library" / "Application Support" / "Tonwart";
}

fs::path log_path() {
  return home_dir() / "Library" / "Logs" / "Tonwart.log";
}

std::string platform_name() {
  return "darwin";
}

fs::path executable_path() {
  uint32_t size = PATH_MAX;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.assign(size, '\0');  // size now holds the length needed
    if (_NSGetExecutablePath(buf.data(), &size) != 0) throw std::runtime_error("executable path unknown");
  }
  char resolved[PATH_MAX];
  if (::realpath(buf.c_str(), resolved) == nullptr) throw_errno("realpath");
  return fs::path(resolved);
}

#else

fs::path support_dir() {
  return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share") / "Tonwart";
}

fs::path log_path() {
  return xdg_dir("XDG_STATE_HOME", fs::path(".local") / "state") / "Tonwart.log";
}

std::string platform_name() {
  return "linux";
}

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "/proc/self/exe");
  return p;
}

#endif

ResourceBase resource_base() {
  fs::path exe;
  try {
    exe = executable_path();
  } catch (const std::exception&) {
    return {fs::path(TONWART_SOURCE_DIR), false};
  }
  // The layout alone decides: an installed program whose files went missing must say so rather
  // than serve whatever page the tree it was once built from holds now.
  const fs::path bin = exe.parent_path();
  if (exe.filename() == "tonwart" && bin.filename() == "bin")
    return {bin.parent_path() / "share" / "tonwart", true};
#ifdef __APPLE__
  if (bin.filename() == "MacOS") return {bin.parent_path() / "Resources", true};
#endif
  return {fs::path(TONWART_SOURCE_DIR), false};
}

namespace {

// Starts argv[0] (searched on PATH) with standard input from /dev/null and standard output and
// error to the write ends given; 0 or the error number of a failed start.
int spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, pid_t& pid) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
  // The child starts with an empty signal mask and SIGPIPE at its default, whatever this process set.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&setup.attr, flags);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // The HTTP library's sockets are not close-on-exec; a tool (or the browser it starts) that kept
  // the listening socket would hold the port after this process has gone.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // glibc and macOS report a failed exec (ENOENT, EACCES …) through the return value.
  return ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
}

// Reads the child's output until both pipes end, the child is gone or the deadline passes (the
// child is then killed and timed_out set); returns the child's wait status when it was collected.
std::optional<int> collect(pid_t pid, int& out_fd, int& err_fd,
                           std::optional<std::chrono::milliseconds> timeout, ProcessResult& result) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (timeout) deadline = clock::now() + *timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    int wait_ms = EXIT_CHECK_MS;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        return std::nullopt;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      read_some(fds[i].fd == out_fd ? out_fd : err_fd, fds[i].fd == out_fd ? result.out : result.err);
    }
    // Once the child is gone, its output is all in the pipes; stop waiting for end of file there.
    if (out_fd >= 0 || err_fd >= 0) {
      if (auto status = wait_status(pid, WNOHANG)) return status;
    }
  }
  return std::nullopt;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> timeout) {
  ProcessResult result;
  if (argv.empty()) return result;
  int out_pipe[2];
  int err_pipe[2];
  make_pipe(out_pipe);
  try {
    make_pipe(err_pipe);
  } catch (...) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw;
  }
  pid_t pid = -1;
  const int spawn_error = spawn(argv, out_pipe[1], err_pipe[1], pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  if (spawn_error != 0) {
    close_fd(out_fd);
    close_fd(err_fd);
    return result;
  }
  result.started = true;
  std::optional<int> status = collect(pid, out_fd, err_fd, timeout, result);
  drain(out_fd, result.out);
  drain(err_fd, result.err);
  if (!status) status = wait_status(pid, 0);
  if (!result.timed_out && status && WIFEXITED(*status)) result.exit_status = WEXITSTATUS(*status);
  return result;
}

namespace {

// Starts argv[0] (searched on PATH) with standard input, output and error on /dev/null and returns
// without waiting; a thread of its own collects the child when it ends, so none is left a zombie.
void start_detached(const std::vector<std::string>& argv) {
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.valid()) return;
  pid_t pid = -1;
  if (spawn(argv, null.get(), null.get(), pid) != 0) return;
  std::thread([pid] { wait_status(pid, 0); }).detach();
}

#ifndef __APPLE__
// The file manager's ShowItems call; when that fails, xdg-open of the folder (a file shows its
// folder, a folder is opened itself, which is what the person wanted to look at).
void show_in_file_manager(fs::path absolute) {
  // The URI holds only unreserved characters, "/" and "%XX", so it cannot leave the quoted string.
  const std::string items = "['" + file_uri(absolute) + "']";
  ProcessResult r = run_process(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", items, ""},
      std::chrono::seconds(5));
  if (r.started && !r.timed_out && r.exit_status == 0) return;
  std::error_code ec;
  if (!fs::is_directory(absolute, ec)) absolute = absolute.parent_path();
  start_detached({"xdg-open", absolute.string()});
}
#endif

}  // namespace

void open_in_browser(const std::string& address) {
#ifdef __APPLE__
  run_process({"/usr/bin/open", address});
#else
  run_process({"xdg-open", address});
#endif
}

void reveal(const fs::path& path) {
  try {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return;
    absolute = absolute.lexically_normal();
    if (absolute.filename().empty() && absolute != absolute.root_path()) absolute = absolute.parent_path();
#ifdef __APPLE__
    // Absolute, so it starts with "/" and can never be read as an option.
    start_detached({"/usr/bin/open", "-R", absolute.string()});
#else
    // The fallback depends on the file manager's answer, so both steps run on a thread of their
    // own; the caller waits for neither.
    std::thread([absolute] {
      try {
        show_in_file_manager(absolute);
      } catch (...) {
      }
    }).detach();
#endif
  } catch (...) {
    // Revealing is a convenience; a failure must not disturb the caller.
  }
}

namespace {

// Whether `pid` is a live process of this user that runs this program's own executable.
bool runs_this_program(pid_t pid) {
  fs::path exe;
#ifdef __APPLE__
  struct proc_bsdshortinfo info {};
  if (::proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info) ||
      info.pbsi_uid != ::getuid())
    return false;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) <= 0) return false;
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) return false;
  exe = resolved;
#else
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::error_code ec;
  std::string link = fs::read_symlink(proc + "/exe", ec).string();
  if (ec) return false;  // another user's process, or one that has ended
  // A program file replaced by an update while it ran is still this program.
  constexpr std::string_view DELETED = " (deleted)";
  if (link.ends_with(DELETED)) link.resize(link.size() - DELETED.size());
  exe = link;
#endif
  try {
    return exe == executable_path();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool terminate_same_program(long long pid) {
  // 0, 1 and negative numbers name groups, init or every process; never this process either.
  if (pid <= 1 || pid > INT_MAX || pid == ::getpid()) return false;
  const auto p = static_cast<pid_t>(pid);
  return runs_this_program(p) && ::kill(p, SIGTERM) == 0;
}

std::optional<std::string> pick_folder() {
#ifdef __APPLE__
  std::string script = std::string("POSIX path of (choose folder with prompt \"") + CHOOSER_PROMPT + "\")";
  ProcessResult r = run_process({"/usr/bin/osascript", "-e", script});
#else
  ProcessResult r = run_process({"zenity", "--file-selection", "--directory", "--title", CHOOSER_PROMPT});
#endif
  if (!r.started || r.exit_status != 0) return std::nullopt;
  return clean_chosen_path(r.out);
}

namespace {

// XDG_MUSIC_DIR from the user-dirs file: "$HOME/Musik" or an absolute path; nothing when absent.
std::optional<fs::path> xdg_music_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path file = (config && *config ? fs::path(config) : home_dir() / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  const std::string key = "XDG_MUSIC_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) return home_dir() / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

// Whether a graphical chooser can appear at all.
bool has_desktop() {
#ifdef __APPLE__
  return true;
#else
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
#endif
}

}  // namespace

fs::path music_folder() {
  std::error_code ec;
  if (auto xdg = xdg_music_dir(); xdg && fs::is_directory(*xdg, ec)) return *xdg;
  for (const char* name : {"Music", "Musik"})
    if (fs::is_directory(home_dir() / name, ec)) return home_dir() / name;
  return home_dir();
}

FolderChoice choose_folder(std::string_view lang) {
  const ChooserTexts texts = chooser_texts(lang);
  if (!has_desktop()) return {std::nullopt, true};
#ifdef __APPLE__
  // The prompt and the folder go in as arguments of the script, never as part of its text.
  ProcessResult r = run_process({"/usr/bin/osascript", "-e", "on run argv", "-e",
                                 "POSIX path of (choose folder with prompt (item 1 of argv) default "
                                 "location (POSIX file (item 2 of argv)))",
                                 "-e", "end run", texts.title, music_folder().string()});
#else
  ProcessResult r = run_process({"zenity", "--file-selection", "--directory", "--title", texts.title,
                                 "--filename=" + (music_folder() / "").string()});
#endif
  if (!r.started) return {std::nullopt, true};
  if (r.exit_status != 0) return {std::nullopt, false};
  return {clean_chosen_path(r.out), false};
}

std::string clean_chosen_path(const std::string& output) {
  static const char* const SPACE = " \t\n\r\f\v";
  std::size_t first = output.find_first_not_of(SPACE);
  if (first == std::string::npos) return "/";
  std::size_t last = output.find_last_not_of(SPACE);
  std::string path = output.substr(first, last - first + 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

// getentropy asks the kernel directly: no generator of our own to seed first, which at start-up
// (the session token) costs more than the rest of the token's making.
std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  constexpr std::size_t MAX_CALL = 256;  // the most one call gives
  for (std::size_t done = 0; done < n;) {
    const std::size_t chunk = std::min(n - done, MAX_CALL);
    if (::getentropy(bytes.data() + done, chunk) != 0)
      throw std::system_error(errno, std::generic_category(), "no random bytes from the system");
    done += chunk;
  }
  return bytes;
}

// ---- extended attributes ---------------------------------------------------------------------

namespace {

// Where no atomic no-replace rename exists: a hard link cannot replace anything either. A link
// `from` is linked itself, not what it points to.
bool link_then_unlink(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "rename " + from);
  }
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    const int err = errno;
    ::unlinkat(to_dir, to.c_str(), 0);
    throw std::system_error(err, std::generic_category(), "rename " + from);
  }
  return true;
}

}  // namespace

bool rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
#ifdef __APPLE__
  if (::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL) == 0) return true;
#else
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
#endif
  if (errno == EEXIST) return false;
  // The file system does not offer the flag.
  if (errno == EINVAL || errno == ENOTSUP || errno == ENOSYS)
    return link_then_unlink(from_dir, from, to_dir, to);
  throw std::system_error(errno, std::generic_category(), "rename " + from);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

#ifdef __APPLE__
void copy_xattrs(int from, int to) {
  if (::fcopyfile(from, to, nullptr, COPYFILE_XATTR) != 0)
    throw std::system_error(errno, std::generic_category(), "copy extended attributes");
}
#else
void copy_xattrs(int from, int to) {
  auto fail = [](const char* which) {
    throw std::system_error(errno, std::generic_category(),
                            std::string("extended attributes of the ") + which);
  };
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return;
    fail("original");
  }
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) fail("original");
  names.resize(static_cast<std::size_t>(size));
  for (std::size_t pos = 0; pos < names.size();) {
    std::string name(names.c_str() + pos);
    pos += name.size() + 1;
    // Only the user's own attributes must come along; security and system ones belong to the new
    // file's own context and may not be settable without privileges.
    bool user = name.rfind("user.", 0) == 0;
    ssize_t len = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (len < 0) {
      if (user) fail("original");
      continue;
    }
    std::string value(static_cast<std::size_t>(len), '\0');
    len = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (len < 0) {
      if (user) fail("original");
      continue;
    }
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(len), 0) != 0 && user)
      fail("copy");
  }
}
#endif

}  // namespace tonwart::platform
