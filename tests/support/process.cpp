/*
 * Runs a program as a child process and talks to it over loopback TCP, so that tests see it only
 * from outside. The child's output and errors share one pipe, which pump() moves into a buffer;
 * start_line(), wait_exit() and output() all go through it, so text read by one is there for the
 * others. The exit status is kept once the child is reaped, and running() and the destructor rest
 * on that. On the network side, http() builds the request text and raw_http() sends it and takes
 * the answer apart.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tonwart::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tonwart-test-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's, so the pattern must be a writable string and
  // holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind went to port 0, which lets the system choose; getsockname() reads the choice back.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

HeldConnection::HeldConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

HeldConnection::~HeldConnection() {
  ::close(fd_);
}

bool HeldConnection::send(const std::string& text) {
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool HeldConnection::open() {
  char buf[4096];
  // Zero means an orderly close. With nothing waiting recv() gives -1, which counts as open. Bytes
  // that had arrived are taken out and dropped, so a later receive() won't see them.
  return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) != 0;
}

std::string HeldConnection::receive(std::chrono::milliseconds wait) {
  std::string out;
  pollfd p{fd_, POLLIN, 0};
  // The first poll waits the full time, later ones 100 ms each, so the call can last longer than
  // `wait` while data keeps coming.
  for (int ms = static_cast<int>(wait.count()); ::poll(&p, 1, ms) == 1; ms = 100) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string HeldConnection::receive_first(std::chrono::milliseconds wait, std::size_t limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
  std::string out(limit, '\0');
  const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text, bool executable) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the permissions change.
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

Program::Program(Options o) : token_(o.token), home_(o.home) {
  port_ = o.port ? *o.port : free_port();
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first "=", so A=b=c gives A the value b=c.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env["HOME"] = o.home.string();
  env["XDG_DATA_HOME"] = (o.home / ".local/share").string();
  env["XDG_STATE_HOME"] = (o.home / ".local/state").string();
  env["TONWART_PORT"] = std::to_string(port_);
  env["TONWART_TOKEN"] = o.token;
  if (!o.fake_bin.empty()) env["PATH"] = o.fake_bin.string() + ":" + env["PATH"];
  // Applied last, so a test can override or remove even the values set above; port() and token()
  // still return those from the options.
  for (auto& [k, v] : o.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete, as growth could move the strings. The
  // same holds for argv below.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{o.binary.string()};
  argv_strings.insert(argv_strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Both ends close on exec; only the copies made by dup2 as 1 and 2 stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // The binary is used as a path, without a search of PATH.
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) throw std::runtime_error("cannot start " + o.binary.string());
}

Program::~Program() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so that no zombie stays behind.
    wait_exit(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Program::pump(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[4096];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
  // Zero bytes means every write end is closed; -1 in out_fd_ marks the end of output for the
  // other methods.
  if (n == 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

std::string Program::start_line(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Searches before it reads, so a line that came just before the output ended is still found.
    // Without its line feed the line counts as incomplete.
    auto pos = out_.find("Tonwart läuft: ");
    if (pos != std::string::npos) {
      auto end = out_.find('\n', pos);
      if (end != std::string::npos) return out_.substr(pos, end - pos);
    }
    if (out_fd_ < 0) return {};
    pump(std::chrono::milliseconds(50));
  }
  return {};
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // A reaped child can't be waited for again, so later calls answer from status_. The child is
  // checked before the clock, so a time-out of 0 still makes one check.
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, death by SIGKILL (9) gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Reading while waiting keeps the child from blocking on a full pipe.
    pump(std::chrono::milliseconds(20));
  }
  while (out_fd_ >= 0) pump(std::chrono::milliseconds(200));
  return status_;
}

bool Program::running() {
  return !wait_exit(std::chrono::milliseconds(0)).has_value();
}

void Program::signal(int sig) {
  ::kill(pid_, sig);
}

std::string Program::output() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

Response raw_http(int port, const std::string& request) {
  Response r;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return r;
  }
  // Ends a recv() after 10 seconds of silence, in case the server never closes; what came by then
  // is still parsed.
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test run.
    ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  auto head_end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return r;
  // The status code starts at offset 9: "HTTP/1.1 " is nine characters long.
  r.status = std::atoi(in.c_str() + 9);
  std::istringstream head(in.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps only its last value.
    r.headers[name] = value;
  }
  r.body = in.substr(head_end + 4);
  return r;
}

Response http(int port, const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& headers, const std::optional<std::string>& body) {
  std::map<std::string, std::string> h{{"Host", "127.0.0.1:" + std::to_string(port)},
                                       {"Connection", "close"}};
  for (auto& [k, v] : headers) h[k] = v;
  if (body) {
    // Set after the caller's headers, so with a body the true length wins over one passed in.
    h["Content-Length"] = std::to_string(body->size());
    if (!h.count("Content-Type")) h["Content-Type"] = "application/json";
  } else if (method == "POST") {
    h["Content-Length"] = "0";
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (auto& [k, v] : h)
    if (!(k == "Host" && v == "<none>")) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  return raw_http(port, req);
}

}  // namespace tonwart::testing
