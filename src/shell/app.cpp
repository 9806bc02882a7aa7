#include "shell/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/replace.h"
#include "shell/server.h"

namespace tonwart::app {

// Replacing a running instance (only start-up uses these).
// What a running instance recorded about itself.
struct InstanceRecord {
  int port = 0;
  std::string token;
  std::optional<long long> pid;
};

// True when GET /api/status on the port answered with a success status within the timeout.
bool _alive(int port, const std::string& token, double timeout = 1.0);
// The running instance named by the instance file, when it answers.
std::optional<InstanceRecord> _running_instance(const std::filesystem::path& file);
// Asks the instance to quit, waits for it to go (30 probes), then sends SIGTERM.
void _stop_instance(const InstanceRecord& record);

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) {
  interrupted = 1;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool has_arg(int argc, char** argv, std::string_view arg) {
  for (int i = 1; i < argc; ++i)
    if (arg == argv[i]) return true;
  return false;
}

// Ends the process now: nothing waits for the server's threads or a running job.
[[noreturn]] void end_process(int status) {
  log::flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// A start-up failure the user must see: on standard error and, quoted as shown, in the log.
[[noreturn]] void fail_start(const std::string& message) {
  log::get("tonwart")->error("start-up failed: {}", message);
  std::cerr << "Tonwart: " << message << std::endl;
  end_process(1);
}

// Sleeps in half-second steps until the server thread has ended or Ctrl-C arrived.
// Returns the exit status: 0 for Ctrl-C or an orderly end of the server, 1 when it died.
// Ctrl-C only raises a flag that the wait loop reads.
void catch_interrupt() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

int server_thread_wait(const std::atomic<bool>& server_ended, const std::atomic<bool>& server_failed) {
  catch_interrupt();
  while (!server_ended.load() && !interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!interrupted && server_failed.load()) {
    log::get("tonwart")->error("the HTTP server stopped unexpectedly; exiting");
    return 1;
  }
  return 0;
}

// How to present the page, from the switches and TONWART_BROWSER.
struct Presentation {
  bool browser = false;     // --browser or TONWART_BROWSER=1: the default browser
  bool headless = false;    // --no-browser: neither window nor browser
  bool automation = false;  // --automation: a WebDriver client drives the window (window tests)
};

Presentation presentation(int argc, char** argv) {
  return {has_arg(argc, argv, "--browser") || env("TONWART_BROWSER") == "1",
          has_arg(argc, argv, "--no-browser"), has_arg(argc, argv, "--automation")};
}

bool show_window(const std::string& address, const fs::path& support, bool automation) {
  auto logger = log::get("tonwart");
  platform::JsApi api;
  api.start_folder = platform::music_folder().string();
  platform::WindowOptions options;
  options.address = address;
  options.storage_dir = support / "webview";
  options.automation = automation;
  try {
    platform::show_window(options, api);
    return true;
  } catch (const platform::WindowUnavailable&) {
    log::exception(logger, "native window component not available", std::current_exception());
  } catch (...) {
    log::exception(logger, "native window failed", std::current_exception());
  }
  return false;
}

// 6-7. The port asked for in TONWART_PORT, if any, and the session token. A bad TONWART_PORT ends
// start-up before anything is written.
std::pair<std::optional<int>, std::string> port_and_token() {
  std::optional<int> port;
  if (std::string p = env("TONWART_PORT"); !p.empty()) {
    port = parse_port(p);
    if (!port) fail_start("TONWART_PORT ist keine gültige Portnummer (1 bis 65535): \"" + p + "\"");
  }
  std::string token = env("TONWART_TOKEN");
  if (token.empty()) token = new_token();
  return {port, std::move(token)};
}

// Binds the server to the port asked for, or to a free one, and returns it. The port is bound
// before the instance file names it, so a port that cannot be had leaves the file of the running
// (or last) instance as it was.
int bind_port(server::App& app, std::optional<int> port) {
  int bound = port ? (app.http.bind_to_port("127.0.0.1", *port) ? *port : -1)
                   : app.http.bind_to_any_port("127.0.0.1");
  if (bound <= 0)
    fail_start(port ? "Port " + std::to_string(*port) + " auf 127.0.0.1 kann nicht belegt werden"
                    : "kein freier Port auf 127.0.0.1");
  return bound;
}

// What the wait loop watches of the server thread.
struct ServerEnd {
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

// 11. Serves on a background thread that does not keep the process alive.
ServerEnd serve(server::App& app) {
  ServerEnd end;
  std::thread([app_ptr = &app, end] {
    bool ok = false;
    try {
      ok = app_ptr->http.listen_after_bind();
    } catch (...) {
      log::exception(log::get("server"), "HTTP server failed", std::current_exception());
    }
    end.failed->store(!ok);
    end.ended->store(true);
  }).detach();
  return end;
}

// What `tonwart --help` prints: the switches and variables a user may give.
constexpr const char* USAGE =
    "Aufruf: tonwart [--browser | --no-browser]\n"
    "\n"
    "Tonwart ordnet Ihre Musiksammlung: doppelte Dateien, fehlende Genres, Jahre und Sprachen.\n"
    "Ohne Schalter öffnet sich das Programmfenster (wo keins möglich ist, der Browser).\n"
    "\n"
    "  --browser      die Seite im Standardbrowser zeigen statt im Fenster\n"
    "  --no-browser   weder Fenster noch Browser; die Adresse steht in der Startzeile\n"
    "  --help         diese Hilfe zeigen und beenden\n"
    "  --version      die Version zeigen und beenden\n"
    "\n"
    "Umgebung: TONWART_BROWSER=1 wie --browser; TONWART_PORT und TONWART_TOKEN legen\n"
    "Port und Zugangsschlüssel fest.\n";

// --help and --version answer on standard output and end the program before anything is set up.
std::optional<int> answer_info_switches(int argc, char** argv) {
  if (has_arg(argc, argv, "--help") || has_arg(argc, argv, "-h")) {
    std::cout << USAGE << std::flush;
    return 0;
  }
  if (has_arg(argc, argv, "--version")) {
    std::cout << "Tonwart " << TONWART_VERSION << std::endl;
    return 0;
  }
  return std::nullopt;
}

// The page's own files must be where this program looks for them; an installed program never falls
// back to another copy. The failure is logged and shown before standard error joins the log.
void check_page_files(const platform::ResourceBase& resources) {
  std::error_code ec;
  for (const char* folder : {"web", "i18n"}) {
    const fs::path dir = resources.path / "tonwart" / folder;
    if (fs::is_directory(dir, ec)) continue;
    log::setup(platform::log_path(), /*redirect_std=*/false);
    fail_start("Die Dateien der Seite fehlen: der Ordner " + dir.string() +
               " ist nicht da. Bitte installieren Sie Tonwart neu.");
  }
}

// The database, its journal files, the instance file and the log from before they were made
// owner-only lose the permissions of group and others.
void make_files_private(const fs::path& support) {
  for (const fs::path& file :
       {support / "tonwart.db", support / "tonwart.db-wal", support / "tonwart.db-shm",
        support / "tonwart.db-journal", support / "instance.json", platform::log_path()}) {
    try {
      platform::make_private(file);
    } catch (const std::exception& e) {
      log::get("tonwart")->warn("cannot make {} owner-only: {}", file.string(), e.what());
    }
  }
}

// One instance per support folder: after any replacement the old instance has five seconds to let
// go of the lock, which this process then keeps until it ends.
platform::Fd hold_instance_lock(const fs::path& support) {
  platform::Fd lock = platform::lock_file(support / "instance.lock", std::chrono::seconds(5));
  if (!lock.valid())
    fail_start("Ein anderes Tonwart arbeitet noch mit dem Ordner " + support.string() +
               " und gibt ihn nicht frei. Bitte beenden Sie es und starten Sie Tonwart dann erneut.");
  return lock;
}

// The browser gets a local page that forwards to the address, so the session token never stands on
// a command line, where every user of the machine could read it.
fs::path write_forwarding_page(const fs::path& support, const std::string& address) {
  const fs::path page = support / "open.html";
  write_private(page, forwarding_page(address));
  return page;
}

// 1-2. The support folder, owner-only (it holds the AcoustID key and the library listing), and
// the log.
fs::path prepare_support(const platform::ResourceBase& resources) {
  const fs::path support = platform::support_dir();
  platform::make_private_dir(support);
  check_page_files(resources);
  log::setup(platform::log_path(), resources.packaged);
  make_files_private(support);
  return support;
}

// Up to ten seconds for the server to answer its own probe.
void wait_until_ready(int port, const std::string& token) {
  for (int i = 0; i < 100; ++i) {
    if (_alive(port, token, 0.3)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int run(int argc, char** argv) {
  if (auto status = answer_info_switches(argc, argv)) return *status;
  // A client that hangs up must never end the process through a write to its socket.
  ::signal(SIGPIPE, SIG_IGN);
  const auto resources = platform::resource_base();
  const bool packaged = resources.packaged;

  // 1-2. Support folder and log.
  const fs::path support = prepare_support(resources);
  auto logger = log::get("tonwart");

  // 3. No usage reports from the model download.
  ::setenv(TELEMETRY_VARIABLE, "1", /*overwrite=*/0);

  // 4. How to present the page.
  const Presentation shown = presentation(argc, argv);
  // Without a window the process ends through the wait loop; a Ctrl-C right after the start line
  // must already reach it.
  if (shown.headless || shown.browser) catch_interrupt();

  // 5. Replace a running instance.
  const fs::path instance_file = support / "instance.json";
  if (auto old = _running_instance(instance_file)) {
    logger->info("replacing running instance on {}", old->port);
    _stop_instance(*old);
  }
  const platform::Fd lock = hold_instance_lock(support);

  const auto [port, token] = port_and_token();
  // 9-10. Models folder and the HTTP application (which fails when the web folder is missing).
  fs::create_directories(support / "models");
  auto app = server::create_app(support / "tonwart.db", token, nullptr, resources.path);
  const int bound = bind_port(*app, port);
  // 8. Instance file.
  write_instance(instance_file, bound, token, static_cast<long long>(::getpid()));
  const ServerEnd server_end = serve(*app);

  // 12. Readiness wait; the first probe that arrives opens (and on a first launch creates) the database.
  wait_until_ready(bound, token);

  // 13-14. Start line. In packaged mode standard output is the log, which never holds the token.
  logger->info("server up on port {} ({})", bound, platform::platform_name());
  const std::string base = "http://127.0.0.1:" + std::to_string(bound) + "/";
  const std::string address = base + "?t=" + token;
  std::cout << "Tonwart läuft: " << (packaged ? base : address) << std::endl;

  // 15-17. Present the page.
  if (!shown.headless) {
    if (!shown.browser && show_window(address, support, shown.automation)) {
      logger->info("window closed, exiting");
      app->runner->stop();
      end_process(0);
    }
    if (shown.automation) end_process(1);  // a WebDriver client waits for the window, not a browser
    platform::open_in_browser(write_forwarding_page(support, address).string());
  }
  end_process(server_thread_wait(*server_end.ended, *server_end.failed));
}

}  // namespace

std::string new_token() {
  auto bytes = platform::random_bytes(24);
  return strings::base64url(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::string instance_text(int port, const std::string& token, long long pid) {
  // One line, one blank after each comma and colon.
  return "{\"port\": " + std::to_string(port) + ", \"token\": " + json(token).dump() +
         ", \"pid\": " + std::to_string(pid) + "}";
}

void write_instance(const fs::path& file, int port, const std::string& token, long long pid) {
  write_private(file, instance_text(port, token, pid));
}

std::string forwarding_page(const std::string& address) {
  // Only unreserved characters and those of the address's own frame stay; the address then needs
  // no further quoting in the attribute or the script.
  static const char HEX[] = "0123456789ABCDEF";
  std::string url;
  for (unsigned char c : address) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && std::strchr("-._~:/?=", c) != nullptr)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += HEX[c >> 4];
      url += HEX[c & 0xF];
    }
  }
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
         "content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         url + "\">\n<title>Tonwart</title>\n<script>location.replace(\"" + url +
         "\")</script></head>\n<body><a href=\"" + url + "\">Tonwart öffnen</a></body></html>\n";
}

void write_private(const fs::path& file, const std::string& text) {
  platform::replace_file_private(file, text);
}

bool _alive(int port, const std::string& token, double timeout) {
  httplib::Client client("127.0.0.1", port);
  auto sec = static_cast<time_t>(timeout);
  auto usec = static_cast<time_t>((timeout - static_cast<double>(sec)) * 1e6);
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
  auto res = client.Get("/api/status", {{"x-token", token}});
  return res && res->status >= 200 && res->status < 300;
}

std::optional<InstanceRecord> _running_instance(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  json j = json::parse(s.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto port = j.find("port");
  auto token = j.find("token");
  if (port == j.end() || token == j.end() || !port->is_number_integer() || !token->is_string())
    return std::nullopt;
  InstanceRecord rec;
  long long p = port->get<long long>();
  if (p <= 0 || p > 65535) return std::nullopt;
  rec.port = static_cast<int>(p);
  rec.token = token->get<std::string>();
  if (auto pid = j.find("pid"); pid != j.end() && pid->is_number_integer()) rec.pid = pid->get<long long>();
  if (!_alive(rec.port, rec.token)) return std::nullopt;
  return rec;
}

void _stop_instance(const InstanceRecord& record) {
  {
    httplib::Client client("127.0.0.1", record.port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    client.set_write_timeout(2, 0);
    client.Post("/api/quit", {{"x-token", record.token}}, "{}", "application/json");
  }
  for (int i = 0; i < 30; ++i) {
    if (!_alive(record.port, record.token, 0.3)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A stale file may name a pid that now belongs to another program: only Tonwart gets the signal.
  if (record.pid && !platform::terminate_same_program(*record.pid))
    log::get("tonwart")->warn("pid {} of the instance file is no Tonwart of this user; not signalled",
                              *record.pid);
}

std::optional<int> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    log::exception(log::get("tonwart"), "start-up failed", std::current_exception());
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      std::cerr << "Tonwart: Start fehlgeschlagen: " << e.what() << std::endl;
    } catch (...) {
    }
    end_process(1);
  }
}

}  // namespace tonwart::app
