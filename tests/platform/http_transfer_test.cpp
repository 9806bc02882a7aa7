/*
 * Runs HttpTransfer against a real HTTP server on the loopback address, so redirects, statuses,
 * size bounds, callbacks and stops are checked over an actual connection. Each test starts its own
 * Server, opens a transfer, fills an HttpCall with a URL of that server and compares the
 * HttpOutcome with what the callbacks collected. The callbacks hold references to the test's
 * locals, which therefore have to outlive perform().
 */
#include "platform/http_transfer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace tonwart::platform {
namespace {

using End = HttpOutcome::End;

// A local server: /hop/<n> redirects n times before it answers "end"; /sized answers 1,000 bytes
// with their length announced and a header to find; /echo answers a POST's body and a header it
// got; /endless sends blanks until the server closes; anything else is a 404.
class Server {
 public:
  Server() {
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0)
        res.set_content("end", "text/plain");
      else
        res.set_redirect("/hop/" + std::to_string(n - 1));
    });
    server_.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Mark", "seen");
      res.set_content(std::string(1000, 'x'), "application/octet-stream");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          req.body + "|" + req.get_header_value("X-Test") + "|" + req.get_header_value("User-Agent"),
          "text/plain");
    });
    // Returning false ends the answer, which happens once closing_ is set or a write to the client
    // fails. The pause paces it at four bytes about every 10 ms, so 64 bytes take 16 pieces.
    server_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !closing_ && sink.write("    ", 4);
      });
    });
    // Binding happens before the thread starts, so port_ is final by the time url() reads it; the
    // system picks a free port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server runs, because stop() has no effect on one that
    // is not yet running and the join in the destructor would then wait forever.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // Set before stop() so that a running /endless answer ends by itself; the join comes last, as
    // destroying a joinable thread would terminate the program.
    closing_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the test's thread sets it while a server thread reads it.
  std::atomic<bool> closing_{false};
};

// Each policy of a call, carried out as asked: redirects up to the bound, statuses as answers or
// failures, the size bound on the announced length, a refused body and a stop each named.
TEST(HttpTransfer, CarriesOutEachPolicyOfTheCall) {
  Server server;
  struct Case {
    std::string name, path;
    // -1 leaves redirects unfollowed, so the 302 itself is the answer. /hop/3 needs three: a bound
    // of 5 reaches "end", a bound of 2 stops at the third 302.
    long max_redirects;
    bool fail_on_error;
    // -1 sets no bound. The bound is inclusive: 1,000 announced bytes pass at 1000 and fail at
    // 999.
    long long max_bytes;
    bool refuse_body;
    End end;
    long status;
    std::string body;
  } cases[] = {
      {"redirects within the bound", "/hop/3", 5, false, -1, false, End::done, 200, "end"},
      {"redirects past the bound", "/hop/3", 2, false, -1, false, End::failed, 302, ""},
      {"redirects not followed", "/hop/1", -1, false, -1, false, End::done, 302, ""},
      {"an error status as an answer", "/missing", -1, false, -1, false, End::done, 404, ""},
      {"an error status as a failure", "/missing", -1, true, -1, false, End::failed, 404, ""},
      {"the announced size at the bound", "/sized", -1, false, 1000, false, End::done, 200,
       std::string(1000, 'x')},
      {"the announced size past the bound", "/sized", -1, false, 999, false, End::too_large, 200, ""},
      {"a refused body", "/sized", -1, false, -1, true, End::body_refused, 200, ""},
  };
  auto transfer = HttpTransfer::open();
  ASSERT_TRUE(transfer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    HttpCall call;
    call.url = server.url(c.path);
    call.max_redirects = c.max_redirects;
    call.fail_on_error = c.fail_on_error;
    call.max_bytes = c.max_bytes;
    call.on_body = [&](std::string_view piece, long long announced) {
      if (c.path == "/sized") {
        EXPECT_EQ(announced, 1000);
      }
      if (c.refuse_body) return false;
      body.append(piece);
      return true;
    };
    // The same transfer serves every call: a reset between them leaves nothing of the last.
    const HttpOutcome outcome = transfer->perform(call);
    EXPECT_EQ(outcome.end, c.end) << outcome.detail;
    EXPECT_EQ(outcome.status, c.status);
    // The body is compared only for a completed call; each other ending has to explain itself in
    // detail instead.
    if (c.end == End::done) {
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(outcome.detail, "");
    } else {
      EXPECT_NE(outcome.detail, "");
    }
  }
}

TEST(HttpTransfer, PostsTheBodyWithTheHeadersAndReadsTheAnswersHeaders) {
  Server server;
  auto transfer = HttpTransfer::open();
  ASSERT_TRUE(transfer);
  const std::string form = "a=b";
  std::string body;
  HttpCall post;
  post.url = server.url("/echo");
  // A pointer to the test's own string, so form has to stay alive until perform() returns.
  post.post_body = &form;
  post.headers = {"X-Test: 7"};
  post.user_agent = "Agent/1";
  post.on_body = [&](std::string_view piece, long long) {
    body.append(piece);
    return true;
  };
  EXPECT_EQ(transfer->perform(post).end, End::done);
  EXPECT_EQ(body, "a=b|7|Agent/1");

  std::string marks;
  HttpCall get;
  get.url = server.url("/sized");
  // Appending rather than assigning makes a header delivered twice show up in the comparison,
  // which also expects the line end to be kept.
  get.on_header = [&](std::string_view line) {
    if (line.rfind("X-Mark:", 0) == 0) marks += std::string(line);
  };
  EXPECT_EQ(transfer->perform(get).end, End::done);
  EXPECT_EQ(marks, "X-Mark: seen\r\n");
}

TEST(HttpTransfer, AProgressCallAnsweringTrueStopsAnEndlessAnswer) {
  Server server;
  auto transfer = HttpTransfer::open();
  ASSERT_TRUE(transfer);
  long long received = 0;
  HttpCall call;
  call.url = server.url("/endless");
  call.on_body = [&](std::string_view piece, long long) {
    received += static_cast<long long>(piece.size());
    return true;
  };
  // Stops by the count of bytes received so far. More may arrive between two progress calls, hence
  // the check below for at least 64 and not exactly 64.
  call.on_progress = [&](long long, long long now) { return now >= 64; };
  const HttpOutcome outcome = transfer->perform(call);
  EXPECT_EQ(outcome.end, End::stopped);
  EXPECT_GE(received, 64);
}

}  // namespace
}  // namespace tonwart::platform
