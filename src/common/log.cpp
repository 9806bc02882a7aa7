#include "common/log.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/strings.h"

namespace tonwart::log {

namespace {

// spdlog's own level names are lower case ("info", "warning"); the log speaks in capitals.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: name = "DEBUG"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::strlen(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// Set while log::exception writes its record, whose line breaks are its trace's own.
thread_local bool trace_record = false;

// The message with its control characters escaped, so that a value holding a line feed cannot
// start a line that reads like a record of its own. Records are formatted on the logging thread.
class EscapedMessage : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (trace_record) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    const std::string escaped = strings::escape_controls(text);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*').add_flag<EscapedMessage>('&').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %&");
  return f;
}

std::mutex mu;
std::vector<spdlog::sink_ptr> sinks;  // guarded by mu
bool std_redirected = false;          // guarded by mu

std::vector<spdlog::sink_ptr>& current_sinks() {
  if (sinks.empty()) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    sinks.push_back(err);
  }
  return sinks;
}

}  // namespace

void setup(const std::filesystem::path& file, bool redirect_std) {
  std::filesystem::create_directories(file.parent_path());
  // Owner-only from its first byte: the log names the user's files. Created here with the POSIX
  // call both platforms share, so that the floor needs nothing above it.
  const int created = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (created < 0) throw tonwart::Error(std::generic_category().message(errno) + ": " + file.string());
  ::close(created);
  auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false);
  file_sink->set_formatter(make_formatter());
  if (redirect_std) {
    // Standard output and error join the log file; each line is written whole (O_APPEND).
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      std::setvbuf(stderr, nullptr, _IOLBF, 0);
    }
  }
  std::lock_guard lock(mu);
  std_redirected = redirect_std;
  sinks = {file_sink};
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = sinks; });
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto& s = current_sinks();
  auto logger = std::make_shared<spdlog::logger>(name, s.begin(), s.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void exception(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
               std::exception_ptr e) {
  // The trace escapes its own message; its line breaks stay.
  trace_record = true;
  logger->error("{}\n{}", strings::escape_controls(message), trace_of(e));
  trace_record = false;
}

void failure(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
             std::exception_ptr e) {
  exception(logger, message, e);
  bool redirected = false;
  {
    std::lock_guard lock(mu);
    redirected = std_redirected;
  }
  if (redirected) return;
  const std::string text = "Tonwart: " + message + "\n" + trace_of(e) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void flush() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace tonwart::log
