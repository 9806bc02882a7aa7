#include "platform/platform.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "platform/files.h"
#include "platform/replace.h"

extern char** environ;

namespace tonwart::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Sets or unsets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "platform_test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- run_process ---------------------------------------------------------------------------

TEST(RunProcess, CapturesOutputErrorAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
    int exit_status;
  };
  const Case cases[] = {
      {{"true"}, "", "", 0},
      {{"false"}, "", "", 1},
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, "out", "err", 3},
      // Standard input is at its end at once, so cat returns instead of waiting for a terminal.
      {{"sh", "-c", "cat; echo after-cat"}, "after-cat\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ProcessResult r = run_process(c.argv);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.exit_status);
  }
}

TEST(RunProcess, LargeOutputOnBothStreamsIsComplete) {
  // Far more than a pipe buffer on each stream, interleaved: a reader that drains only one
  // stream at a time would deadlock here.
  ProcessResult r =
      run_process({"sh", "-c",
                   "i=0; while [ $i -lt 20 ]; do head -c 100000 /dev/zero; head -c 50000 /dev/zero >&2; "
                   "i=$((i+1)); done"},
                  60s);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.size(), 2000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(RunProcess, ArgumentsReachTheChildVerbatim) {
  // If a shell were involved, the quotes, ";", "$HOME", "*" and the redirection would be interpreted.
  const std::vector<std::string> args = {"a b", "it's",   "\"quoted\"", "x; echo injected", "$HOME",
                                         "*",   "> file", "",           "tab\there",        "ünï"};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv);
  ASSERT_TRUE(r.started);
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(RunProcess, ProgramThatCannotRunIsNotStarted) {
  TempDir dir;
  fs::path not_executable = dir.path() / "plain.txt";
  write_file(not_executable, "#!/bin/sh\necho hi\n");
  const std::vector<std::string> programs = {"tonwart-no-such-program", "/nonexistent/tool",
                                             not_executable.string()};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    ProcessResult r = run_process({program, "--version"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, -1);
  }
  EXPECT_FALSE(run_process({}).started);
}

TEST(RunProcess, TimeOutKillsAndReapsTheChild) {
  // The shell replaces itself with sleep, so the printed id is the child that must be killed.
  ProcessResult r = run_process({"sh", "-c", "echo $$; exec sleep 30"}, 300ms);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  pid_t pid = std::stoi(r.out);
  // Reaped: the id no longer names a process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  ProcessResult quick = run_process({"sh", "-c", "echo done"}, 30s);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.out, "done\n");
  EXPECT_EQ(quick.exit_status, 0);
}

TEST(RunProcess, ReturnsWhenTheChildEndsEvenIfItsBackgroundJobKeepsThePipes) {
  // Like xdg-open starting a browser: the helper exits, what it started still holds stdout.
  ProcessResult r = run_process({"sh", "-c", "sleep 30 & echo $!"}, 20s);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

#ifdef __linux__
TEST(RunProcess, ChildInheritsNoDescriptorsOfOurs) {
  // Not close-on-exec, as the HTTP library's sockets are: still no child may get it.
  const int open_here = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open_here, 3);
  // ls lists its own descriptors ("3 -> pipe:[…]"); apart from 0-2 there may only be the folder
  // it reads.
  ProcessResult r = run_process({"ls", "-l", "/proc/self/fd"});
  ::close(open_here);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    std::size_t start = line.rfind(' ', arrow - 1) + 1;
    EXPECT_LE(std::stoi(line.substr(start, arrow - start)), 2) << "inherited: " << line;
  }
}
#endif

TEST(RunProcess, ConcurrentCallsKeepTheirOwnOutput) {
  constexpr int THREADS = 8, RUNS = 15;
  std::vector<std::string> failures[THREADS];
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < RUNS; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        ProcessResult r = run_process({"sh", "-c", "echo \"$1\"; echo \"$1\" >&2", "sh", tag}, 30s);
        if (r.out != tag + "\n" || r.err != tag + "\n" || r.exit_status != 0) {
          failures[t].push_back(tag + ": out=" + r.out + " err=" + r.err);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const auto& f : failures) EXPECT_THAT(f, ElementsAre());
}

// ---- chooser output ------------------------------------------------------------------------

TEST(CleanChosenPath, TrimsSpaceAndTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/x/Music/\n", "/Users/x/Music"},
      {"/home/x/Musik\n", "/home/x/Musik"},
      {"/", "/"},
      {"  /a//  ", "/a"},
      {"\t/Mit Leerzeichen/\r\n", "/Mit Leerzeichen"},
      // Only the outside is trimmed; a folder name may itself end in a space.
      {"/Ordner /\n", "/Ordner "},
      {"", "/"},
      {" \n", "/"},
      {"///\n", "/"},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(clean_chosen_path(output), expected) << "output: \"" << output << "\"";
  }
}

// ---- places --------------------------------------------------------------------------------

TEST(Places, FollowHomeAndXdgVariables) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  const fs::path h = home.path();
#ifdef __APPLE__
  EXPECT_EQ(support_dir(), h / "Library/Application Support/Tonwart");
  EXPECT_EQ(log_path(), h / "Library/Logs/Tonwart.log");
#else
  struct Case {
    std::optional<std::string> data_home, state_home;
    fs::path support, log;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, h / ".local/share/Tonwart", h / ".local/state/Tonwart.log"},
      {"/srv/data", "/srv/state", "/srv/data/Tonwart", "/srv/state/Tonwart.log"},
      {"", "", h / ".local/share/Tonwart", h / ".local/state/Tonwart.log"},
      // Relative values are invalid by the XDG rules and count as unset.
      {"rel/data", "rel/state", h / ".local/share/Tonwart", h / ".local/state/Tonwart.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_home.value_or("(unset)"));
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_STATE_HOME", c.state_home);
    EXPECT_EQ(support_dir(), c.support);
    EXPECT_EQ(log_path(), c.log);
  }
#endif
  EXPECT_EQ(home_dir(), h);
  // Without HOME the password database answers.
  env.set("HOME", std::nullopt);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
}

TEST(Places, ExecutableAndDevelopmentResources) {
  fs::path exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "platform_test");
  EXPECT_TRUE(fs::is_regular_file(exe));
  // A test binary is never an installed tonwart, so resources come from the source tree.
  ResourceBase base = resource_base();
  EXPECT_FALSE(base.packaged);
  EXPECT_EQ(base.path, fs::path(TONWART_SOURCE_DIR));
  EXPECT_FALSE(platform_name().empty());
}

// ---- the one-instance lock -------------------------------------------------------------------

TEST(Files, TheLockHasOneHolderAtATime) {
  TempDir dir;
  const fs::path file = dir.path() / "instance.lock";
  Fd first = lock_file(file, 0ms);
  ASSERT_TRUE(first.valid());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another holder, even in the same process, waits and then goes without.
  EXPECT_FALSE(lock_file(file, 300ms).valid());
  first.reset();
  EXPECT_TRUE(lock_file(file, 0ms).valid());
}

// ---- random bytes --------------------------------------------------------------------------

TEST(RandomBytes, GivesTheLengthAskedAndFreshBytesEachTime) {
  for (std::size_t n : {0u, 1u, 16u, 32u, 100000u}) EXPECT_EQ(random_bytes(n).size(), n);
  std::vector<unsigned char> a = random_bytes(32), b = random_bytes(32);
  EXPECT_NE(a, b);
  // 100000 bytes that are all zero (an unfilled buffer) cannot come from a real source.
  std::vector<unsigned char> big = random_bytes(100000);
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));
}

// ---- tools started for the user ------------------------------------------------------------

#ifndef __APPLE__

// Fake gdbus / xdg-open / zenity first on PATH; each writes its arguments, one a line, to <name>.args.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    // Only the fakes: a real gdbus or xdg-open must never be reached from a test.
    env_.set("PATH", bin().string());
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path args_file(const std::string& tool) const { return dir_.path() / (tool + ".args"); }

  // The fake prints `output` and ends with `exit_status`.
  void add_tool(const std::string& tool, int exit_status, const std::string& output = "") {
    write_file(bin() / tool,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file(tool).string() +
                   "'\nprintf '%s' '" + output + "'\nexit " + std::to_string(exit_status) + "\n",
               fs::perms::owner_all);
  }
  bool called(const std::string& tool) const { return fs::exists(args_file(tool)); }
  // reveal() returns before its tools have run: their arguments once they are complete.
  std::vector<std::string> args_when_called(const std::string& tool, std::size_t lines) const {
    for (int i = 0; i < 200 && read_lines(args_file(tool)).size() < lines; ++i)
      std::this_thread::sleep_for(50ms);
    return read_lines(args_file(tool));
  }

  TempDir dir_;
  ScopedEnv env_;
};

std::vector<std::string> gdbus_args(const std::string& uri) {
  return {"call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + uri + "']",
          ""};
}

TEST_F(FakeTools, RevealAsksTheFileManagerWithAnEncodedUri) {
  add_tool("gdbus", 0);
  add_tool("xdg-open", 0);
  fs::path file = dir_.path() / "Mein Ordner" / "it's [\"ü\"] 100%.flac";
  write_file(file, "x");

  reveal(file);

  std::string expected_uri =
      "file://" + dir_.path().string() + "/Mein%20Ordner/it%27s%20%5B%22%C3%BC%22%5D%20100%25.flac";
  const auto expected = gdbus_args(expected_uri);
  EXPECT_THAT(args_when_called("gdbus", expected.size()), ElementsAreArray(expected));
  std::this_thread::sleep_for(300ms);  // time enough for a fallback that must not come
  EXPECT_FALSE(called("xdg-open"));
}

TEST_F(FakeTools, RevealFallsBackToOpeningTheFolder) {
  fs::path folder = dir_.path() / "Alben; rm -rf x";
  fs::path file = folder / "'quoted' song.mp3";
  write_file(file, "x");
  struct Case {
    const char* name;
    std::optional<int> gdbus_exit;  // nothing: no gdbus on PATH
    fs::path target, opened;
  };
  const Case cases[] = {
      {"gdbus fails, file", 1, file, folder},
      {"gdbus fails, folder", 1, folder, folder},
      {"no gdbus, file", std::nullopt, file, folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin() / "gdbus");
    fs::remove(args_file("gdbus"));
    fs::remove(args_file("xdg-open"));
    if (c.gdbus_exit) add_tool("gdbus", *c.gdbus_exit);
    add_tool("xdg-open", 0);

    reveal(c.target);

    EXPECT_THAT(args_when_called("xdg-open", 1), ElementsAre(c.opened.string()));
    EXPECT_EQ(called("gdbus"), c.gdbus_exit.has_value());
  }
}

TEST_F(FakeTools, RevealNeverThrowsWhenNoToolExists) {
  // Nothing added to the fake folder: neither gdbus nor xdg-open can be found.
  EXPECT_NO_THROW(reveal(dir_.path()));
}

TEST(Processes, OnlyThisProgramGetsTheSignal) {
  // A fork runs this very program file; sleep is another program.
  const pid_t twin = ::fork();
  if (twin == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t other = -1;
  char* sleep_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  // posix_spawnp returns once sleep runs, no longer a copy of this program.
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, sleep_argv, environ), 0);
  EXPECT_FALSE(terminate_same_program(other));
  for (long long never : {0LL, 1LL, -1LL, static_cast<long long>(::getpid()), 1LL << 40})
    EXPECT_FALSE(terminate_same_program(never)) << never;
  EXPECT_TRUE(terminate_same_program(twin));
  int st = 0;
  ASSERT_EQ(::waitpid(twin, &st, 0), twin);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_EQ(::waitpid(other, &st, WNOHANG), 0) << "sleep was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &st, 0);
}

TEST_F(FakeTools, OpenInBrowserPassesTheAddressAlone) {
  add_tool("xdg-open", 3);  // the outcome is ignored
  open_in_browser("http://127.0.0.1:8080/?t=a&b=c");
  EXPECT_THAT(read_lines(args_file("xdg-open")), ElementsAre("http://127.0.0.1:8080/?t=a&b=c"));
}

TEST_F(FakeTools, PickFolderUsesZenityAndCleansItsAnswer) {
  struct Case {
    int exit_status;
    std::string output;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {0, "/home/x/Musik/\n", "/home/x/Musik"},
      {0, "/home/x/Mit Leerzeichen\n", "/home/x/Mit Leerzeichen"},
      {1, "", std::nullopt},  // cancelled
      {5, "/home/x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    add_tool("zenity", c.exit_status, c.output);
    EXPECT_EQ(pick_folder(), c.chosen);
    EXPECT_THAT(read_lines(args_file("zenity")),
                ElementsAre("--file-selection", "--directory", "--title", "Musikordner / Cartella musicale"));
  }
  fs::remove(bin() / "zenity");
  EXPECT_EQ(pick_folder(), std::nullopt);
}

#endif

// ---- the one file replacement ------------------------------------------------------------------

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Replacement, PrivateFileReplacesTheOldOneOwnerOnlyAndLeavesNothingBeside) {
  TempDir dir;
  const fs::path file = dir.path() / "instance.json";
  write_file(file, "old text that is longer",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  replace_file_private(file, "new");
  EXPECT_EQ(read_all(file), "new");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(names_in(dir.path()), ElementsAre("instance.json"));
  // A folder that does not exist fails naming the file, and creates nothing.
  EXPECT_THROW(replace_file_private(dir.path() / "nirgends" / "x", "y"), tonwart::Error);
}

TEST(Replacement, NothingChangesUnlessCommittedOverTheVersionThatWasChecked) {
  TempDir dir;
  const fs::path file = dir.path() / "Lied.mp3";
  write_file(file, "original");
  Fd folder = open_at(AT_FDCWD, dir.path().string(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.valid());
  struct stat checked;
  ASSERT_EQ(::stat(file.c_str(), &checked), 0);
  {
    Replacement dropped(folder.get(), "Lied.mp3", ".mp3", dir.path(), file);
    dropped.write("verworfen");
    EXPECT_THAT(dropped.temporary_name(),
                ::testing::MatchesRegex("\\.Lied\\.mp3\\.tonwart-[A-Za-z0-9]{6}\\.mp3"));
  }
  EXPECT_THAT(names_in(dir.path()), ElementsAre("Lied.mp3"));

  Replacement late(folder.get(), "Lied.mp3", ".mp3", dir.path(), file);
  late.write("zu spät");
  write_file(file, "another program's save");
  EXPECT_FALSE(late.commit(&checked));
  EXPECT_EQ(read_all(file), "another program's save");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("Lied.mp3"));

  ASSERT_EQ(::stat(file.c_str(), &checked), 0);
  Replacement next(folder.get(), "Lied.mp3", ".mp3", dir.path(), file);
  next.write("neu");
  next.sync();
  EXPECT_TRUE(next.commit(&checked));
  EXPECT_EQ(read_all(file), "neu");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("Lied.mp3"));
}

}  // namespace
}  // namespace tonwart::platform
