// Start-up, the instance file, replacing a running instance, refusals at start, packaged mode and
// the browser fallback: the real program in a temporary HOME.
#include "shell/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "library/db.h"
#include "support/process.h"

using namespace tonwart::testing;
using namespace std::chrono_literals;

namespace {

Program::Options options(const fs::path& home, std::vector<std::string> args = {"--no-browser"}) {
  Program::Options o{.home = home,
                     .args = std::move(args),
                     .env = {},
                     .binary = TONWART_BIN,
                     .port = std::nullopt,
                     .token = "testtoken-0123456789abcdefghijkl",
                     .fake_bin = {}};
  return o;
}

std::string log_of(const Program& p) {
  return read_text(p.log_file());
}

// The permission bits of a file or folder; -1 when there is nothing.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

pid_t start_sleep() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(App, FirstLaunchCreatesItsPlacesAndAnOwnerOnlyInstanceFile) {
  TempDir home;
  Program p(options(home.path()));
  const std::string line = p.start_line();
  EXPECT_EQ(line, "Tonwart läuft: http://127.0.0.1:" + std::to_string(p.port()) + "/?t=" + p.token());
  EXPECT_TRUE(fs::is_directory(p.support() / "models"));
  EXPECT_TRUE(fs::exists(p.support() / "tonwart.db"));  // created by the readiness probe

  fs::path instance = p.support() / "instance.json";
  EXPECT_EQ(read_text(instance), "{\"port\": " + std::to_string(p.port()) + ", \"token\": \"" + p.token() +
                                     "\", \"pid\": " + std::to_string(p.pid()) + "}");
  struct stat st {};
  ASSERT_EQ(::stat(instance.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file of the write is left beside it.
  for (auto& e : fs::directory_iterator(p.support()))
    EXPECT_EQ(e.path().filename().string().find(".instance"), std::string::npos);

  const std::string log = log_of(p);
  std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO tonwart: server up on port )" +
                    std::to_string(p.port()) + R"( \(linux\)$)");
  bool found = false;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) found = found || std::regex_match(l, record);
  EXPECT_TRUE(found) << log;
}

// FFmpeg and the speech engine sit in a module, and libcurl is loaded, on first use: a program that
// has started and answered, but decoded and fetched nothing, has none of them mapped.
TEST(App, AnIdleProgramHasNoneOfTheLibrariesItLoadsOnFirstUse) {
  TempDir home;
  Program p(options(home.path()));
  ASSERT_NE(p.start_line(), "") << p.output();
  const Response status = http(p.port(), "GET", "/api/status", {{"x-token", p.token()}});
  EXPECT_EQ(status.status, 200);
  const fs::path maps = "/proc/" + std::to_string(p.pid()) + "/maps";
  if (!fs::exists(maps)) GTEST_SKIP() << "no /proc here to see what the process has mapped";
  const std::string mapped = read_text(maps);
  for (const char* library : {"libavcodec", "libavformat", "libswresample", "libtonwart-media", "libcurl"})
    EXPECT_EQ(mapped.find(library), std::string::npos) << library << " is mapped";
  EXPECT_TRUE(fs::exists(fs::path(TONWART_BIN).parent_path() / "libtonwart-media.so"));  // yet it is there
}

TEST(App, EmptyPortAndTokenVariablesCountAsUnset) {
  TempDir home;
  auto o = options(home.path());
  o.env = {{"TONWART_PORT", ""}, {"TONWART_TOKEN", ""}};
  Program p(std::move(o));
  std::smatch m;
  std::string line = p.start_line();
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"(Tonwart läuft: http://127\.0\.0\.1:(\d+)/\?t=([A-Za-z0-9_-]{32}))")))
      << line;
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  auto r = c.Get("/api/status", {{"x-token", m[2].str()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(App, SecondStartReplacesTheFirst) {
  TempDir home;
  Program first(options(home.path()));
  ASSERT_NE(first.start_line(), "");
  auto o = options(home.path());
  o.token = "another-token-0123456789abcdefgh";
  Program second(std::move(o));
  ASSERT_NE(second.start_line(), "");
  EXPECT_EQ(first.wait_exit(10s), 0);  // quit on request, not by signal
  EXPECT_NE(
      log_of(second).find("INFO tonwart: replacing running instance on " + std::to_string(first.port())),
      std::string::npos);
  EXPECT_NE(read_text(second.support() / "instance.json").find(second.token()), std::string::npos);
}

TEST(App, InstanceFileOfAGoneProcessIsIgnored) {
  TempDir home;
  // A damaged file and a file naming a port where nothing answers: both mean no running instance.
  for (std::string text : {std::string("{not json"),
                           "{\"port\": " + std::to_string(free_port()) + ", \"token\": \"x\", \"pid\": 1}"}) {
    write_text(home.path() / ".local/share/Tonwart/instance.json", text);
    Program p(options(home.path()));
    ASSERT_NE(p.start_line(), "") << text;
    EXPECT_EQ(log_of(p).find("replacing"), std::string::npos);
  }
}

TEST(App, AnInstanceThatKeepsAnsweringGetsSigtermOnlyWhenItIsTonwart) {
  // The recorded port is served by this test: it answers the probes and ignores the quit request.
  // The recorded pid is a real Tonwart (in a HOME of its own), or, as after a crash whose pid was
  // reused, a program that has nothing to do with it.
  httplib::Server old;
  old.Get("/api/status",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  old.Post("/api/quit", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  int old_port = old.bind_to_any_port("127.0.0.1");
  std::thread t([&] { old.listen_after_bind(); });
  TempDir tonwart_home;
  Program tonwart(options(tonwart_home.path()));
  ASSERT_NE(tonwart.start_line(), "");
  const pid_t sleeper = start_sleep();

  struct Case {
    const char* name;
    pid_t pid;
    bool signalled;
  };
  for (const Case& c : {Case{"Tonwart", tonwart.pid(), true}, Case{"sleep", sleeper, false}}) {
    TempDir home;
    write_text(home.path() / ".local/share/Tonwart/instance.json",
               "{\"port\": " + std::to_string(old_port) +
                   ", \"token\": \"t\", \"pid\": " + std::to_string(c.pid) + "}");
    Program p(options(home.path()));
    EXPECT_NE(p.start_line(std::chrono::seconds(40)), "") << c.name;
    if (c.signalled) {
      EXPECT_EQ(tonwart.wait_exit(10s), -SIGTERM);
    } else {
      int st = 0;
      EXPECT_EQ(::waitpid(c.pid, &st, WNOHANG), 0) << "the unrelated process was signalled";
      EXPECT_NE(log_of(p).find("pid " + std::to_string(c.pid) + " of the instance file is no Tonwart"),
                std::string::npos);
    }
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  old.stop();
  t.join();
}

TEST(App, OnePortServesOneProgram) {
  // Two support folders, so the second start replaces nothing: it must not bind beside the first.
  TempDir home1, home2;
  Program first(options(home1.path()));
  ASSERT_NE(first.start_line(), "");
  auto o = options(home2.path());
  o.port = first.port();
  Program second(std::move(o));
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.output().find("kann nicht belegt werden"), std::string::npos) << second.output();
  EXPECT_EQ(http(first.port(), "GET", "/api/status", {{"x-token", first.token()}}).status, 200);
}

TEST(App, AStartBesideAnInstanceThatDoesNotAnswerGivesUp) {
  TempDir home;
  Program first(options(home.path()));
  ASSERT_NE(first.start_line(), "");
  const std::string instance = read_text(first.support() / "instance.json");
  // Stopped, the first still holds the support folder's lock but answers no probe: nothing to replace.
  first.signal(SIGSTOP);
  auto o = options(home.path());
  o.token = "another-token-0123456789abcdefgh";
  Program second(std::move(o));
  auto status = second.wait_exit(30s);
  first.signal(SIGCONT);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string message = "Ein anderes Tonwart arbeitet noch mit dem Ordner " + first.support().string();
  EXPECT_NE(second.output().find(message), std::string::npos) << second.output();
  EXPECT_NE(log_of(second).find(message), std::string::npos);
  EXPECT_EQ(second.output().find("Tonwart läuft"), std::string::npos);
  EXPECT_EQ(read_text(first.support() / "instance.json"), instance);
  EXPECT_EQ(http(first.port(), "GET", "/api/status", {{"x-token", first.token()}}).status, 200);
}

TEST(App, SupportFolderDatabaseAndLogAreOwnerOnly) {
  const mode_t mask = ::umask(022);  // as on most systems: owner-only must be the program's doing
  TempDir home;
  const fs::path support = home.path() / ".local/share/Tonwart";
  const fs::path db = support / "tonwart.db";
  const std::vector<fs::path> files{db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"),
                                    home.path() / ".local/state/Tonwart.log"};
  auto expect_private = [&](const char* when) {
    EXPECT_EQ(mode_of(support), 0700) << when;
    for (const fs::path& f : files) EXPECT_EQ(mode_of(f), 0600) << when << ": " << f;
  };
  {
    Program p(options(home.path()));
    ASSERT_NE(p.start_line(), "");
    // A connection of this test keeps the journal files; the engine made them as the database is.
    auto conn = tonwart::db::connect(db);
    conn.query("SELECT count(*) FROM files");
    expect_private("first start");
    // As an earlier version left them.
    ::chmod(support.c_str(), 0755);
    for (const fs::path& f : files) ::chmod(f.c_str(), 0644);
    p.signal(SIGKILL);
    p.wait_exit(10s);
    Program again(options(home.path()));
    ASSERT_NE(again.start_line(), "");
    expect_private("existing ones at the next start");
  }
  ::umask(mask);
}

TEST(App, AFailedRunPrintsItsTraceOnStandardError) {
  TempDir home;
  Program p(options(home.path()));
  ASSERT_NE(p.start_line(), "");
  ASSERT_EQ(p.output().find("Traceback"), std::string::npos);
  // The database refuses the library folder: the run's first step fails.
  tonwart::db::connect(p.support() / "tonwart.db")
      .execute_script(
          "CREATE TRIGGER refuse_root BEFORE INSERT ON settings WHEN NEW.key = 'root' "
          "BEGIN SELECT RAISE(ABORT, 'Ordner abgelehnt'); END");
  const std::map<std::string, std::string> auth{{"x-token", p.token()}};
  ASSERT_EQ(http(p.port(), "POST", "/api/scan", auth, "{\"root\": \"" + home.path().string() + "\"}").status,
            200);
  std::string out;
  for (int i = 0; i < 200 && out.find("Ordner abgelehnt") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    out = p.output();
  }
  const auto at = out.find("Tonwart: the run failed\nTraceback");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("Ordner abgelehnt", at), std::string::npos) << out;
  EXPECT_NE(http(p.port(), "GET", "/api/status", auth).body.find("\"phase\":\"error\""), std::string::npos);
}

TEST(App, BadPortEndsStartUpAndLeavesTheInstanceFile) {
  TempDir home;
  const fs::path instance = home.path() / ".local/share/Tonwart/instance.json";
  const std::string before = "{\"port\": 1, \"token\": \"old\", \"pid\": 1}";

  // A port that is taken: bound by this test.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken_port = std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string port, message;
  };
  for (const auto& c : std::vector<Case>{{"abc", "keine gültige Portnummer"},
                                         {"80a", "keine gültige Portnummer"},
                                         {"-5", "keine gültige Portnummer"},
                                         {"70000", "keine gültige Portnummer"},
                                         {" 8080", "keine gültige Portnummer"},
                                         {taken_port, "kann nicht belegt werden"}}) {
    write_text(instance, before);
    auto o = options(home.path());
    o.env = {{"TONWART_PORT", c.port}};
    Program p(std::move(o));
    auto status = p.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << c.port;
    EXPECT_NE(*status, 0) << c.port;
    EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
    EXPECT_NE(log_of(p).find(c.message), std::string::npos) << c.port;
    EXPECT_EQ(p.output().find("Tonwart läuft"), std::string::npos);
    EXPECT_EQ(read_text(instance), before) << c.port;
  }
  ::close(taken);
}

TEST(App, HelpAndVersionPrintAndEndWithoutStarting) {
  struct Case {
    std::string arg, expected;
  };
  for (const auto& c : std::vector<Case>{{"--help", "Aufruf: tonwart [--browser | --no-browser]"},
                                         {"--version", std::string("Tonwart ") + TONWART_VERSION + "\n"}}) {
    TempDir home;
    Program p(options(home.path(), {c.arg, "--no-browser"}));
    auto status = p.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << c.arg;
    EXPECT_EQ(*status, 0) << c.arg;
    if (c.arg == "--version")
      EXPECT_EQ(p.output(), c.expected);
    else
      EXPECT_NE(p.output().find(c.expected), std::string::npos) << p.output();
    // Nothing was set up: no support folder, no instance, no server.
    EXPECT_FALSE(fs::exists(home.path() / ".local/share/Tonwart")) << c.arg;
  }
}

TEST(App, CtrlCEndsTheHeadlessWaitWithStatusZero) {
  TempDir home;
  Program p(options(home.path()));
  ASSERT_NE(p.start_line(), "");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(10s), 0);
}

TEST(App, WithoutAWindowTheBrowserOpensTheFullAddress) {
  TempDir home;
  fs::path bin = home.path() / "fakebin";
  write_text(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$FAKE_LOG\"\n", true);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    bool browser_opened;
  };
  const Case cases[] = {
      {{}, {}, true},  // no display: window not available
      {{"--browser"}, {}, true},
      {{}, {{"TONWART_BROWSER", "1"}}, true},
      {{"--browser", "--no-browser"}, {}, false},  // headless wins
      {{"--no-browser"}, {{"TONWART_BROWSER", "1"}}, false},
  };
  for (const auto& c : cases) {
    fs::path calls = home.path() / "calls.log";
    fs::remove(calls);
    auto o = options(home.path(), c.args);
    o.fake_bin = bin;
    o.env = c.env;
    o.env["FAKE_LOG"] = calls.string();
    Program p(std::move(o));
    ASSERT_NE(p.start_line(), "");
    if (c.browser_opened) {
      for (int i = 0; i < 100 && !fs::exists(calls); ++i) std::this_thread::sleep_for(50ms);
      // The command line, which every local user can read, names an owner-only page that forwards
      // to the full address.
      const fs::path page = p.support() / "open.html";
      EXPECT_EQ(read_text(calls), page.string() + "\n");
      EXPECT_EQ(mode_of(page), 0600);
      const std::string html = read_text(page);
      const std::string address = "http://127.0.0.1:" + std::to_string(p.port()) + "/?t=" + p.token();
      EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0; url=" + address + "\">"),
                std::string::npos)
          << html;
      EXPECT_NE(html.find("location.replace(\"" + address + "\")"), std::string::npos) << html;
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(fs::exists(calls));
    }
    EXPECT_TRUE(p.running());  // it stays until quit or interrupted
  }
  // With no display the window's failure is logged with its trace, then the browser is used.
  std::string log = read_text(home.path() / ".local/state/Tonwart.log");
  auto at = log.find("ERROR tonwart: native window component not available");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("Traceback", at), std::string::npos);
}

TEST(App, PackagedModeKeepsTheTokenOutOfTheLog) {
  TempDir home;
  TempDir prefix;
  fs::create_directories(prefix.path() / "bin");
  fs::copy_file(TONWART_BIN, prefix.path() / "bin/tonwart");
  fs::permissions(prefix.path() / "bin/tonwart", fs::perms::owner_all);
  fs::create_directories(prefix.path() / "share/tonwart");
  fs::create_directory_symlink(fs::path(TONWART_SOURCE_DIR) / "tonwart",
                               prefix.path() / "share/tonwart/tonwart");

  auto o = options(home.path());
  o.binary = prefix.path() / "bin/tonwart";
  Program p(std::move(o));
  const std::string expected = "Tonwart läuft: http://127.0.0.1:" + std::to_string(p.port()) + "/\n";
  std::string log;
  for (int i = 0; i < 200 && log.find(expected) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = log_of(p);
  }
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(log.find(p.token()), std::string::npos);
  EXPECT_EQ(p.output(), "");  // standard output and error went to the log

  // The page comes from the installed layout.
  auto r = http(p.port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
}

TEST(StartUp, TokensAndInstanceText) {
  using namespace tonwart::app;
  auto t1 = new_token(), t2 = new_token();
  EXPECT_EQ(t1.size(), 32u);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(instance_text(8123, "abc", 42), R"({"port": 8123, "token": "abc", "pid": 42})");
  EXPECT_EQ(parse_port("8123"), 8123);
  EXPECT_EQ(parse_port("0"), std::nullopt);
  EXPECT_EQ(parse_port("+80"), std::nullopt);
  // A token from the environment cannot leave the forwarding page's attribute or script.
  const std::string page = forwarding_page("http://127.0.0.1:8123/?t=a\"<b>&c' d\\");
  EXPECT_NE(page.find("location.replace(\"http://127.0.0.1:8123/?t=a%22%3Cb%3E%26c%27%20d%5C\")"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

}  // namespace
