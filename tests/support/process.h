// Helpers for black-box tests: a temporary HOME, fake tools on PATH, starting the real program,
// and plain HTTP requests to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tonwart::testing {

namespace fs = std::filesystem;

// A fresh folder that is removed again at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object, then puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A free TCP port on 127.0.0.1.
int free_port();
std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text, bool executable = false);

// A running instance of the program, started in its own temporary HOME.
class Program {
 public:
  struct Options {
    fs::path home;  // required
    std::vector<std::string> args{"--no-browser"};
    std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt removes
    fs::path binary = TONWART_BIN;
    std::optional<int> port;                                 // default: a free port (TONWART_PORT)
    std::string token = "testtoken-0123456789abcdefghijkl";  // 32 characters (TONWART_TOKEN)
    fs::path fake_bin;                                       // put first on PATH when set
  };

  explicit Program(Options options);
  ~Program();  // kills the process when it still runs
  Program(const Program&) = delete;

  // Waits for the start line and returns it (empty when the program ended or the wait ran out).
  std::string start_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, -signal when killed, nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  std::string output();  // everything read from standard output and error so far

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  fs::path support() const { return home_ / ".local/share/Tonwart"; }
  fs::path log_file() const { return home_ / ".local/state/Tonwart.log"; }

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string token_;
  fs::path home_;
  std::string out_;
  std::optional<int> status_;
};

struct Response {
  int status = 0;                              // 0 when no answer arrived
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A connection to 127.0.0.1:port that the caller holds open and writes to as it likes, as an idle
// or a slow client would.
class HeldConnection {
 public:
  explicit HeldConnection(int port);
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  bool connected() const { return connected_; }
  bool send(const std::string& text);
  // Reads what has arrived, without waiting; false once the other side has closed the connection.
  bool open();
  // What arrives within `wait` (up to the first pause after the first bytes); empty when nothing
  // came or the other side closed the connection.
  std::string receive(std::chrono::milliseconds wait);
  // The first bytes (up to `limit`) that arrive within `wait`, with no wait for more; empty when
  // nothing came or the other side closed the connection.
  std::string receive_first(std::chrono::milliseconds wait, std::size_t limit = 4096);

 private:
  int fd_;
  bool connected_ = false;
};

// Sends `request` as it stands over a new connection and reads the answer until the server closes it.
Response raw_http(int port, const std::string& request);
// A request with the usual headers (Host 127.0.0.1:port, Connection: close) plus `headers`.
Response http(int port, const std::string& method, const std::string& target,
              const std::map<std::string, std::string>& headers = {},
              const std::optional<std::string>& body = {});

}  // namespace tonwart::testing
