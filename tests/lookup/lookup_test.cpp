/*
 * Drives the lookup client, its rate limiter, the evaluation of answers and the phase that walks
 * the files, with a local HTTP server in place of both web services and a clock that moves when
 * told to. The fixture puts the server's address into the environment, so a test first sets the
 * answers and the address and then builds its client. The server records what the client sends.
 * What the client or the phase stores is read back through a second connection, which proves that
 * it was committed. The answers of the phase tests come from a small catalogue keyed by
 * fingerprint, address or query text.
 */
#include "lookup/lookup.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "lookup/lookup_internal.h"
#include "support/process.h"

using namespace tonwart;
using lookup::Client;
using lookup::ClientInternal;
using lookup::Json;
using lookup::SearchPick;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// ---- test doubles

// Time stands still except when someone sleeps; every sleep is recorded.
class FakeClock : public lookup::Clock {
 public:
  double now() override {
    std::lock_guard<std::mutex> g(m_);
    return t_;
  }
  // Returns at once and moves the time instead. The record holds the length asked for, not the
  // length slept: with oversleep_ at 0.5, sleep(1.0) records 1.0 and moves the time by 1.5.
  void sleep(double s) override {
    std::lock_guard<std::mutex> g(m_);
    sleeps_.push_back(s);
    t_ += s + oversleep_;
  }
  // Time that passes outside the limiter and the retries. It is not recorded, so a test can tell
  // it from a sleep the code asked for.
  void advance(double s) {
    std::lock_guard<std::mutex> g(m_);
    t_ += s;
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> g(m_);
    return sleeps_;
  }
  // Forgets the recorded sleeps but leaves the time where it is, so a limiter that is already
  // running keeps its spacing.
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    sleeps_.clear();
  }
  double oversleep_ = 0;  // a sleep lasts this much longer than asked

 private:
  std::mutex m_;
  double t_ = 50.0;
  std::vector<double> sleeps_;
};

// What the local service saw of one request.
struct Seen {
  // path is the address without its query, by which handlers choose an answer. target is the
  // address as it came over the wire, query and percent-encoding included, by which a test can
  // check the encoding itself.
  string method, path, target, body, user_agent, content_type, accept_encoding;
  httplib::Params params;  // decoded query or form fields
  // An absent field and an empty one both give an empty string. A test that must tell them apart
  // has to look into params or target.
  string param(const string& name) const {
    auto it = params.find(name);
    return it == params.end() ? string() : it->second;
  }
};

// One scripted answer. The defaults give a 200 with an empty JSON object; hang and endless have no
// constructor argument and are set on the finished object.
struct Answer {
  Answer(int status = 200, string body = "{}", int delay_ms = 0, string content_type = "application/json",
         string content_encoding = "")
      : status(status),
        body(std::move(body)),
        delay_ms(delay_ms),
        content_type(std::move(content_type)),
        content_encoding(std::move(content_encoding)) {}
  int status;
  string body;
  int delay_ms;
  string content_type;
  string content_encoding;
  bool hang = false;     // no answer at all, until the service closes
  bool endless = false;  // the body sent over and over, chunked, without end
};

// MusicBrainz ids are UUIDs, and the client asks for nothing else. The tests name their ids ("r-full")
// and write each as a UUID that spells the name's bytes in hexadecimal: with id() in code, and as
// "<r-full>" inside the texts of answers (json() fills them in).
string id(const string& name) {
  // A UUID has 32 hexadecimal digits, which is room for 16 bytes. A longer name would be cut by
  // the resize below, and two names that differ only at their end would become the same id.
  EXPECT_LE(name.size(), 16u) << name;
  string hex;
  // Two digits and the closing NUL that snprintf writes.
  char digits[3];
  // Unsigned, because a plain char may be negative for bytes from 0x80 on; it would then be
  // widened to an int whose hexadecimal form has eight digits, not two.
  for (unsigned char c : name) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  // Short names are filled up with zeros: "rg" has the bytes 72 67 and becomes
  // 72670000-0000-0000-0000-000000000000.
  hex.resize(32, '0');
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

string with_ids(string text) {
  // The search goes on one character after the place just replaced. An id consists of hexadecimal
  // digits and hyphens, so the text put in holds no further "<" and is not replaced again.
  for (std::size_t open = text.find('<'); open != string::npos; open = text.find('<', open + 1)) {
    const std::size_t close = text.find('>', open);
    // A "<" that is not closed stays in the text as it is, and the replacing ends there.
    if (close == string::npos) break;
    text.replace(open, close - open + 1, id(text.substr(open + 1, close - open - 1)));
  }
  return text;
}

// Anything between angle brackets in the body is taken for a name. A body with real markup, such
// as an HTML page, must therefore be built as an Answer directly.
Answer json(const string& body) {
  return Answer{200, with_ids(body)};
}
// The body's error is a plain string without a code, so the status alone has to decide what the
// client makes of it.
Answer status(int code) {
  return Answer{code, "{\"error\": \"x\"}"};
}

// A local HTTP server on 127.0.0.1 standing in for both web services. The handler decides each
// answer; every request is recorded. httplib compresses JSON answers when the client accepts it,
// so the client's decoding is exercised on every answer.
class Service {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  // When the constructor returns, the port is known and the server accepts requests, so base() can
  // go into the environment right away.
  Service() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // Seen is filled by position: the order here must follow the order of its members, and as
      // the first seven are all strings the compiler would not notice a swap.
      Seen s{req.method,
             req.path,
             req.target,
             req.body,
             req.get_header_value("User-Agent"),
             req.get_header_value("Content-Type"),
             req.get_header_value("Accept-Encoding"),
             req.params};
      Handler h;
      {
        // The lock covers recording the request and copying the handler, not running it. httplib
        // serves requests on several threads, and an answer that is delayed or hangs would
        // otherwise block seen(), on() and the other requests for as long as it lasts.
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back(s);
        h = handler_;
      }
      // Before a test has set a handler, requests get a 404 but are recorded all the same.
      Answer a = h ? h(s) : status(404);
      if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
      while (a.hang && !closing_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = a.status;
      // The body is sent as it stands, whatever the header claims. That lets a test announce gzip
      // over bytes that are not gzip, or send bytes it compressed itself.
      if (!a.content_encoding.empty()) res.set_header("Content-Encoding", a.content_encoding);
      if (a.endless) {
        // httplib calls the provider for more data after this handler has returned, when `a` no
        // longer exists, so the lambda owns a copy of the body. Returning false, on closing or
        // when the client has gone away, ends the transfer.
        res.set_chunked_content_provider(a.content_type,
                                         [this, body = a.body](size_t, httplib::DataSink& sink) {
                                           return !closing_ && sink.write(body.data(), body.size());
                                         });
        // Without this return the set_content below would replace the endless body with an
        // ordinary one.
        return;
      }
      res.set_content(a.body, a.content_type.c_str());
    };
    // The pattern takes any address, so a request the client should not have made is recorded as
    // well and shows up in the test's count.
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.set_tcp_nodelay(true);  // else each answer waits for the client's delayed ACK
    // Binding comes before the thread starts: the system chooses the port, and port_ has to be set
    // before anyone calls base().
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The server blocks in its own thread. The wait that follows keeps the constructor from
    // returning before the server runs, so no test can send a request too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // closing_ has to be set first. The join waits for the handlers still running, and a hanging or
  // endless answer looks at nothing but this flag, so in another order the destructor would not
  // return.
  ~Service() {
    closing_ = true;
    server_.stop();
    thread_.join();
  }

  // Applies to requests that arrive from now on. One already being answered keeps the copy of the
  // handler it took.
  void on(Handler h) {
    std::lock_guard<std::mutex> g(m_);
    handler_ = std::move(h);
  }
  // Answers the given answers in turn, then repeats the last one.
  void script(std::vector<Answer> answers) {
    // The handler is copied for each request, so the counter is held by a shared pointer: a
    // counter inside the lambda would start again at 0 in each copy. It is atomic because requests
    // may be served on different threads.
    auto n = std::make_shared<std::atomic<size_t>>(0);
    // With two answers, the first three requests take the indices 0, 1 and 1. The list must hold
    // at least one answer, as size() - 1 would wrap around for an empty one.
    on([answers, n](const Seen&) { return answers[std::min(n->fetch_add(1), answers.size() - 1)]; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // Drops the recorded requests only. The handler stays, and a script goes on from where it was.
  void forget() {
    std::lock_guard<std::mutex> g(m_);
    seen_.clear();
  }
  string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  Handler handler_;
  std::vector<Seen> seen_;
  // Atomic because the handler threads read it in their loops while the destructor sets it.
  std::atomic<bool> closing_{false};
};

// Each test gets a database, a service and a clock of its own. The addresses go through
// environment variables, which belong to the whole process, so TearDown removes them again before
// another test can pick them up.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.emplace(db::connect(tmp.path() / "t.db"));
    point_at(service.base());
  }
  void TearDown() override {
    ::unsetenv(lookup::MB_URL_ENV);
    ::unsetenv(lookup::ACOUSTID_URL_ENV);
  }
  // Takes effect for clients built afterwards, so call it before client(). The two services share
  // one server and are told apart by their paths.
  static void point_at(const string& base) {
    ::setenv(lookup::MB_URL_ENV, (base + "/ws/2").c_str(), 1);
    ::setenv(lookup::ACOUSTID_URL_ENV, (base + "/v2/lookup").c_str(), 1);
  }
  // The intervals are 1.1 s for MusicBrainz and 0.34 s for AcoustID. The limits belong to the
  // client, not to the clock: a loop that builds a new client for each case starts without a wait,
  // and the recorded sleeps hold nothing but the pauses under test.
  std::unique_ptr<Client> client(optional<string> key = "KEY") {
    return std::make_unique<Client>(key, *conn, nullptr, 1.1, 0.34, clock);
  }
  // nullopt means that there is no row. An entity known not to exist does have one, with the text
  // "null" or "[]", so the two outcomes stay distinct.
  std::optional<string> cached(const string& key) {
    auto other = db::connect(tmp.path() / "t.db");  // sees only what was committed
    auto row = other.query_one("SELECT value FROM lookups WHERE key = ?", {key});
    if (!row) return nullopt;
    return row->values()[0].as_text();
  }

  // Members are destroyed in reverse order: the connection declared after it closes before the
  // directory with its database file goes.
  tonwart::testing::TempDir tmp;
  std::optional<db::Connection> conn;
  Service service;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

const char* AC_DOC =
    R"({"status": "ok", "results": [{"score": 1.0, "id": "9ff43b6a-4f16-427c-93c2-92307ca505e0",
  "recordings": [{"id": "cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff", "sources": 3}]}]})";

// ---- the requests as they leave

TEST_F(LookupTest, EachOperationSendsItsRequest) {
  // One answer for all five operations: AcoustID finds an empty result list, and the others simply
  // miss the members they look for. What they make of it is not checked here.
  service.on([](const Seen&) { return json("{\"status\": \"ok\", \"results\": []}"); });
  struct Case {
    string name;
    std::function<void(Client&)> call;
    string method, target, body;
  };
  // The fingerprint goes in a form body because it can be long, the rest in the address. The
  // duration 212.4 is sent as 212, while the search's 243.0 is not sent at all; it is compared
  // with the lengths in the answer.
  const std::vector<Case> cases = {
      {"acoustid", [](Client& c) { c.acoustid("AQAAT0mUaEkSRZEG", 212.4); }, "POST", "/v2/lookup",
       "client=KEY&meta=recordings+sources&format=json&duration=212&fingerprint=AQAAT0mUaEkSRZEG"},
      {"recording", [](Client& c) { c.recording("b1a9c0e9-d987-4042-ae91-78d6a3267d69"); }, "GET",
       "/ws/2/recording/"
       "b1a9c0e9-d987-4042-ae91-78d6a3267d69?inc=artists+releases+release-groups+work-rels+genres&fmt=json",
       ""},
      {"release group", [](Client& c) { c.release_group_genres(id("rg-1")); }, "GET",
       "/ws/2/release-group/" + id("rg-1") + "?inc=genres&fmt=json", ""},
      {"artist", [](Client& c) { c.artist_genres(id("ar-1")); }, "GET",
       "/ws/2/artist/" + id("ar-1") + "?inc=genres&fmt=json", ""},
      {"search", [](Client& c) { c.search("Die Ärzte", "Schrei nach Liebe", 243.0); }, "GET",
       "/ws/2/recording/"
       "?query=recording%3A%22Schrei+nach+Liebe%22+AND+artist%3A%22Die+%C3%84rzte%22&fmt=json&limit=50",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.forget();
    // A new client for each case, so that none waits for the rate limit, and the exact count of
    // one request below also rules out a retry.
    auto cl = client();
    c.call(*cl);
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].user_agent, lookup::USER_AGENT);
    // The header may name other encodings too, so it is searched rather than compared.
    EXPECT_NE(seen[0].accept_encoding.find("gzip"), string::npos);
    if (c.method == "POST") {
      EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
    }
  }
  // The version is written out here, so raising it in the client needs the same change in this
  // line.
  EXPECT_EQ(lookup::USER_AGENT, "Tonwart/0.1.2 ( " + string(lookup::CONTACT) + " )");
}

TEST_F(LookupTest, DefaultAddressesAreTheRealServicesUnlessReplaced) {
  ::unsetenv(lookup::MB_URL_ENV);
  ::setenv(lookup::ACOUSTID_URL_ENV, "", 1);
  // A variable that is set but empty counts like one that is not set: here one address is removed
  // and the other is empty, and both fall back to the real service.
  auto c = client();
  EXPECT_EQ(ClientInternal::mb_url(*c), "https://musicbrainz.org/ws/2");
  EXPECT_EQ(ClientInternal::acoustid_url(*c), "https://api.acoustid.org/v2/lookup");
  ::setenv(lookup::MB_URL_ENV, "http://mirror:5000/ws/2/", 1);
  // The slash at the end of a configured address is dropped; paths are appended with a slash of
  // their own and would otherwise have two.
  EXPECT_EQ(ClientInternal::mb_url(*client()), "http://mirror:5000/ws/2");
}

TEST_F(LookupTest, AcoustidDurationIsRoundedHalfToEven) {
  service.on([](const Seen&) { return json(AC_DOC); });
  // Halves go to the even neighbour: 212.5 becomes 212 and 213.5 becomes 214, where rounding
  // halves up would send 213 for the first and 1 for 0.5. A missing duration is sent as 0 rather
  // than left out.
  const std::vector<std::pair<optional<double>, string>> cases = {
      {212.5, "212"}, {213.5, "214"}, {nullopt, "0"}, {212.49, "212"},
      {0.5, "0"},     {1.5, "2"},     {212.51, "213"}};
  for (const auto& [duration, sent] : cases) {
    service.forget();
    client()->acoustid("FP", duration);
    ASSERT_EQ(service.seen().size(), 1u);
    EXPECT_EQ(service.seen()[0].param("duration"), sent) << (duration ? *duration : -1);
  }
}

TEST_F(LookupTest, AcoustidPicksTheBestQualifyingResult) {
  struct Case {
    string name;
    Answer answer;
    optional<string> id;
    double score;
  };
  // A result needs a score of at least 0.5 and a recording. The best score wins, then the
  // recording with the most sources, a missing count ranking below a given one, and ties keep the
  // order of the answer. In the second case 0.9 has no recordings, so 0.7 is taken, and 5 sources
  // beat 3. The id is checked after the choice: a best id that is no UUID means no match, not the
  // next best.
  const std::vector<Case> cases = {
      {"documented answer", json(AC_DOC), "cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff", 1.0},
      {"0.9 without recordings, 0.7 with two, 0.6", json(R"({"status": "ok", "results": [
          {"score": 0.6, "id": "c", "recordings": [{"id": "<r-06>", "sources": 9}]},
          {"score": 0.9, "id": "a"},
          {"score": 0.7, "id": "b", "recordings": [{"id": "<r-3>", "sources": 3}, {"id": "<r-5>", "sources": 5}]}]})"),
       id("r-5"), 0.7},
      {"single 0.49",
       json(R"({"status": "ok", "results": [{"score": 0.49, "recordings": [{"id": "<x>"}]}]})"), nullopt,
       0.0},
      {"status error", json(R"({"status": "error", "error": {"code": 4, "message": "invalid API key"}})"),
       nullopt, 0.0},
      {"no results member", json(R"({"status": "ok"})"), nullopt, 0.0},
      {"not found", status(404), nullopt, 0.0},
      {"equal scores keep the service's order",
       json(R"({"status": "ok", "results": [{"score": 0.8, "recordings": [{"id": "<first>"}]},
                                            {"score": 0.8, "recordings": [{"id": "<second>"}]}]})"),
       id("first"), 0.8},
      {"empty recordings and a missing score are passed over",
       json(
           R"({"status": "ok", "results": [{"recordings": [{"id": "<noscore>"}]}, {"score": 0.95, "recordings": []},
                                            {"score": 0.5, "recordings": [{"id": "<half>"}]}]})"),
       id("half"), 0.5},
      {"sources tie and missing sources", json(R"({"status": "ok", "results": [{"score": 0.9,
          "recordings": [{"id": "<none>"}, {"id": "<two-a>", "sources": 2}, {"id": "<two-b>", "sources": 2}]}]})"),
       id("two-a"), 0.9},
      {"an upper-case id is a UUID as well",
       json(
           R"({"status": "ok", "results": [{"score": 0.9, "recordings": [{"id": "B1A9C0E9-D987-4042-AE91-78D6A3267D69"}]}]})"),
       "B1A9C0E9-D987-4042-AE91-78D6A3267D69", 0.9},
      // An id goes into the address of the recording lookup only when it is a UUID.
      {"best id not a UUID: no match",
       json(
           R"({"status": "ok", "results": [{"score": 0.9, "recordings": [{"id": "r-5", "sources": 5}, {"id": "<r-3>"}]}]})"),
       nullopt, 0.0},
      {"id that reaches out of its address: no match",
       json(R"({"status": "ok", "results": [{"score": 0.9, "recordings": [{"id": "../artist/<r-5>"}]}]})"),
       nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script({c.answer});
    auto [id, score] = client()->acoustid("FP", 100.0);
    EXPECT_EQ(id, c.id);
    EXPECT_DOUBLE_EQ(score, c.score);
  }
}

TEST_F(LookupTest, AcoustidWithoutKeyOrFingerprintAsksNothing) {
  service.on([](const Seen&) { return json(AC_DOC); });
  // An empty key or fingerprint counts as absent. Without this rule a request that cannot succeed
  // would be sent for each such file.
  const std::vector<std::pair<optional<string>, optional<string>>> cases = {
      {nullopt, "FP"}, {"", "FP"}, {"KEY", nullopt}, {"KEY", ""}};
  for (const auto& [key, fp] : cases) {
    auto r = client(key)->acoustid(fp, 200.0);
    EXPECT_EQ(r.first, nullopt);
    EXPECT_EQ(r.second, 0.0);
  }
  EXPECT_TRUE(service.seen().empty());
}

// ---- retries, pauses and failures

TEST_F(LookupTest, RetryableStatusThenSuccessReturnsTheSecondAnswer) {
  // The statuses worth another attempt. The id carries the code because a recording that was found
  // is stored: with one id for all rounds, the second round would be answered from the database
  // and send nothing.
  for (int code : {429, 500, 502, 503, 504}) {
    SCOPED_TRACE(code);
    service.forget();
    clock->clear();
    service.script({status(code), json(R"({"id": "r1", "title": "Zwei"})")});
    auto rec = client()->recording(id("r1-" + std::to_string(code)));
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["title"], "Zwei");
    // The first pause is 2 s. It moves the clock past the 1.1 s between MusicBrainz calls, so the
    // second attempt adds no wait for the rate limit.
    EXPECT_EQ(clock->sleeps(), std::vector<double>({2.0}));
    EXPECT_EQ(service.seen().size(), 2u);
  }
}

TEST_F(LookupTest, FiveRetryableAnswersGiveUpWithNetworkError) {
  service.script({status(503)});
  auto c = client();
  try {
    c->recording(id("abc"));
    FAIL() << "no error";
  } catch (const lookup::NetworkError& e) {
    EXPECT_EQ(string(e.what()), service.base() + "/ws/2/recording/" + id("abc") + ": zu viele Fehlversuche");
  }
  // The pause grows by 2 s with each attempt and comes after the fifth one too, unlike after a
  // failed exchange, where the last error is thrown without a further pause.
  EXPECT_EQ(clock->sleeps(), std::vector<double>({2, 4, 6, 8, 10}));
  EXPECT_EQ(service.seen().size(), 5u);
  EXPECT_EQ(cached("mb:rec:" + id("abc")), nullopt);
}

TEST_F(LookupTest, ExchangeFailuresAreRetriedAndTheLastOneReported) {
  struct Case {
    string name;
    std::function<void()> arrange;
    // The first letter is left out, so that the check holds whether the message writes the word
    // with a capital or not.
    string message_part;
  };
  const std::vector<Case> cases = {
      {"time-out",
       [&] {
         // The answer takes 600 ms against the time-out of 100 ms set below.
         service.script({Answer{200, "{}", 600}});
       },
       "imed out"},
      {"undecodable content encoding",
       [&] {
         // A gzip header over plain text. The content type is one httplib does not compress by
         // itself, so the client receives exactly these bytes and fails in decoding them.
         service.script({Answer{200, "kein gzip", 0, "application/octet-stream", "gzip"}});
       },
       "ncod"},
      {"nothing listening",
       [&] { point_at("http://127.0.0.1:" + std::to_string(tonwart::testing::free_port())); }, "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case points the client at a port without a listener. Resetting the address here
    // keeps the cases independent of their order.
    point_at(service.base());
    clock->clear();
    c.arrange();
    auto cl = client();
    // The time-out runs in real time, not on the fake clock. At 100 ms the five attempts of the
    // slow case take about half a second together.
    ClientInternal::http(*cl).timeout = std::chrono::milliseconds(100);
    try {
      cl->artist_genres(id("ar"));
      FAIL() << "no error";
    } catch (const lookup::NetworkError& e) {
      EXPECT_NE(string(e.what()).find(c.message_part), string::npos) << e.what();
      // The message comes from the failed exchange itself; the general text about too many
      // attempts belongs to answers with a retryable status.
      EXPECT_EQ(string(e.what()).find("zu viele"), string::npos);
    }
    EXPECT_EQ(clock->sleeps(), std::vector<double>({2, 4, 6, 8}));  // none after the fifth
    EXPECT_EQ(cached("mb:artist:" + id("ar")), nullopt);
  }
}

TEST_F(LookupTest, OtherErrorStatusesAreRaisedAtOnce) {
  // 501 and 599 are here to show that the retried statuses are a fixed list and not the whole
  // range from 500 up.
  for (int code : {400, 401, 403, 418, 501, 599}) {
    SCOPED_TRACE(code);
    service.forget();
    clock->clear();
    // A client that did try again would get a good answer from the second entry and throw nothing,
    // so the test would fail at FAIL().
    service.script({status(code), json("{}")});
    try {
      client()->release_group_genres(id("rg"));
      FAIL() << "no error";
    } catch (const lookup::HttpStatusError& e) {
      EXPECT_EQ(e.status(), code);
    }
    EXPECT_EQ(service.seen().size(), 1u);
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(cached("mb:rg:" + id("rg")), nullopt);
  }
}

TEST_F(LookupTest, AcoustidRefusesTheKeyOnlyWhenItsAnswerSaysSo) {
  struct Case {
    int code;
    string body;
    bool key_refused;
  };
  // 401 and 403 refuse the key whatever their body says. With 400 the body decides: error code 4
  // means the key, code 3 or a body that is not JSON does not. Code 4 under another status, here
  // 418, does not count either.
  const std::vector<Case> cases = {
      {400, R"({"status": "error", "error": {"code": 4, "message": "invalid API key"}})", true},
      {400, R"({"status": "error", "error": {"code": 3, "message": "invalid fingerprint"}})", false},
      {400, "not json", false},
      {401, "", true},
      {403, "{}", true},
      {418, R"({"error": {"code": 4}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SCOPED_TRACE(c.body);
    service.on([&](const Seen&) { return Answer{c.code, c.body}; });
    try {
      client("KEY")->acoustid("FP", 200.0);
      FAIL() << "no error";
    } catch (const lookup::AcoustidRejected& e) {
      // Reached only for a refused key; the other statuses have to arrive in the handler below,
      // and both carry the status code.
      EXPECT_TRUE(c.key_refused);
      EXPECT_EQ(e.status(), c.code);
    } catch (const lookup::HttpStatusError& e) {
      EXPECT_FALSE(c.key_refused);
      EXPECT_EQ(e.status(), c.code);
    }
  }
}

TEST_F(LookupTest, AnswerThatIsNotJsonIsADecodeError) {
  // Built directly and not with json(), which would take the tags for names of ids and replace
  // them.
  service.script({Answer{200, "<html>Wartung</html>", 0, "text/html"}});
  auto c = client();
  EXPECT_THROW(c->recording(id("r")), lookup::DecodeError);
  EXPECT_THROW(c->search("A", "T", 1.0), lookup::DecodeError);
  // A page put up during maintenance must not be stored as the answer for this id, or later runs
  // would go on being served from it.
  EXPECT_EQ(cached("mb:rec:" + id("r")), nullopt);
}

TEST_F(LookupTest, AcoustidKeyNeverAppearsInFailureMessages) {
  // Two ways to a message are checked: giving up after the retries, and a status that is raised at
  // once. Both name the request that failed, and the key is part of that request.
  service.script({status(503)});
  try {
    client("GEHEIM-123")->acoustid("FP", 1.0);
    FAIL() << "no error";
  } catch (const lookup::NetworkError& e) {
    EXPECT_EQ(string(e.what()).find("GEHEIM"), string::npos);
  }
  service.script({status(400)});
  try {
    client("GEHEIM-123")->acoustid("FP", 1.0);
    FAIL() << "no error";
  } catch (const lookup::HttpStatusError& e) {
    EXPECT_EQ(string(e.what()).find("GEHEIM"), string::npos);
  }
}

// ---- cache

TEST_F(LookupTest, NotFoundIsStoredAndServedWithoutAsking) {
  service.script({status(404)});
  auto c = client();
  EXPECT_EQ(c->recording(id("gone")), nullopt);
  EXPECT_EQ(c->release_group_genres(id("gone-rg")), Json::array());
  EXPECT_EQ(c->artist_genres(id("gone-ar")), Json::array());
  EXPECT_EQ(service.seen().size(), 3u);
  // A recording that does not exist is stored as JSON null, a release group or an artist as an
  // empty list. A failure stores no row at all, which is why a 404 is not asked again and a
  // failure is.
  EXPECT_EQ(cached("mb:rec:" + id("gone")), "null");
  EXPECT_EQ(cached("mb:rg:" + id("gone-rg")), "[]");
  EXPECT_EQ(cached("mb:artist:" + id("gone-ar")), "[]");
  service.forget();
  // A later client (a later run) is served from the database as well.
  auto later = client();
  // The stored "null" has to come back as nullopt, the same as on the first call, and not as a
  // recording whose value is null.
  EXPECT_EQ(later->recording(id("gone")), nullopt);
  EXPECT_EQ(later->release_group_genres(id("gone-rg")), Json::array());
  EXPECT_EQ(later->artist_genres(id("gone-ar")), Json::array());
  EXPECT_TRUE(service.seen().empty());
}

TEST_F(LookupTest, FoundEntitiesAreStoredReducedToWhatIsRead) {
  const string rec = R"({"id": "r1", "title": "Lied", "genres": [{"name": "pop", "count": 2}]})";
  service.on([&](const Seen& s) {
    if (s.path == "/ws/2/recording/" + id("r1")) return json(rec);
    if (s.path == "/ws/2/release-group/" + id("rg1"))
      return json(R"({"id": "rg1", "title": "Platte", "genres": [{"name": "rock", "count": 4, "id": "g"}]})");
    // Without a "genres" member the result is an empty list, and that is what gets stored, as for
    // an artist that does not exist.
    return json(R"({"id": "ar1", "name": "Anna"})");  // an artist without genres
  });
  auto c = client();
  EXPECT_EQ(c->recording(id("r1")), Json::parse(rec));
  EXPECT_EQ(c->release_group_genres(id("rg1")), Json::parse(R"([{"name": "rock", "count": 4, "id": "g"}])"));
  EXPECT_EQ(c->artist_genres(id("ar1")), Json::array());
  EXPECT_EQ(cached("mb:rec:" + id("r1")), Json::parse(rec).dump());
  // Of the release group just the list of genres is kept, without its title. The text also shows
  // that the members keep the order of the answer and are not sorted by name.
  EXPECT_EQ(cached("mb:rg:" + id("rg1")), R"([{"name":"rock","count":4,"id":"g"}])");
  EXPECT_EQ(cached("mb:artist:" + id("ar1")), "[]");
  EXPECT_EQ(service.seen().size(), 3u);
  EXPECT_EQ(c->recording(id("r1")), Json::parse(rec));
  EXPECT_EQ(c->release_group_genres(id("rg1")).size(), 1u);
  // Still three: the repeated calls were answered from the database.
  EXPECT_EQ(service.seen().size(), 3u);
  // The client commits what it stores. An open transaction would mix its rows with the caller's
  // next changes and keep other connections from writing.
  EXPECT_FALSE(conn->in_transaction());
}

TEST_F(LookupTest, FailedFetchStoresNothingAndIsAskedAgain) {
  // The first call uses up the five failures, so the sixth request belongs to the second call and
  // finds the good answer.
  service.script({status(503), status(503), status(503), status(503), status(503), json(R"({"id": "r"})")});
  auto c = client();
  EXPECT_THROW(c->recording(id("r")), lookup::NetworkError);
  EXPECT_EQ(cached("mb:rec:" + id("r")), nullopt);
  EXPECT_EQ(c->recording(id("r")), Json::parse(R"({"id": "r"})"));
  EXPECT_EQ(service.seen().size(), 6u);
}

// ---- answers from outside: their bounds, their ids, and a stop while waiting for them

// `plain` compressed in the gzip format.
string gzip(const string& plain) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own format.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // zlib's input pointer is not const in its plain declaration, although deflate does not write
  // through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  string out;
  std::vector<char> buffer(1 << 16);
  int rc = Z_OK;
  // With Z_FINISH, deflate returns Z_OK as long as the output did not fit into the buffer and
  // Z_STREAM_END once it is complete. Each round hands it the whole buffer again.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = deflate(&z, Z_FINISH);
    // avail_out is the part left unused, so just the bytes written in this round are appended.
    out.append(buffer.data(), buffer.size() - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

// Blanks, sent over and over without end.
Answer endless() {
  // Blanks before a value are valid JSON, so no syntax error ends the reading early and it is the
  // bound on the size that has to. The content type keeps httplib from compressing them.
  Answer a{200, string(1 << 16, ' '), 0, "application/octet-stream"};
  a.endless = true;
  return a;
}

// An object whose "genres" holds `levels` arrays, one inside the other.
string nested_genres(int levels) {
  // The object around the arrays is a level too: 99 arrays make 100 levels, the deepest answer
  // accepted, and 100 arrays make 101, one too many.
  return R"({"genres": )" + string(levels, '[') + string(levels, ']') + "}";
}

// Each kind of answer past the bounds at every operation: none is built or retried, none ends
// anything; each counts as no match, and a release group or an artist is kept as without genres.
TEST_F(LookupTest, AnswersPastTheBoundsCountAsNoMatch) {
  // The same deep value is used under "results", "recordings" and "genres" below, so that one
  // answer reaches the member each operation reads.
  const string deep = string(50000, '[') + string(50000, ']');
  // Two bytes above the bound. A body set as a whole is sent with its length, so the client can
  // refuse it from the header alone.
  const string too_big = "{" + string(lookup::MAX_ANSWER_BYTES, ' ') + "}";
  // The compressed case is small on the wire and would pass a bound on the bytes received, so the
  // bound has to hold for the decoded bytes as well.
  const std::vector<std::pair<string, Answer>> cases = {
      {"50,000 levels deep", json(R"({"status": "ok", "results": )" + deep + R"(, "recordings": )" + deep +
                                  R"(, "genres": )" + deep + "}")},
      {"one level past the limit", json(nested_genres(100))},
      {"its size announced", Answer{200, too_big, 0, "application/octet-stream"}},
      {"without end", endless()},
      {"a little gzip inflating to 32 MB",
       Answer{200, gzip("{" + string(32 << 20, ' ') + "}"), 0, "application/octet-stream", "gzip"}},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    service.script({answer});
    service.forget();
    auto c = client();
    EXPECT_EQ(c->acoustid("FP", 100.0), (std::pair<optional<string>, double>(nullopt, 0.0)));
    EXPECT_EQ(c->search("Anna", "Lied", 100.0), SearchPick{});
    // The lookup turns this one into no match for its file (see the phase's test).
    EXPECT_THROW(c->recording(id("rec")), lookup::OversizedAnswer);
    EXPECT_EQ(c->release_group_genres(id("rg")), Json::array());
    EXPECT_EQ(c->artist_genres(id("ar")), Json::array());
    EXPECT_EQ(service.seen().size(), 5u);  // one request each: nothing retried
    // A recording refused for its size or depth leaves no row, while the two lists of genres are
    // stored as empty and are not fetched again.
    EXPECT_EQ(cached("mb:rec:" + id("rec")), nullopt);
    EXPECT_EQ(cached("mb:rg:" + id("rg")), "[]");
    EXPECT_EQ(cached("mb:artist:" + id("ar")), "[]");
    // The cases use the same ids. Without emptying the table, the next one would find "[]" for its
    // release group and artist and send three requests instead of five.
    conn->execute("DELETE FROM lookups");
    conn->commit();
  }
  // The deepest answer kept: an array inside 99 others (the object and 98 arrays).
  service.script({json(nested_genres(99))});
  EXPECT_EQ(client()->release_group_genres(id("rg")), Json::parse(nested_genres(99))["genres"]);
  EXPECT_EQ(cached("mb:rg:" + id("rg")), Json::parse(nested_genres(99))["genres"].dump());
}

TEST(Ids, AUuidIsEightFourFourFourTwelveHexDigits) {
  // Apart from the empty text and those one digit short or long, the rejected texts have the 36
  // characters of a UUID, so a check of the length would let them pass: a hyphen in the wrong
  // place, an underscore, a "g", a slash, a path, a leading blank.
  const std::vector<std::pair<string, bool>> cases = {
      {"b1a9c0e9-d987-4042-ae91-78d6a3267d69", true},  {"B1A9C0E9-D987-4042-AE91-78D6A3267D69", true},
      {"00000000-0000-0000-0000-000000000000", true},  {"", false},
      {"b1a9c0e9-d987-4042-ae91-78d6a3267d6", false},  {"b1a9c0e9-d987-4042-ae91-78d6a3267d690", false},
      {"b1a9c0e9d987-4042-ae91-78d6a3267d69-", false}, {"b1a9c0e9-d987-4042-ae91_78d6a3267d69", false},
      {"g1a9c0e9-d987-4042-ae91-78d6a3267d69", false}, {"b1a9c0e9-d987-4042-ae91-78d6a3267d6/", false},
      {"../../b1a9c0e9-d987-4042-ae91-78d6a3", false}, {" b1a9c0e9-d987-4042-ae91-78d6a3267d6", false},
  };
  for (const auto& [text, uuid] : cases) EXPECT_EQ(lookup::is_uuid(text), uuid) << text;
}

TEST_F(LookupTest, EntityIdsThatAreNotUuidsAreNeverAsked) {
  service.on([](const Seen&) { return json(R"({"id": "x", "genres": [{"name": "pop"}]})"); });
  auto c = client();
  // Ids go into the path of the request. A text with "../" or "?" would change which address is
  // asked, so what is not a UUID gives the result of an entity that does not exist.
  EXPECT_EQ(c->recording("r1"), nullopt);
  EXPECT_EQ(c->recording("../artist/" + id("a")), nullopt);
  EXPECT_EQ(c->release_group_genres(id("rg") + "?inc=x"), Json::array());
  EXPECT_EQ(c->artist_genres(""), Json::array());
  EXPECT_TRUE(service.seen().empty());
  // Nothing is stored under such an id either, so the refusal leaves no trace in the cache.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM lookups").as_int(), 0);
}

// Real time, but every pause ten times as long as asked: a pause that the stop did not end would
// outlast the limit below by far.
class LongPauses : public lookup::Clock {
 public:
  double now() override { return lookup::steady_clock()->now(); }
  void sleep(double s) override { lookup::steady_clock()->sleep(10 * s); }
  // The first pause between attempts becomes 20 s and a wait for the rate limit up to 11 s, both
  // above the test's limit of 5 s. Handing the flag on is what lets the real clock end the pause
  // early.
  void sleep_unless_stopped(double s, const tonwart::StopFlag* stop) override {
    lookup::steady_clock()->sleep_unless_stopped(10 * s, stop);
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(LookupTest, AStopEndsAnyWaitAtOnce) {
  Answer hanging;
  hanging.hang = true;
  struct Case {
    string name;
    Answer answer;
    // For the rate limit it is 1: the first call passes at once, and just the second has to wait
    // for its turn.
    int calls_before;  // calls that go through before the one that is stopped
  };
  const std::vector<Case> cases = {
      {"a service that never answers", hanging, 0},
      {"the pause before the next attempt", status(503), 0},
      {"the wait for the rate limit", json("{}"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script({c.answer});
    tonwart::StopFlag stop;
    // Built here and not with client(), whose fake clock returns from a sleep at once and would
    // leave no wait to stop.
    Client cl(nullopt, *conn, nullptr, 1.1, 0.34, std::make_shared<LongPauses>());
    // The client keeps the address of the flag, so the flag is declared before it and outlives it.
    cl.watch(&stop);
    for (int i = 0; i < c.calls_before; ++i) cl.artist_genres(id("ar-" + std::to_string(i)));
    const auto t0 = std::chrono::steady_clock::now();
    std::thread stopper([&] {
      // Gives the call time to get into its wait. A flag set before that would test the check
      // before a request and not the end of a wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.set();
    });
    // Stopped, which is no network failure: the phase ends as if stopped between files.
    EXPECT_THROW(cl.artist_genres(id("stopped")), tonwart::Stopped);
    // The thread uses `stop`, and destroying a thread that was not joined ends the program, so the
    // join comes before both leave their scope.
    stopper.join();
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_EQ(cached("mb:artist:" + id("stopped")), nullopt);
  }
}

// ---- rate limits

TEST(Limiter, SpacesTheStartsOfCalls) {
  auto clock = std::make_shared<FakeClock>();
  lookup::Limiter limiter(1.1, clock);
  limiter.wait();  // the first passes at once
  EXPECT_TRUE(clock->sleeps().empty());
  limiter.wait();
  ASSERT_EQ(clock->sleeps().size(), 1u);
  EXPECT_NEAR(clock->sleeps()[0], 1.1, 1e-9);
  // Traced from 50.0: the second call slept until 51.1, and this moves the time to 51.6. The next
  // start is due at 52.2, which leaves 0.6. After the 5 s further down the due time has long
  // passed, and no sleep is added.
  clock->advance(0.5);
  limiter.wait();
  ASSERT_EQ(clock->sleeps().size(), 2u);
  EXPECT_NEAR(clock->sleeps()[1], 0.6, 1e-9);
  clock->advance(5);
  limiter.wait();
  EXPECT_EQ(clock->sleeps().size(), 2u);
}

TEST(Limiter, SpacesFromWhenTheCallReallyWent) {
  auto clock = std::make_shared<FakeClock>();
  // The second call is due at 51.0 but goes at 51.5. With 0.2 gone it is 51.7, and 1.0 after the
  // real start is 52.5, hence 0.8. Counting from the planned start would give 0.3 and bring the
  // two calls too close together.
  clock->oversleep_ = 0.5;  // each sleep ends half a second late
  lookup::Limiter limiter(1.0, clock);
  limiter.wait();
  limiter.wait();  // asks 1.0, goes after 1.5
  clock->advance(0.2);
  limiter.wait();  // spaced from the late start: 1.0 - 0.2
  ASSERT_EQ(clock->sleeps().size(), 2u);
  EXPECT_NEAR(clock->sleeps()[1], 0.8, 1e-9);
}

// The real clock, remembering on each thread the reading it gave last: inside wait() that is the
// moment the limiter let the call through, which a reading taken after wait() returns would miss
// by however long the thread waited to run again.
class PassClock : public lookup::Clock {
 public:
  double now() override { return last_reading = lookup::steady_clock()->now(); }
  void sleep(double seconds) override { lookup::steady_clock()->sleep(seconds); }
  // One value for each thread, so that callers passing at nearly the same time do not overwrite
  // each other's reading.
  static thread_local double last_reading;
};
thread_local double PassClock::last_reading = 0;

TEST(Limiter, CallersArrivingTogetherPassOneAtATime) {
  lookup::Limiter limiter(0.03, std::make_shared<PassClock>());
  std::mutex m;
  std::vector<double> passes;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      limiter.wait();
      // Read before taking the lock and on the thread that waited; another thread would see its
      // own reading.
      const double passed = PassClock::last_reading;
      std::lock_guard<std::mutex> g(m);
      passes.push_back(passed);
    });
  for (auto& t : threads) t.join();
  // The threads get the lock in any order, so the list need not be in the order in which the
  // limiter let them through.
  std::sort(passes.begin(), passes.end());
  // Only the rounding of the sleep's length to the clock's ticks may take off anything.
  for (size_t i = 1; i < passes.size(); ++i) EXPECT_GE(passes[i] - passes[i - 1], 0.03 - 1e-6);
}

TEST_F(LookupTest, ServicesHaveIndependentLimits) {
  // The method is enough to tell the services apart, since of all requests only the one to
  // AcoustID is a POST.
  service.on([](const Seen& s) { return s.method == "POST" ? json(AC_DOC) : json("{}"); });
  auto c = client();
  c->recording(id("a"));
  c->acoustid("FP", 1.0);  // not held up by the MusicBrainz call just made
  EXPECT_TRUE(clock->sleeps().empty());
  c->acoustid("FP", 1.0);
  // Another id than before, because a stored recording would need no request and so no wait.
  c->recording(id("b"));
  auto sleeps = clock->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_NEAR(sleeps[0], 0.34, 1e-9);
  // All calls start from the same moment. AcoustID's second call moves the time by 0.34, so of
  // MusicBrainz's 1.1 there is 0.76 left to wait.
  EXPECT_NEAR(sleeps[1], 1.1 - 0.34, 1e-9);
}

// ---- search

// A search entry; its id is id(name).
Json rec(const string& name, int score, optional<int> length_ms = nullopt, const string& date = "",
         const string& disambiguation = "") {
  Json r = {{"id", id(name)}, {"score", score}, {"title", "Lied"}};
  // Members that are not given are left out altogether. A length of 0 is written, so the tests can
  // tell "no length" from "length zero".
  if (length_ms) r["length"] = *length_ms;
  if (!date.empty()) r["first-release-date"] = date;
  if (!disambiguation.empty()) r["disambiguation"] = disambiguation;
  return r;
}

// An entry falls out by its score, by a live or DJ mix remark the title does not share, or by a
// length too far off. Of the rest, those with a length that fits come before those without one to
// compare, then the earliest date counts, then the order of the answer. The flag in the result
// says whether the length was compared.
TEST_F(LookupTest, SearchPicksTheBestRecording) {
  struct Case {
    string name;
    string title;
    optional<double> duration;
    std::vector<Json> recordings;
    SearchPick expected;
  };
  // A score of 90 is enough, 89 is not. Durations are in seconds and lengths in milliseconds: 205
  // s against 200000 ms differ by exactly 5 s and fit, 199000 ms is 6 s off and is dropped. An
  // unknown or zero length on either side compares nothing. In the last case the entry of 1990
  // wins and has no usable id, so the result is empty rather than the entry of 2001.
  const std::vector<Case> cases = {
      {"score 89 is dropped", "Lied", 205, {rec("a", 89, 205000)}, {}},
      {"score 90 stays", "Lied", 205, {rec("a", 90, 205000)}, {id("a"), true}},
      {"live disambiguation dropped", "Lied", 205, {rec("a", 100, 205000, "", "Live")}, {}},
      {"live kept when the title is live",
       "Lied (Live)",
       205,
       {rec("a", 100, 205000, "", "live, 1999-05-01")},
       {id("a"), true}},
      {"dj mix dropped", "Lied", 205, {rec("a", 100, 205000, "", "DJ-Mix")}, {}},
      {"dj mix kept when the title is live",
       "Lied - Live",
       205,
       {rec("a", 100, 205000, "", "dj mix")},
       {id("a"), true}},
      {"mix alone stays", "Lied", 205, {rec("a", 100, 205000, "", "extended mix")}, {id("a"), true}},
      {"difference of exactly 5 s is timed", "Lied", 205, {rec("a", 100, 200000)}, {id("a"), true}},
      {"difference above 5 s is dropped", "Lied", 205, {rec("a", 100, 199000)}, {}},
      {"no length is untimed", "Lied", 205, {rec("a", 100)}, {id("a"), false}},
      {"zero length is untimed", "Lied", 205, {rec("a", 100, 0)}, {id("a"), false}},
      {"timed beats an earlier untimed",
       "Lied",
       205,
       {rec("untimed", 100, nullopt, "1970"), rec("timed", 95, 206000, "2005")},
       {id("timed"), true}},
      {"earliest date among timed, undated last",
       "Lied",
       205,
       {rec("none", 100, 205000), rec("late", 100, 204000, "2001-03"),
        rec("early", 100, 207000, "1999-12-31")},
       {id("early"), true}},
      {"date tie: first in answer order",
       "Lied",
       205,
       {rec("first", 100, 205000, "2000"), rec("second", 100, 205000, "2000")},
       {id("first"), true}},
      {"no duration: every entry untimed",
       "Lied",
       nullopt,
       {rec("b", 100, 100000, "2003"), rec("a", 100, 1, "2002")},
       {id("a"), false}},
      {"zero duration: untimed", "Lied", 0.0, {rec("a", 100, 100000)}, {id("a"), false}},
      {"nothing found", "Lied", 205, {}, {}},
      {"the pick's id not a UUID: no match",
       "Lied",
       205,
       {Json{{"id", "a"}, {"score", 100}, {"length", 205000}, {"first-release-date", "1990"}},
        rec("later", 100, 205000, "2001")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = {{"created", "2024-01-01T00:00:00.000Z"},
                   {"count", c.recordings.size()},
                   {"offset", 0},
                   {"recordings", c.recordings}};
    service.script({json(answer.dump())});
    EXPECT_EQ(client()->search("Anna", c.title, c.duration), c.expected);
  }
  // A 404 for a search means nothing found; it is not raised as an error.
  service.script({status(404)});
  EXPECT_EQ(client()->search("Anna", "Lied", 205), SearchPick{});
}

TEST_F(LookupTest, SearchEscapesQuotesAndBackslashes) {
  service.script({json(R"({"recordings": []})")});
  client()->search(R"(AC\DC)", R"(Say "Hi" \o/)", 1.0);
  ASSERT_EQ(service.seen().size(), 1u);
  // Title and artist stand in quotes inside the query, so a quote of their own would end the text
  // early and a backslash would swallow the next character. param() gives the decoded query, so
  // this checks the escaping apart from the percent-encoding.
  EXPECT_EQ(service.seen()[0].param("query"), R"(recording:"Say \"Hi\" \\o/" AND artist:"AC\\DC")");
}

// ---- evaluation

TEST(Evaluation, PrettyGenre) {
  // The first letter and each one after a blank or hyphen becomes upper case, other than ASCII
  // letters included, and the spacing stays. Certain names are capitals throughout: "edm" and
  // "k-pop" are among them, "uk garage" and "dj-set" are not. "R&b" shows that case does not
  // matter for recognising them.
  const std::vector<std::pair<string, string>> cases = {{"hip hop", "Hip Hop"},
                                                        {"synth-pop", "Synth-Pop"},
                                                        {"drum and bass", "Drum And Bass"},
                                                        {"k-pop", "K-POP"},
                                                        {"r&b", "R&B"},
                                                        {"uk garage", "Uk Garage"},
                                                        {"R&b", "R&B"},
                                                        {"edm", "EDM"},
                                                        {"a  b", "A  B"},
                                                        {"électro-pop", "Électro-Pop"},
                                                        {"rock", "Rock"},
                                                        {"", ""},
                                                        {"dj-set", "Dj-Set"},
                                                        {"-pop ", "-Pop "}};
  for (const auto& [in, out] : cases) EXPECT_EQ(lookup::pretty_genre(in), out) << in;
}

Json genres(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json a = Json::array();
  for (const auto& [name, count] : entries) {
    Json e = {{"name", name}};
    // A discarded value stands for an entry without the member; a null count is written into the
    // entry as null.
    if (!count.is_discarded()) e["count"] = count;
    a.push_back(e);
  }
  return a;
}
// No parsed answer holds this value, so it can mark the absence of a count without taking away a
// value a test may need.
const Json NO_COUNT = Json(Json::value_t::discarded);

TEST(Evaluation, PickGenre) {
  struct Case {
    string name;
    std::vector<Json> sources;
    optional<string> genre;
    std::int64_t votes;
  };
  // Votes are added up source by source, and the search stops once a genre has at least two. In
  // the first case "pop" has 1, so the second source is read; "rock" reaches 3, and "jazz" with 5
  // is not looked at. Equal votes go to the name with fewer characters, then to the one seen
  // first: "演歌" has two characters in six bytes and beats "enka" with four in four.
  const std::vector<Case> cases = {
      {"stops after the second source",
       {genres({{"pop", 1}}), genres({{"rock", 3}}), genres({{"jazz", 5}})},
       "Rock",
       3},
      {"equal votes: the shorter name", {genres({{"hip hop", 2}, {"rap", 2}})}, "Rap", 2},
      {"equal votes and length: first seen", {genres({{"rock", 2}, {"jazz", 2}})}, "Rock", 2},
      {"count 0 and no count each add 1",
       {genres({{"soul", 0}, {"soul", NO_COUNT}, {"funk", nullptr}})},
       "Soul",
       2},
      {"absent and empty sources", {Json(), Json::array()}, nullopt, 0},
      {"no sources", {}, nullopt, 0},
      {"one vote each goes on to the next source",
       {genres({{"pop", 1}}), Json(), genres({{"rock", 1}}), genres({{"pop", 1}, {"jazz", 4}})},
       "Jazz",
       4},
      {"votes add up across sources", {genres({{"pop", 1}}), genres({{"pop", 1}})}, "Pop", 2},
      {"names as spelled", {genres({{"Pop", 1}, {"pop", 1}})}, "Pop", 1},
      // Shorter means fewer characters, not fewer bytes of UTF-8.
      {"as many characters: the first seen, more bytes or not",
       {genres({{"forró", 2}, {"metal", 2}})},
       "Forró",
       2},
      {"as many characters, the other order", {genres({{"metal", 2}, {"forró", 2}})}, "Metal", 2},
      {"fewer characters in more bytes", {genres({{"enka", 2}, {"演歌", 2}})}, "演歌", 2},
      {"more characters in fewer bytes", {genres({{"ab", 2}, {"ü", 2}, {"abc", 2}})}, "Ü", 2},
      {"a count past any real one is bounded",
       {genres({{"pop", 1e300}, {"pop", 1e300}})},
       "Pop",
       2'000'000'000'000},
  };
  for (const auto& c : cases) {
    // The votes are those of the chosen genre, not of all together, and the genre comes back in
    // its display form, hence "Rock" for "rock".
    auto [genre, votes] = lookup::pick_genre(c.sources);
    EXPECT_EQ(genre, c.genre) << c.name;
    EXPECT_EQ(votes, c.votes) << c.name;
  }
}

// Builds a release as it stands inside a recording. Empty arguments leave their member out, but
// the release group and its list of secondary types are there in any case. date is the release's
// own, rg_date the first date of its group.
Json release(const string& date, const string& lang = "", std::vector<string> secondary = {},
             const string& rg_id = "", const string& type = "", const string& rg_date = "") {
  Json r = Json::object();
  if (!date.empty()) r["date"] = date;
  if (!lang.empty()) r["text-representation"] = {{"language", lang}, {"script", "Latn"}};
  Json rg = {{"secondary-types", secondary}};
  if (!rg_id.empty()) rg["id"] = rg_id;
  if (!type.empty()) rg["primary-type"] = type;
  if (!rg_date.empty()) rg["first-release-date"] = rg_date;
  r["release-group"] = rg;
  return r;
}

TEST(Evaluation, IsCompilation) {
  EXPECT_TRUE(lookup::_is_compilation(release("", "", {"Compilation"})));
  EXPECT_TRUE(lookup::_is_compilation(release("", "", {"Live", "Compilation"})));
  EXPECT_FALSE(lookup::_is_compilation(release("", "", {"Live"})));
  EXPECT_FALSE(lookup::_is_compilation(Json::object()));
  // The service may send null where a list belongs. That counts as no secondary types, the same as
  // a missing release group.
  EXPECT_FALSE(lookup::_is_compilation(Json::parse(R"({"release-group": {"secondary-types": null}})")));
}

TEST(Evaluation, ExtractYear) {
  // The recording's own first date goes first, even when a release is older: 1999 is kept against
  // 1990. Without it the earliest release counts, so 2001 is taken although 2003-02 comes before
  // it in the list, and releases without a date are passed over.
  const std::vector<std::pair<Json, optional<string>>> cases = {
      {{{"first-release-date", "1999-05-01"}, {"releases", {release("1990")}}}, "1999"},
      {{{"first-release-date", ""}, {"releases", {release("2003-02"), release("2001"), release("")}}},
       "2001"},
      {{{"releases", {release(""), release("")}}}, nullopt},
      {Json::object(), nullopt},
  };
  for (const auto& [rec, year] : cases) EXPECT_EQ(lookup::extract_year(rec), year) << rec.dump();
}

// A relation to a work. The work may be null, as an answer can hold a relation without a usable
// work.
Json work_rel(Json work) {
  return {{"type", "performance"}, {"work", std::move(work)}};
}

TEST(Evaluation, ExtractLang) {
  // Works go before releases. A work with two languages decides nothing, so the first case takes
  // "ita" from the next one; an empty list falls back to the single "language". "mul" is passed
  // over in works and releases alike, while "zxx" from a work is kept.
  const std::vector<std::pair<Json, optional<string>>> cases = {
      {{{"relations", {work_rel({{"languages", {"deu", "eng"}}}), work_rel({{"languages", {"ita"}}})}}},
       "ita"},
      {{{"relations", {work_rel({{"language", "fra"}})}}}, "fra"},
      {{{"relations", {work_rel({{"languages", Json::array()}, {"language", "spa"}})}}}, "spa"},
      {{{"relations", {work_rel({{"languages", {"mul"}}}), work_rel(nullptr), Json{{"type", "based on"}}}},
        {"releases", {release("", "eng"), release("", "deu"), release("", "eng")}}},
       "eng"},
      {{{"releases",
         {release("", "fra", {"Compilation"}), release("", "fra", {"Compilation"}), release("", "mul"),
          release("", "mul"), release("", "deu")}}},
       "deu"},
      {{{"releases", {release("", "deu"), release("", "eng")}}}, "deu"},
      {{{"relations", {work_rel({{"language", "zxx"}})}}}, "zxx"},
      {{{"releases", {release(""), release("", "mul")}}}, nullopt},
      {Json::object(), nullopt},
  };
  // Without an answer from the works, the language most releases have is taken, compilations and
  // "mul" not counted. In the case with two "fra" on compilations and two "mul", the single "deu"
  // is all that remains. Equal numbers go to the language seen first.
  for (const auto& [rec, lang] : cases) EXPECT_EQ(lookup::extract_lang(rec), lang) << rec.dump();
}

TEST(Evaluation, AlbumReleaseGroup) {
  // Compilations are left out first, whatever their type or age. An album then goes before another
  // type, so 1995 beats the single of 1990; among albums the earlier group date counts, and
  // without dates the first in the list. An EP is taken when there is no album, and a release
  // group without an id cannot be chosen.
  const std::vector<std::pair<Json, optional<string>>> cases = {
      {{{"releases",
         {release("", "", {}, "single", "Single", "1990"), release("", "", {}, "album", "Album", "1995")}}},
       "album"},
      {{{"releases", {release("", "", {}, "a1", "Album"), release("", "", {}, "a2", "Album")}}}, "a1"},
      {{{"releases",
         {release("", "", {}, "a2", "Album", "2001"), release("", "", {}, "a1", "Album", "2000")}}},
       "a1"},
      {{{"releases",
         {release("", "", {"Compilation"}, "best-of", "Album", "1980"), release("", "", {}, "ep", "EP")}}},
       "ep"},
      {{{"releases", {release("", "", {"Compilation"}, "best-of", "Album")}}}, nullopt},
      {{{"releases", {release(""), Json::object()}}}, nullopt},
  };
  for (const auto& [rec, rg] : cases) EXPECT_EQ(lookup::_album_release_group(rec), rg) << rec.dump();
}

// ---- one file and the phase

Answer ac_match(const string& name, double score) {
  // The result's own id is no UUID and need not be one; just the recording's id goes into an
  // address.
  Json a = {
      {"status", "ok"},
      {"results",
       {{{"id", "ac-" + name}, {"score", score}, {"recordings", {{{"id", id(name)}, {"sources", 4}}}}}}}};
  return json(a.dump());
}

// A recording as MusicBrainz describes it with the includes the client asks for: one genre vote of
// its own, a single and an album, a work in Italian.
const char* REC_FULL = R"({"id": "r-full", "title": "Azzurro", "length": 180000, "disambiguation": "",
  "first-release-date": "1968-06-01",
  "artist-credit": [{"name": "Adriano Celentano", "joinphrase": "",
                     "artist": {"id": "<ar-ac>", "name": "Adriano Celentano", "sort-name": "Celentano, Adriano"}}],
  "genres": [{"id": "g1", "name": "canzone d'autore", "count": 1, "disambiguation": ""}],
  "releases": [
    {"id": "rel-1", "title": "Azzurro", "status": "Official", "date": "1968",
     "text-representation": {"language": "ita", "script": "Latn"},
     "release-group": {"id": "<rg-single>", "primary-type": "Single", "secondary-types": [], "first-release-date": "1968"}},
    {"id": "rel-2", "title": "Azzurro / Una carezza in un pugno", "status": "Official", "date": "1968-10",
     "release-group": {"id": "<rg-album>", "primary-type": "Album", "secondary-types": [], "first-release-date": "1968-10"}}],
  "relations": [{"type": "performance", "target-type": "work", "direction": "forward",
                 "work": {"id": "w1", "title": "Azzurro", "language": "ita", "languages": ["ita"]}}]})";
// Five votes of its own decide the genre, so its release group and artist are not asked for; the
// catalogue has no entry for them either. There is neither a work nor a release language, so the
// language stays empty.
const char* REC_RICH = R"({"id": "r-rich", "title": "Laut", "first-release-date": "2010-02-03",
  "genres": [{"name": "rock", "count": 5}], "artist-credit": [{"artist": {"id": "<ar-x>"}}],
  "releases": [{"release-group": {"id": "<rg-x>", "primary-type": "Album"}}]})";

string search_answer(const string& name, optional<int> length_ms) {
  // The hit carries a date, yet the files matched to it are expected without a year: the year is
  // taken from the recording fetched afterwards, which for "r-404" does not exist.
  Json r = {{"id", id(name)}, {"score", 100}, {"title", "Lied"}, {"first-release-date", "2001"}};
  if (length_ms) r["length"] = *length_ms;
  return Json{{"count", 1}, {"offset", 0}, {"recordings", {r}}}.dump();
}

// Both services over a small catalogue: AcoustID answers by fingerprint, MusicBrainz by address
// (entities) or by query text (searches); everything else is 404.
struct Catalogue {
  std::map<string, Answer> by_fingerprint, by_path, by_query;
  Answer answer(const Seen& s) const {
    // A search goes to the address that ends in "recording/", while a lookup has the id after the
    // slash, so comparing the whole path tells them apart. AcoustID and the searches need another
    // key, because their path is the same for each request.
    const std::map<string, Answer>* table = &by_path;
    string k = s.path;
    if (s.path == "/v2/lookup") {
      table = &by_fingerprint;
      k = s.param("fingerprint");
    } else if (s.path == "/ws/2/recording/") {
      table = &by_query;
      k = s.param("query");
    }
    auto it = table->find(k);
    return it == table->end() ? status(404) : it->second;
  }
};

Catalogue catalogue() {
  Catalogue c;
  // "BAD" fails in all five attempts and becomes a network error for its file, while "E400" raises
  // an error that is not retried. Neither says anything about the recording.
  c.by_fingerprint = {{"FP-FULL", ac_match("r-full", 0.93)},
                      {"FP-RICH", ac_match("r-rich", 0.8)},
                      {"FP-NONE", json(R"({"status": "ok", "results": []})")},
                      {"BAD", status(503)},
                      {"E400", status(400)},
                      {"FP-DEEP", ac_match("r-deep", 0.9)},
                      {"FP-BIG", ac_match("r-big", 0.9)}};
  c.by_path = {
      {"/ws/2/recording/" + id("r-full"), json(REC_FULL)},
      {"/ws/2/recording/" + id("r-rich"), json(REC_RICH)},
      {"/ws/2/release-group/" + id("rg-album"),
       json(R"({"id": "<rg-album>", "genres": [{"name": "pop", "count": 2}]})")},
      {"/ws/2/artist/" + id("ar-ac"), json(R"({"id": "<ar-ac>", "genres": [{"name": "rock", "count": 9}]})")},
      // Answers past the bounds: a recording too deep, and a recording with one vote of its
      // own whose release group and artist are too big and too deep.
      {"/ws/2/recording/" + id("r-deep"), json(nested_genres(5000))},
      {"/ws/2/recording/" + id("r-big"), json(R"({"id": "<r-big>", "genres": [{"name": "pop", "count": 1}],
                 "artist-credit": [{"artist": {"id": "<ar-big>"}}],
                 "releases": [{"release-group": {"id": "<rg-big>", "primary-type": "Album"}}]})")},
      {"/ws/2/release-group/" + id("rg-big"), endless()},
      {"/ws/2/artist/" + id("ar-big"), json(nested_genres(5000))}};
  // The whole query is the key, so a name that was not trimmed or an artist taken from the wrong
  // place finds nothing. The first hit is 206 s long, 1 s away from the 205 s of the files; the
  // second has no length to compare.
  c.by_query = {{R"(recording:"Lied" AND artist:"Anna")", json(search_answer("r-404", 206000))},
                {R"(recording:"Ohne Länge" AND artist:"Anna")", json(search_answer("r-404", nullopt))}};
  return c;
}

struct FileRow {
  string path;
  optional<double> duration;
  optional<string> artist, title, fp_str;
};

// Does not commit. The caller does, and has to before it looks at the row through another
// connection or checks that no transaction is open. Fields without a value become NULL.
std::int64_t insert_file(db::Connection& conn, const FileRow& f) {
  conn.execute("INSERT INTO files (path, duration, artist, title, fp_str) VALUES (?, ?, ?, ?, ?)",
               {f.path, f.duration, f.artist, f.title, f.fp_str});
  return conn.last_insert_rowid();
}

// Leaves out the query and the form fields, so a test can name the order of the requests without
// their parameters.
std::vector<string> requests(const std::vector<Seen>& seen) {
  std::vector<string> out;
  for (const auto& s : seen) out.push_back(s.method + " " + s.path);
  return out;
}

TEST_F(LookupTest, LookupFileFindsAndEvaluatesTheRecording) {
  auto cat = std::make_shared<Catalogue>(catalogue());
  service.on([cat](const Seen& s) { return cat->answer(s); });
  struct Case {
    string name;
    FileRow file;
    optional<string> key;
    lookup::LookupResult expected;
    std::vector<string> requests;
  };
  const string AC = "POST /v2/lookup", SEARCH = "GET /ws/2/recording/";
  auto get = [](const string& kind, const string& name) { return "GET /ws/2/" + kind + "/" + id(name); };
  // The score tells how the match was found: AcoustID's own value, 0.6 for a search hit whose
  // length fits, 0.3 for one without a length to compare, 0.0 for none. In the first case the
  // recording has one vote and the album brings two for "pop"; that is enough, so the artist's
  // nine for "rock" do not count although they were fetched.
  const std::vector<Case> cases = {
      {"fingerprint match, genre from the album (the artist asked all the same)",
       {"/m/a.mp3", 180.2, "Adriano Celentano", "Azzurro", "FP-FULL"},
       "KEY",
       {id("r-full"), 0.93, "1968", "Pop", 2, "ita"},
       {AC, get("recording", "r-full"), get("release-group", "rg-album"), get("artist", "ar-ac")}},
      {"the recording's own genres suffice",
       {"/m/b.mp3", 100, nullopt, nullopt, "FP-RICH"},
       "KEY",
       {id("r-rich"), 0.8, "2010", "Rock", 5, nullopt},
       {AC, get("recording", "r-rich")}},
      {"no match, no tags: artist and title from the file name, trimmed; recording unknown",
       {"/m/sub/Anna  -  Lied.mp3", 205, nullopt, nullopt, "FP-NONE"},
       "KEY",
       {id("r-404"), 0.6, nullopt, nullopt, 0, nullopt},
       {AC, SEARCH, get("recording", "r-404")}},
      {"one tag empty: both from the file name",
       {"/m/Anna - Lied.flac", 205, "Tag-Künstler", "", nullopt},
       "KEY",
       {id("r-404"), 0.6, nullopt, nullopt, 0, nullopt},
       {SEARCH, get("recording", "r-404")}},
      {"search hit without a length to compare",
       {"/m/x.mp3", 205, "Anna", "Ohne Länge", nullopt},
       "KEY",
       {id("r-404"), 0.3, nullopt, nullopt, 0, nullopt},
       {SEARCH, get("recording", "r-404")}},
      {"file without duration: untimed",
       {"/m/x.mp3", nullopt, "Anna", "Lied", nullopt},
       "KEY",
       {id("r-404"), 0.3, nullopt, nullopt, 0, nullopt},
       {SEARCH, get("recording", "r-404")}},
      {"file name without hyphen: no search",
       {"/m/Lied.mp3", 205, nullopt, nullopt, nullopt},
       "KEY",
       {nullopt, 0.0, nullopt, nullopt, 0, nullopt},
       {}},
      {"no key: straight to the search",
       {"/m/x.mp3", 205, "Anna", "Lied", "FP-FULL"},
       nullopt,
       {id("r-404"), 0.6, nullopt, nullopt, 0, nullopt},
       {SEARCH, get("recording", "r-404")}},
      {"search finds nothing",
       {"/m/x.mp3", 205, "Niemand", "Nichts", "FP-NONE"},
       "KEY",
       {nullopt, 0.0, nullopt, nullopt, 0, nullopt},
       {AC, SEARCH}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, so each one shows all of its requests.
    conn->execute("DELETE FROM files");
    conn->execute("DELETE FROM lookups");
    conn->commit();
    auto file_id = insert_file(*conn, c.file);
    conn->commit();
    // The columns lookup_file() works with, in the form a query returns them.
    auto row = conn->query_one("SELECT id, path, duration, artist, title, fp_str FROM files WHERE id = ?",
                               {file_id});
    service.forget();
    EXPECT_EQ(lookup::lookup_file(*client(c.key), *row), c.expected);
    // Compares the order as well as the number: the fingerprint goes before the search, and the
    // recording before its release group and artist.
    EXPECT_EQ(requests(service.seen()), c.requests);
  }
}

// What the phase writes for a file. Optional members keep NULL apart from 0: a file not looked up
// has no score at all, one without a match has 0.0 and no votes.
struct Stored {
  optional<string> mbid;
  optional<double> ac_score;
  optional<string> lk_year, lk_genre;
  optional<std::int64_t> lk_genre_votes;
  optional<string> lk_lang;
  std::int64_t lookup_done;
  // The scores are compared exactly. SQLite stores a double unchanged, so 0.93 comes back as the
  // same value.
  bool operator==(const Stored&) const = default;
};

class PhaseTest : public LookupTest {
 protected:
  void SetUp() override {
    // The fixture's own set-up goes first, as it opens the database and sets the addresses; the
    // handler then replaces the 404 the service would give.
    LookupTest::SetUp();
    auto cat = std::make_shared<Catalogue>(catalogue());
    service.on([cat](const Seen& s) { return cat->answer(s); });
  }
  // What another connection sees: only what was committed.
  Stored stored(std::int64_t id) {
    auto other = db::connect(tmp.path() / "t.db");
    auto r = other.query_one(
        "SELECT mbid, ac_score, lk_year, lk_genre, lk_genre_votes, lk_lang, lookup_done FROM files WHERE id "
        "= ?",
        {id});
    // By position, in the order of the columns in the query and of the members of Stored; a change
    // to one needs the same change in the others.
    return {r->values()[0].opt_text(), r->values()[1].opt_real(), r->values()[2].opt_text(),
            r->values()[3].opt_text(), r->values()[4].opt_int(),  r->values()[5].opt_text(),
            r->values()[6].as_int()};
  }
  std::vector<std::pair<long long, long long>> reports;
};

int count_commit(void* n) {
  ++*static_cast<int*>(n);
  // SQLite turns the commit into a rollback if the hook returns anything but 0.
  return 0;
}

TEST_F(PhaseTest, StoresEveryFileAndCommitsEachOnItsOwn) {
  auto full = insert_file(*conn, {"/m/a.mp3", 180, "Adriano Celentano", "Azzurro", "FP-FULL"});
  auto errored = insert_file(*conn, {"/m/kaputt.mp3", 100, nullopt, nullopt, "FP-RICH"});
  auto searched = insert_file(*conn, {"/m/Anna - Lied.mp3", 205, nullopt, nullopt, nullopt});
  auto done = insert_file(*conn, {"/m/done.mp3", 100, nullopt, nullopt, "FP-RICH"});
  auto nothing = insert_file(*conn, {"/m/Lied.mp3", 100, nullopt, nullopt, nullopt});
  // A file with an error and one already looked up are not taken. They do not count towards the
  // total either, which is why it is 3 for five rows.
  conn->execute("UPDATE files SET error = 'Kein unterstütztes Audioformat: x' WHERE id = ?", {errored});
  conn->execute("UPDATE files SET lookup_done = 1, mbid = 'old' WHERE id = ?", {done});
  conn->commit();

  int commits = 0;
  // Installed after the rows were committed, so that it counts the phase's commits and not those
  // of the preparation.
  sqlite3_commit_hook(conn->handle(), &count_commit, &commits);
  // The files in the order the phase takes them. Reports count from 1, hence order[i - 1] in the
  // callback.
  std::vector<std::int64_t> order = {full, searched, nothing};
  auto c = client();
  lookup::run(*conn, *c, [&](long long i, long long total) {
    reports.emplace_back(i, total);
    // Reported only after the file's row is committed, with nothing else pending.
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(stored(order[i - 1]).lookup_done, 1);
  });
  // The connection lives longer than `commits`, so the hook must go before the counter does.
  sqlite3_commit_hook(conn->handle(), nullptr, nullptr);

  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(stored(full), (Stored{id("r-full"), 0.93, "1968", "Pop", 2, "ita", 1}));
  EXPECT_EQ(stored(searched), (Stored{id("r-404"), 0.6, nullopt, nullopt, 0, nullopt, 1}));
  // Looked up without a match is a result too: the score is 0.0, the votes are 0 and the file is
  // marked done, so it is not asked for again.
  EXPECT_EQ(stored(nothing), (Stored{nullopt, 0.0, nullopt, nullopt, 0, nullopt, 1}));
  EXPECT_EQ(stored(errored), (Stored{nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, 0}));
  EXPECT_EQ(stored(done), (Stored{"old", nullopt, nullopt, nullopt, nullopt, nullopt, 1}));
  // One commit per file, besides the cache's own for each entity it stored.
  auto entities = conn->scalar("SELECT count(*) FROM lookups").as_int();
  EXPECT_EQ(entities, 4);  // r-full, rg-album, ar-ac, r-404
  // Seven commits: three files and four entities. The entity that does not exist is among them,
  // while answers of AcoustID and of searches are not stored in this table.
  EXPECT_EQ(commits, 3 + entities);
}

TEST_F(PhaseTest, StopBetweenFilesKeepsWhatWasDone) {
  std::vector<std::int64_t> ids;
  // These names have no hyphen and there is no fingerprint or tag, so the files are finished
  // without a request.
  for (int i = 0; i < 3; ++i)
    ids.push_back(insert_file(*conn, {"/m/song" + std::to_string(i) + ".mp3", 100, {}, {}, {}}));
  conn->commit();
  tonwart::StopFlag stop;
  auto c = client();
  lookup::run(
      *conn, *c,
      [&](long long i, long long total) {
        reports.emplace_back(i, total);
        // Set from within the report, when the first file is already committed. The phase has to
        // see it before it begins the second.
        stop.set();
      },
      &stop);
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{1, 3}}));
  EXPECT_EQ(stored(ids[0]).lookup_done, 1);
  EXPECT_EQ(stored(ids[1]).lookup_done, 0);
  EXPECT_EQ(stored(ids[2]).lookup_done, 0);
  EXPECT_FALSE(conn->in_transaction());
}

TEST_F(PhaseTest, FiveNetworkFailuresInARowEndThePhase) {
  struct Case {
    string name;
    string files;  // one letter a file: B fails at the network, g is found
    bool ends;
    std::vector<std::pair<long long, long long>> reports;
  };
  // A success sets the count of failures back to 0, so four and four do not add up to the limit of
  // five. The first number in a report is the file's place among all, which is why a skipped file
  // leaves a gap. In the last case the fifth failure ends the phase, and the file after it is not
  // touched.
  const std::vector<Case> cases = {
      {"four, one success, four again", "BBBBgBBBB", false, {{5, 9}}},
      {"a skipped file leaves a gap", "ggBg", false, {{1, 4}, {2, 4}, {4, 4}}},
      {"five in a row", "gBBBBBg", true, {{1, 7}}},
  };
  // Pages of one and two rows as well: a skipped file is not taken again from the next page.
  for (const std::size_t page : {lookup::PAGE_ROWS, std::size_t{2}, std::size_t{1}})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", pages of " + std::to_string(page));
      conn->execute("DELETE FROM files");
      conn->commit();
      std::vector<std::int64_t> ids;
      for (size_t i = 0; i < c.files.size(); ++i)
        ids.push_back(insert_file(
            *conn, {"/m/" + std::to_string(i) + ".mp3", 100, {}, {}, c.files[i] == 'B' ? "BAD" : "FP-RICH"}));
      conn->commit();
      reports.clear();
      auto cl = client();
      auto phase = [&] {
        lookup::run(
            *conn, *cl, [&](long long i, long long n) { reports.emplace_back(i, n); }, nullptr, page);
      };
      if (c.ends) {
        EXPECT_THROW(phase(), lookup::NetworkError);
      } else {
        EXPECT_NO_THROW(phase());
      }
      EXPECT_EQ(reports, c.reports);
      for (size_t i = 0; i < c.files.size(); ++i) {
        bool reported =
            std::any_of(reports.begin(), reports.end(), [&](auto r) { return r.first == long(i + 1); });
        // A file that was skipped, or not reached, stays open and is taken by the next run. The
        // report and the mark in the database must agree for each file.
        EXPECT_EQ(stored(ids[i]).lookup_done, reported ? 1 : 0) << i;
      }
    }
}

TEST_F(PhaseTest, AnswersPastTheBoundsAreStoredAsNoMatchAndNotAskedAgain) {
  auto deep = insert_file(*conn, {"/m/1.mp3", 100, {}, {}, "FP-DEEP"});
  auto big = insert_file(*conn, {"/m/2.mp3", 100, {}, {}, "FP-BIG"});
  auto fine = insert_file(*conn, {"/m/3.mp3", 100, {}, {}, "FP-RICH"});
  conn->commit();
  auto c = client();
  lookup::run(*conn, *c, [&](long long i, long long total) { reports.emplace_back(i, total); });
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{1, 3}, {2, 3}, {3, 3}}));
  // The fingerprint did match with 0.9, but without a recording that can be read the match is
  // dropped as a whole, id and score included.
  EXPECT_EQ(stored(deep), (Stored{nullopt, 0.0, nullopt, nullopt, 0, nullopt, 1}));
  // Here the recording itself could be read, so the match stays. Its release group and artist
  // count as without genres, and the one vote of its own decides.
  EXPECT_EQ(stored(big), (Stored{id("r-big"), 0.9, nullopt, "Pop", 1, nullopt, 1}));
  EXPECT_EQ(stored(fine), (Stored{id("r-rich"), 0.8, "2010", "Rock", 5, nullopt, 1}));

  // Another file of the same recording finds its release group and artist kept as without genres,
  // and the files done are not asked for again.
  insert_file(*conn, {"/m/4.mp3", 100, {}, {}, "FP-BIG"});
  conn->commit();
  service.forget();
  lookup::run(*conn, *client());
  // One request for the new file. Its recording, release group and artist come from the database;
  // AcoustID has to be asked because its answers are not kept.
  EXPECT_EQ(requests(service.seen()), std::vector<string>{"POST /v2/lookup"});
}

TEST_F(PhaseTest, StopDuringARequestEndsThePhaseAndLeavesTheFile) {
  auto waiting = insert_file(*conn, {"/m/x.mp3", 100, "Anna", "Lied", nullopt});
  conn->commit();
  Answer hanging;
  hanging.hang = true;
  // Replaces the catalogue from the set-up. The file has tags and no fingerprint, so the request
  // that hangs is the search.
  service.script({hanging});
  tonwart::StopFlag stop;
  auto c = client();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    // Long enough for the request to be under way, so that the stop has to end a running exchange
    // and not just the loop over the files.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.set();
  });
  // Neither a network failure nor any other: the phase just ends.
  EXPECT_NO_THROW(lookup::run(
      *conn, *c, [&](long long i, long long n) { reports.emplace_back(i, n); }, &stop));
  stopper.join();
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_TRUE(reports.empty());
  // The file keeps its open state and is taken by the next run, the same as one the phase had not
  // reached.
  EXPECT_EQ(stored(waiting).lookup_done, 0);
  EXPECT_FALSE(conn->in_transaction());
}

TEST_F(PhaseTest, OtherErrorsEndThePhaseAtOnce) {
  auto first = insert_file(*conn, {"/m/1.mp3", 100, {}, {}, "FP-RICH"});
  // A status of 400 would meet the files after it too, so it is not skipped like a network failure
  // but ends the phase at the first occurrence.
  auto failing = insert_file(*conn, {"/m/2.mp3", 100, {}, {}, "E400"});
  auto last = insert_file(*conn, {"/m/3.mp3", 100, {}, {}, "FP-RICH"});
  conn->commit();
  auto c = client();
  EXPECT_THROW(lookup::run(*conn, *c), lookup::HttpStatusError);
  // Committed before the failure, so its result is kept although the phase ended with an error.
  EXPECT_EQ(stored(first).lookup_done, 1);
  EXPECT_EQ(stored(failing).lookup_done, 0);
  EXPECT_EQ(stored(last).lookup_done, 0);
}

}  // namespace
