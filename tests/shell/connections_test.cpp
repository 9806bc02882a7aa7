// Connections that could pin the local server: idle and kept-alive ones, a head that trickles in,
// a POST without a body. The real program, headless, in a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

using namespace tonwart::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    Program::Options options;
    options.home = home.path();
    program = std::make_unique<Program>(options);
    ASSERT_NE(program->start_line(), "") << program->output();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(program->port()) + "\r\n"; }
  std::string status_request() const {
    return "GET /api/status HTTP/1.1\r\n" + host() + "x-token: " + program->token() + "\r\n\r\n";
  }
  TempDir home;
  std::unique_ptr<Program> program;
};

TEST_F(Connections, TheStatusAnswersWhileIdleKeptAliveAndTricklingConnectionsAreHeld) {
  std::vector<std::unique_ptr<HeldConnection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<HeldConnection>(program->port()));
    ASSERT_TRUE(held.back()->connected());
    // Half of them are kept alive after a request of their own, half never say anything.
    if (i % 2 == 0) {
      ASSERT_TRUE(held.back()->send(status_request()));
    }
  }
  std::vector<std::unique_ptr<HeldConnection>> trickling;
  for (int i = 0; i < 8; ++i) {
    trickling.push_back(std::make_unique<HeldConnection>(program->port()));
    ASSERT_TRUE(trickling.back()->send("GET /api/status HTTP/1.1\r\n" + host()));
  }

  // The helper waits up to 10 s for an answer.
  const Response r = http(program->port(), "GET", "/api/status", {{"x-token", program->token()}});
  EXPECT_EQ(r.status, 200);

  // A head that never ends is cut off after its deadline, however steadily it trickles.
  const auto began = Clock::now();
  bool cut = false;
  for (int line = 0; !cut && Clock::now() - began < 30s; ++line) {
    trickling[0]->send("X-Slow-" + std::to_string(line) + ": 1\r\n");
    std::this_thread::sleep_for(200ms);
    cut = !trickling[0]->open();
  }
  EXPECT_TRUE(cut);
}

TEST_F(Connections, APostWithoutBodyOrLengthIsAnsweredAtOnce) {
  const Response r =
      raw_http(program->port(), "POST /api/stop HTTP/1.1\r\n" + host() + "x-token: " + program->token() +
                                    "\r\nConnection: close\r\n\r\n");
  // Not 400 after a wait for a body's end that no request without a length has.
  EXPECT_EQ(r.status, 200) << r.body;
}

// A request's head is read whole before anything else runs, and only up to 64 KiB in at most 100
// header lines: a longer one is answered 431 without the guard or a handler seeing it (a wrong token
// is not refused as such, a quit does not end the program).
TEST_F(Connections, AnOversizedHeadIsAnswered431BeforeAnythingRuns) {
  // A request with `lines` header lines in all, the padding ones `width` bytes long each.
  auto head = [&](const std::string& line, std::size_t lines, std::size_t width, const std::string& token) {
    std::string h = line + "\r\n" + host() + "x-token: " + token + "\r\nConnection: close\r\n";
    for (std::size_t i = 3; i < lines; ++i) {
      const std::string name = "X-Pad-" + std::to_string(i) + ": ";
      h += name + std::string(width - name.size() - 2, 'a') + "\r\n";
    }
    if (line.starts_with("POST")) h += "Content-Length: 0\r\n";
    return h + "\r\n";
  };
  const std::string token = program->token();
  const std::string status = "GET /api/status HTTP/1.1";
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"100 header lines", head(status, 100, 20, token), 200},
      {"101 header lines", head(status, 101, 20, token), 431},
      {"1,000 header lines", head(status, 1000, 20, token), 431},
      {"60,000 bytes in 15 lines", head(status, 15, 4000, token), 200},
      {"80,000 bytes in 20 lines", head(status, 20, 4000, token), 431},
      {"a wrong token behind 200 lines", head(status, 200, 20, std::string(token.size(), 'x')), 431},
      {"a quit behind 200 lines", head("POST /api/quit HTTP/1.1", 200, 20, token), 431},
  };
  for (const auto& c : cases) {
    const Response r = raw_http(program->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
  }
  // Run, the quit would have ended the program half a second after its answer.
  EXPECT_EQ(program->wait_exit(2s), std::nullopt);
  EXPECT_EQ(http(program->port(), "GET", "/api/status", {{"x-token", token}}).status, 200);
}

// Header lines sent without end, on three connections at once: each is cut off long before its
// sender is through (the server neither keeps nor reads on what no head needs), and the program
// goes on answering.
TEST_F(Connections, AFloodOfHeaderLinesIsCutOffAndTheProgramStaysUp) {
  constexpr std::size_t FLOOD = 64u << 20;
  std::string lines;
  while (lines.size() < (64u << 10))
    lines += "X-Flood-" + std::to_string(lines.size()) + ": " + std::string(200, 'a') + "\r\n";
  std::vector<std::size_t> sent(3, 0);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < sent.size(); ++i)
    senders.emplace_back([&, i] {
      HeldConnection connection(program->port());
      if (!connection.connected() || !connection.send("GET /api/status HTTP/1.1\r\n" + host())) return;
      while (sent[i] < FLOOD && connection.send(lines)) sent[i] += lines.size();
    });
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_LT(sent[i], FLOOD / 8) << "connection " << i;
  EXPECT_TRUE(program->running());
  EXPECT_EQ(http(program->port(), "GET", "/api/status", {{"x-token", program->token()}}).status, 200);
}

// A connection whose work fails (here an allocation, with the program's data held to 600 MiB)
// ends alone: the others go on, and so does the program. The work is the page asked for with
// 2,700 ranges of the whole file each, by 24 clients at once that never read their answers.
TEST(ConnectionFailures, AFailedAllocationEndsOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  TempDir home;
  const fs::path limited = home.path() / "limited";
  write_text(limited,
             "#!/bin/sh\nulimit -d 614400 || exit 1\nexec '" + std::string(TONWART_BIN) + "' \"$@\"\n", true);
  Program::Options options;
  options.home = home.path();
  options.binary = limited;
  Program program(options);
  ASSERT_NE(program.start_line(), "") << program.output();

  std::string ranges = "bytes=0-";
  while (ranges.size() < 8000) ranges += ",0-";
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                              "\r\nRange: " + ranges + "\r\n\r\n";
  std::vector<std::unique_ptr<HeldConnection>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<HeldConnection>(program.port()));
    clients.back()->send(request);  // fails once the program has ended
  }
  // Each request is either answered or its connection closed; then the clients go away.
  for (auto& client : clients) client->receive_first(15s);
  EXPECT_TRUE(program.running()) << program.output();
  clients.clear();
  EXPECT_EQ(http(program.port(), "GET", "/api/status", {{"x-token", program.token()}}).status, 200);
  EXPECT_TRUE(program.running()) << program.output();
}

// A client keeps a connection for as long as the answer's Keep-Alive header says (browsers and
// Node's fetch do): closed any sooner, a request sent in between is lost ("fetch failed").
TEST_F(Connections, AKeptAliveConnectionLastsAsLongAsTheAnswerSays) {
  HeldConnection connection(program->port());
  ASSERT_TRUE(connection.send(status_request()));
  const std::string first = connection.receive(5s);
  const auto at = first.find("timeout=");
  ASSERT_NE(at, std::string::npos) << first;
  const int seconds = std::stoi(first.substr(at + 8));
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 700));
  ASSERT_TRUE(connection.send(status_request()));
  EXPECT_EQ(connection.receive(5s).rfind("HTTP/1.1 200", 0), 0u)
      << "closed before the " << seconds << " s it named";
}

// A request's database connection is closed once its answer is out, not when the client's
// connection ends: a kept-alive connection between requests holds no database file open.
TEST_F(Connections, ARequestsDatabaseConnectionIsClosedAfterItsAnswer) {
  const fs::path fds = "/proc/" + std::to_string(program->pid()) + "/fd";
  if (!fs::exists(fds)) GTEST_SKIP() << "no /proc here";
  auto database_files_open = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      const fs::path target = fs::read_symlink(fd.path(), ec);
      if (!ec && target.filename().string().rfind("tonwart.db", 0) == 0) ++n;
    }
    return n;
  };
  auto settles_at_none = [&] {
    for (const auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (database_files_open() == 0) return true;
    return false;
  };
  HeldConnection connection(program->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.send(status_request()));
    ASSERT_EQ(connection.receive(5s).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(settles_at_none()) << "after request " << i + 1;
  }
  EXPECT_TRUE(connection.open());
}

}  // namespace
