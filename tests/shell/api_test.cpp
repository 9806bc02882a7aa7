// Black-box tests of the HTTP frame: the real program, started headless in a temporary HOME.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "library/db.h"
#include "support/process.h"

using namespace tonwart::testing;
using json = nlohmann::ordered_json;

namespace {

// Fake system tools, first on PATH: each records its arguments, one per line, in calls.log.
constexpr const char* kRecorder = R"(#!/bin/sh
{ echo "$0"; for a in "$@"; do echo "$a"; done; echo "--"; } >> "$FAKE_LOG"
)";
// Unlike the plain recorder, this fake also plays back a scripted result. The %b in printf expands
// backslash escapes, so a test that sets FAKE_ZENITY_OUT to a path followed by a backslash and n
// makes the script print a real line break. The exit status is 0 unless FAKE_ZENITY_STATUS says
// otherwise.
constexpr const char* kZenity = R"(#!/bin/sh
{ echo "$0"; for a in "$@"; do echo "$a"; done; echo "--"; } >> "$FAKE_LOG"
printf "%b" "$FAKE_ZENITY_OUT"
exit "${FAKE_ZENITY_STATUS:-0}"
)";

// Shared setup for the tests. GoogleTest builds a new fixture for each test, so home folder, call
// log and program are never shared between tests. A test must call start() before it uses get(),
// post() or auth(), since all three read the port or the token from the running program.
class Api : public ::testing::Test {
 protected:
  // Writes the fake tools, then launches the program with their folder as fake_bin. It may be
  // called again within one test: the tools are written anew, but the home folder and calls.log
  // stay, so later runs add to the same log. It returns void because the ASSERT macros need that.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    fs::path bin = home.path() / "fakebin";
    write_text(bin / "gdbus", kRecorder, true);
    write_text(bin / "xdg-open", kRecorder, true);
    write_text(bin / "zenity", kZenity, true);
    // Set after the caller's values, so the recorders and calls() agree on the file whatever env
    // was passed in.
    env["FAKE_LOG"] = calls().string();
    program = std::make_unique<Program>(Program::Options{.home = home.path(),
                                                         .args = {"--no-browser"},
                                                         .env = env,
                                                         .binary = TONWART_BIN,
                                                         .port = std::nullopt,
                                                         .token = "testtoken-0123456789abcdefghijkl",
                                                         .fake_bin = bin});
    // An empty start line counts as a failed launch; the program's own output then goes into the
    // failure message.
    ASSERT_NE(program->start_line(), "") << program->output();
  }
  fs::path calls() const { return home.path() / "calls.log"; }
  // The log appears only when a fake tool first runs, so no file reads as the empty string, which
  // tests compare with to show that no tool was called.
  std::string tool_calls() const { return fs::exists(calls()) ? read_text(calls()) : ""; }
  Response get(const std::string& target, bool token = true) {
    return http(program->port(), "GET", target, token ? auth() : std::map<std::string, std::string>{});
  }
  // Sends the token with each request. A body of nullopt differs from an empty string: the first
  // hands http() no body at all, the second a body of length zero.
  Response post(const std::string& target, const std::optional<std::string>& body = std::nullopt,
                std::map<std::string, std::string> headers = {}) {
    auto h = auth();
    // insert() keeps keys that are already present, so an x-token passed in headers would not
    // replace the real one. Tests that need a wrong token call http() directly.
    h.insert(headers.begin(), headers.end());
    return http(program->port(), "POST", target, h, body);
  }
  std::map<std::string, std::string> auth() const { return {{"x-token", program->token()}}; }
  // Parses without exceptions, so a body that is no JSON, no object, or has no text under "detail"
  // gives an empty string instead of ending the test.
  static std::string detail(const Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>()
                                                                            : "";
  }

  TempDir home;
  // Declared after home, so it is destroyed first: the Program goes before the temporary folder it
  // was started in.
  std::unique_ptr<Program> program;
};

// The Host must name this process's own listening port on the loopback, as the page's address does:
// a page of another site that reaches the port under a name of its own (rebinding its name to
// 127.0.0.1) sends that name, and is refused before anything else.
TEST_F(Api, GuardChecksHostThenToken) {
  start();
  const std::string port = std::to_string(program->port());
  const std::string other_port = std::to_string(program->port() == 65535 ? 65534 : program->port() + 1);
  const std::string ip = "127.0.0.1:" + port;
  const std::string tok = program->token();
  struct Case {
    std::string host, path, token;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "/api/status", tok, 200, ""},
      {"localhost:" + port, "/api/status", tok, 200, ""},
      {"localhost", "/api/status", tok, 403, "forbidden host"},
      {"127.0.0.1", "/api/status", tok, 403, "forbidden host"},
      {"testserver", "/api/status", tok, 403, "forbidden host"},
      {"testserver:" + port, "/api/status", tok, 403, "forbidden host"},
      {"127.0.0.1:1@evil.com", "/api/status", tok, 403, "forbidden host"},
      {"127.0.0.1:" + port + "@evil.com", "/api/status", tok, 403, "forbidden host"},
      {"127.0.0.1:" + port + ".evil.com", "/api/status", tok, 403, "forbidden host"},
      {"127.0.0.1:" + other_port, "/api/status", tok, 403, "forbidden host"},
      {"localhost:0" + port, "/api/status", tok, 403, "forbidden host"},
      {"evil.example:" + port, "/api/status", tok, 403, "forbidden host"},
      {"localhost.evil.example", "/api/status", tok, 403, "forbidden host"},
      {"[::1]:" + port, "/api/status", tok, 403, "forbidden host"},
      {"<none>", "/api/status", tok, 403, "forbidden host"},
      {"evil.example", "/", "", 403, "forbidden host"},
      {"testserver", "/", "", 403, "forbidden host"},
      {ip, "/api/status", "", 403, "bad token"},
      {ip, "/api/status", tok + "x", 403, "bad token"},
      {ip, "/api/status", tok.substr(0, 31) + "?", 403, "bad token"},
      {ip, "/api/no-such-route", "", 403, "bad token"},
      {ip, "/api/no-such-route", tok, 404, "Not Found"},
      {ip, "/", "", 200, ""},
      {ip, "/static/app.js", "", 200, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h{{"Host", c.host}};
    if (!c.token.empty()) h["x-token"] = c.token;
    auto r = http(program->port(), "GET", c.path, h);
    EXPECT_EQ(r.status, c.status) << c.host << " " << c.path;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.host << " " << c.path;
    }
  }
  // A second Host beside the right one: which of them a proxy or the library would take is open.
  for (const std::string& hosts :
       {"Host: " + ip + "\r\nHost: evil.example\r\n", "Host: evil.example\r\nHost: " + ip + "\r\n"}) {
    auto r = raw_http(program->port(), "GET /api/status HTTP/1.1\r\n" + hosts + "x-token: " + tok +
                                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 403) << hosts;
    EXPECT_EQ(detail(r), "forbidden host") << hosts;
  }
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(Api, StatusOnANewDatabase) {
  start();
  auto r = get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body,
            R"({"job":{"running":false,"phase":null,"done":0,"total":0,"eta_s":null,"error":null,)"
            R"("finished_at":null,"root":null,"error_kind":null,"download":null},"root":null,)"
            R"("stats":{"files":0,"errors":0,"fingerprinted":0,"looked_up":0,"matched":0},"dup_files":0,)"
            R"("dup_groups":0,"proposals":{},"moved":0,"applied":0,"last_run":null,)"
            R"("phases":["scan","fingerprint","duplicates","lookup","language","proposals"]})");
  EXPECT_TRUE(fs::exists(program->support() / "tonwart.db"));
}

TEST_F(Api, PageAndStaticFiles) {
  start();
  // Fetched without the token and with an arbitrary query, which must not change the answer: the
  // body has to equal index.html byte for byte.
  auto page = get("/?t=whatever", false);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.body, read_text(fs::path(TONWART_SOURCE_DIR) / "tonwart/web/index.html"));
  auto css = get("/static/style.css", false);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"], "text/css; charset=utf-8");

  // Nothing outside the web folder, whatever the path holds.
  fs::create_directories(home.path() / "outside");
  // Covers plain and percent-encoded forms: %2e is a dot, %2f a slash and %00 a NUL. The bare
  // folder and an unknown name must give the same 404 as a path that leads outside.
  for (const char* target : {"/static/../../../../etc/passwd", "/static/%2e%2e/%2e%2e/i18n/de.json",
                             "/static/..%2fi18n%2fde.json", "/static//etc/passwd", "/static/%2fetc%2fpasswd",
                             "/static/app.js%00.png", "/static/", "/static/no-such-file.js", "/static/."}) {
    auto r = get(target, false);
    EXPECT_EQ(r.status, 404) << target;
    // Entries in /etc/passwd have this form for the root user, so finding it would show that the
    // file's content came through.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
}

// Only a file's audio stream answers byte ranges; the page, its files and the other endpoints
// answer whole, whatever ranges a request asks for (a few kilobytes of them asked for the page
// thousands of times over).
TEST_F(Api, RangesAreIgnoredOffTheAudioStream) {
  start();
  std::string many = "bytes=0-";
  while (many.size() < 8000) many += ",0-";
  const std::string page = read_text(fs::path(TONWART_SOURCE_DIR) / "tonwart/web/index.html");
  const std::string css = read_text(fs::path(TONWART_SOURCE_DIR) / "tonwart/web/style.css");
  struct Case {
    std::string target, range, body;  // body empty: any JSON
  };
  const Case cases[] = {
      {"/", "bytes=0-9", page},
      {"/", "bytes=0-9,20-29", page},
      {"/", many, page},
      {"/static/style.css", "bytes=-10", css},
      {"/static/style.css", many, css},
      {"/api/status", "bytes=0-4", ""},
      {"/api/i18n/de", "bytes=0-4,10-20", ""},
  };
  for (const auto& c : cases) {
    auto headers = auth();
    headers["Range"] = c.range;
    const auto r = http(program->port(), "GET", c.target, headers);
    const std::string name = c.target + " " + c.range.substr(0, 20);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.headers.count("content-range"), 0u) << name;
    if (c.body.empty()) {
      EXPECT_FALSE(json::parse(r.body, nullptr, false).is_discarded()) << name;
    } else {
      EXPECT_TRUE(r.body == c.body) << name << ": " << r.body.size() << " bytes";
    }
  }
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(Api, TranslationsFallBackToGerman) {
  start();
  auto de = json::parse(read_text(fs::path(TONWART_SOURCE_DIR) / "tonwart/i18n/de.json"));
  auto it = json::parse(read_text(fs::path(TONWART_SOURCE_DIR) / "tonwart/i18n/it.json"));
  // Both sides are parsed, so whitespace does not matter, but ordered_json compares objects in
  // sequence, so key order does.
  EXPECT_EQ(json::parse(get("/api/i18n/de").body), de);
  EXPECT_EQ(json::parse(get("/api/i18n/it").body), it);
  // An unlisted language, an empty one, the wrong letter case and a file name all get the German
  // texts. An answer that is no JSON makes parse() throw, which fails the test.
  for (const char* other : {"/api/i18n/en", "/api/i18n/", "/api/i18n/IT", "/api/i18n/it.json"})
    EXPECT_EQ(json::parse(get(other).body), de) << other;
}

TEST_F(Api, WireRulesRefuseWithADetail) {
  start();
  // The route exists but takes no POST, so the answer is 405 and not 404.
  auto r = post("/api/status", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(detail(r), "Method Not Allowed");
  r = http(program->port(), "DELETE", "/", {});
  EXPECT_EQ(r.status, 405);

  struct BodyCase {
    std::string body, content_type;
  };
  // Three kinds of refusal share status 422: text that does not parse, valid JSON that is no
  // object, and a valid object sent under another content type.
  for (const auto& c : std::vector<BodyCase>{{"not json", "application/json"},
                                             {"[1, 2]", "application/json"},
                                             {"\"text\"", "application/json"},
                                             {"{\"path\": 1", "application/json"},
                                             {"{}", "text/plain"},
                                             {"", "application/json"}}) {
    auto res = post("/api/reveal", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(res.status, 422) << c.body << " as " << c.content_type;
    auto j = json::parse(res.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("detail")) << res.body;
  }
  // A charset parameter after the media type must not count as another type. The empty object
  // passes as well, since reveal accepts a request without a path.
  EXPECT_EQ(post("/api/reveal", "{}", {{"Content-Type", "application/json; charset=utf-8"}}).status, 200);

  // An oversized body is refused before any handler sees it, and the server stays up.
  auto big = post("/api/reveal", "{\"path\": \"" + std::string(2 << 20, 'a') + "\"}");
  // The text alone is 2 << 20 = 2,097,152 characters, and the JSON around it adds twelve more.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(get("/api/status").status, 200);
}

// Requests no page would send: each gets its refusal (or, for bytes that are no HTTP at all, a
// closed connection), and the server keeps answering.
TEST_F(Api, HostileRequestsAreRefusedAndTheServerStaysUp) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(program->port()) + "\r\n";
  const std::string token = "x-token: " + program->token() + "\r\n";
  auto request = [&](const std::string& line, const std::string& headers = "", const std::string& body = "") {
    return line + "\r\n" + host + token + headers + "Connection: close\r\n\r\n" + body;
  };
  auto json_post = [&](const std::string& target, const std::string& body) {
    return request(
        "POST " + target + " HTTP/1.1",
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body);
  };
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
  struct Case {
    std::string name, request;
    int status;  // 0: the connection is closed without an answer
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"NUL in the path", request(std::string("GET /api/sta\0tus HTTP/1.1")), 400, "Bad Request"},
      {"header line of 100 KB",
       request("GET /api/status HTTP/1.1", "X-Long: " + std::string(100000, 'a') + "\r\n"), 431,
       "Request Header Fields Too Large"},
      {"header line of 10 KB",
       request("GET /api/status HTTP/1.1", "X-Long: " + std::string(10000, 'a') + "\r\n"), 400,
       "Bad Request"},
      {"address of 100 KB", request("GET /api/status?q=" + std::string(100000, 'a') + " HTTP/1.1"), 414,
       "URI Too Long"},
      {"unknown protocol version", request("GET /api/status HTTP/9.9"), 400, "Bad Request"},
      {"no HTTP at all",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\0'), 0, ""},
      {"no Host", "GET /api/status HTTP/1.1\r\n" + token + "Connection: close\r\n\r\n", 403,
       "forbidden host"},
      {"another Host",
       "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n" + token + "Connection: close\r\n\r\n", 403,
       "forbidden host"},
      {"stated length over the limit",
       request("POST /api/settings HTTP/1.1",
               "Content-Type: application/json\r\nContent-Length: 99999999999\r\n", "{}"),
       413, "Payload Too Large"},
      {"chunked body over the limit",
       request("POST /api/settings HTTP/1.1",
               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
               chunk + chunk + "0\r\n\r\n"),
       411, "Length Required"},
      {"broken chunks",
       request("POST /api/settings HTTP/1.1", "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n"), 411,
       "Length Required"},
      {"body shorter than stated",
       request("POST /api/settings HTTP/1.1", "Content-Type: application/json\r\nContent-Length: 500\r\n",
               "{}"),
       400, "Bad Request"},
      {"JSON nested 200,000 deep", json_post("/api/settings", deep), 422, ""},
      {"form instead of JSON",
       request("POST /api/scan HTTP/1.1",
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n", "root=%2Fetc"),
       422, ""},
      {"NUL inside the folder", json_post("/api/scan", R"({"root": "/tmp\u0000/no/such/folder"})"), 400,
       "folder_missing"},
      {"folder that climbs out and nowhere",
       json_post("/api/scan", R"({"root": "/tmp/../../no/such/../folder"})"), 400, "folder_missing"},
      {"ids that are no numbers", json_post("/api/proposals/apply", R"({"ids": ["1) OR (1=1"]})"), 422, ""},
  };
  for (const auto& c : cases) {
    // "body shorter than stated" waits for the rest until the server's read time-out.
    const auto r = raw_http(program->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.name;
    }
    ASSERT_EQ(get("/api/status").status, 200) << "after " << c.name;
  }
  EXPECT_TRUE(program->running());
  EXPECT_EQ(tool_calls(), "");
}

// Reveal shows only the library's own places: a file the index holds, a file that a standing move
// put into the duplicates folder, and the library folder itself. Anything else is answered as not
// shown, and the file manager is never asked.
TEST_F(Api, RevealShowsOnlyTheLibrarysOwnPlaces) {
  start();
  const fs::path root = home.path() / "Musik";
  const fs::path song = root / "Zoë's song.mp3";
  const fs::path moved = root / "Duplikate" / "Album" / "moved.mp3";
  const fs::path moved_back = root / "Duplikate" / "back.mp3";
  const fs::path stray = root / "Duplikate" / "stray.mp3";
  const fs::path unindexed = root / "unindexed.mp3";
  const fs::path gone = root / "gone.mp3";
  const fs::path outside = home.path() / "outside.txt";
  for (const fs::path& p : {song, moved, moved_back, stray, unindexed, outside}) write_text(p, "x");
  {
    auto conn = tonwart::db::connect(program->support() / "tonwart.db");
    conn.execute("INSERT INTO settings(key, value) VALUES('root', ?)", {root.string()});
    conn.execute("INSERT INTO files(path, size) VALUES(?, 1), (?, 1)", {song.string(), gone.string()});
    conn.execute(
        "INSERT INTO moves(file_id, src, dst, undone) VALUES(1, 'a', ?, 0), (2, 'b', ?, 1), (3, 'c', ?, 0)",
        {moved.string(), moved_back.string(), outside.string()});
    conn.commit();
  }

  const std::vector<std::string> refused = {
      R"({})",
      R"({"path": ""})",
      R"({"path": 42})",
      R"({"path": null})",
      json{{"path", "/no/such/file.mp3"}}.dump(),
      json{{"path", "/etc/passwd"}}.dump(),
      R"({"path": "/etc/passwd\u0000/no/such/file.mp3"})",   // a NUL must not shorten it to what exists
      json{{"path", home.path().string()}}.dump(),           // a folder outside the library
      json{{"path", unindexed.string()}}.dump(),             // in the library, but not indexed
      json{{"path", gone.string()}}.dump(),                  // indexed, but no longer there
      json{{"path", stray.string()}}.dump(),                 // in the duplicates folder, no move names it
      json{{"path", moved_back.string()}}.dump(),            // its move was undone
      json{{"path", outside.string()}}.dump(),               // a move's record that points out of the folder
      json{{"path", (root / "Duplikate").string()}}.dump(),  // the duplicates folder itself
  };
  for (const auto& body : refused) {
    auto r = post("/api/reveal", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"ok":false})") << body;
  }

  // The file manager is asked in the background, after the answer: one place at a time, each
  // awaited, so that a refused one that was shown all the same would be counted among them.
  auto shown = [&] {
    const std::string log = tool_calls();
    std::size_t n = 0;
    for (auto at = log.find("--\n"); at != std::string::npos; at = log.find("--\n", at + 1)) ++n;
    return n;
  };
  const struct {
    fs::path path;
    std::string in_log;
  } places[] = {{song, "/Musik/Zo%C3%AB%27s%20song.mp3']"},
                {moved, "/Musik/Duplikate/Album/moved.mp3']"},
                {root, "/Musik']"}};
  std::size_t n = 0;
  for (const auto& place : places) {
    EXPECT_EQ(post("/api/reveal", json{{"path", place.path.string()}}.dump()).body, R"({"ok":true})")
        << place.path;
    ++n;
    for (int i = 0; i < 200 && shown() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = tool_calls();
    EXPECT_NE(log.find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << log;
    EXPECT_NE(log.find(place.in_log), std::string::npos) << log;
  }
  EXPECT_EQ(shown(), n) << tool_calls();
  for (const char* never : {"passwd", "outside", "unindexed", "stray", "back.mp3"})
    EXPECT_EQ(tool_calls().find(never), std::string::npos) << never << " in " << tool_calls();
}

// The children of a process, each with its state letter from /proc (Z: ended, not yet collected).
std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = read_text(e.path() / "stat");
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the fields are read after the last one. From "42 (a) b) S 7" this leaves " S
    // 7": state S, parent 7.
    const auto close = stat.rfind(')');
    // Entries of /proc that do not describe a process have no such record and are passed over.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      found.emplace_back(std::stoi(e.path().filename().string()), state);
  }
  return found;
}

TEST_F(Api, RevealAnswersAtOnceWhileItsToolsHang) {
  start();
  // The file manager cannot be reached, and xdg-open hangs until this test lets it go.
  write_text(home.path() / "fakebin/gdbus", "#!/bin/sh\nexit 1\n", true);
  write_text(home.path() / "fakebin/xdg-open",
             std::string(kRecorder) + "while [ ! -e \"$FAKE_LOG.go\" ]; do sleep 0.1; done\n", true);
  fs::path song = home.path() / "Musik" / "a.mp3";
  write_text(song, "x");
  {
    auto conn = tonwart::db::connect(program->support() / "tonwart.db");
    conn.execute("INSERT INTO files(path, size) VALUES(?, 1)", {song.string()});
    conn.commit();
  }
  // More requests than the server has workers: none of them may wait for its tool.
  const int requests = 12;
  for (int i = 0; i < requests; ++i)
    ASSERT_EQ(post("/api/reveal", json{{"path", song.string()}}.dump()).status, 200) << "request " << i;
  EXPECT_EQ(get("/api/status").status, 200);
  auto opened = [&] {
    const std::string log = tool_calls();
    int n = 0;
    for (auto at = log.find("xdg-open\n"); at != std::string::npos; at = log.find("xdg-open\n", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 400 && opened() < requests; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(opened(), requests) << tool_calls();
  EXPECT_FALSE(children_of(program->pid()).empty());

  // Once the tools end, the program collects them: no child is left, not even as a zombie.
  write_text(calls().string() + ".go", "");
  auto left = children_of(program->pid());
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = children_of(program->pid());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " children left, the first in state " << left.front().second;
}

TEST_F(Api, PickFolderAnswersTheChosenPathOrNull) {
  struct Case {
    std::string out, status, expected;
  };
  // A trailing slash is dropped, except for the root folder, where it is the whole path. The last
  // row prints a path but exits with 5: the exit status decides, and the output is then ignored.
  const Case cases[] = {
      {"/home/anna/Musik/\\n", "0", R"({"path":"/home/anna/Musik","unavailable":false})"},
      {"/\\n", "0", R"({"path":"/","unavailable":false})"},
      {"", "1", R"({"path":null,"unavailable":false})"},
      {"/home/anna/Musik\\n", "5", R"({"path":null,"unavailable":false})"},
  };
  fs::create_directories(home.path() / "Music");
  for (const auto& c : cases) {
    // The fake's result is passed through the environment, which is fixed at launch, so each case
    // needs its own program.
    start({{"FAKE_ZENITY_OUT", c.out}, {"FAKE_ZENITY_STATUS", c.status}, {"DISPLAY", ":7"}});
    auto r = post("/api/pick-folder");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected) << c.out << " exit " << c.status;
    // Ends this run before the next one begins. Without it, start() would construct the new
    // Program in the same home folder before the old one was dropped.
    program.reset();
  }
  // Titled in the page's language, opening on the music folder.
  std::string calls = tool_calls();
  // The log holds the calls of all four runs, none of which set a language, so the title is the
  // German one.
  EXPECT_NE(calls.find("Musikordner"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--filename=" + (home.path() / "Music").string() + "/"), std::string::npos) << calls;

  start({{"DISPLAY", ":7"}});
  EXPECT_EQ(post("/api/settings", R"({"ui_lang":"it"})").status, 200);
  post("/api/pick-folder");
  // Earlier calls are still in the log, but they carry the German title, so this text can only
  // stem from the run after the language change.
  EXPECT_NE(tool_calls().find("Cartella musicale"), std::string::npos);
  program.reset();

  // Without a desktop no chooser can appear, and the page is told so.
  start({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  // The path is null here as it is after a cancelled choice; only "unavailable" tells the two
  // apart.
  EXPECT_EQ(post("/api/pick-folder").body, R"({"path":null,"unavailable":true})");
}

TEST_F(Api, QuitAnswersThenEndsTheProcessWithStatusZero) {
  start();
  // The answer must arrive complete although the process is about to end, so the shutdown may not
  // cut off the connection that asked for it.
  auto r = post("/api/quit", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(program->wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
