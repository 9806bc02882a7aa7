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
