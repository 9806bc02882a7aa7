// Fuzzes the lookup client's handling of the services' answers: the AcoustID answer, the search,
// and the recording, release-group and artist answers that lookup_file evaluates into year, genre
// and language, with the cache storing them and reading them back. No network: a transport hands
// out the input's parts as the answers, and time does not pass.
//
// Input layout: byte 0 holds flags (bit 0: the file has a fingerprint, so AcoustID is asked first);
// the rest is the answers to the AcoustID lookup, the search, the recording, the release group and
// the artist, in this order, separated by 0xFF bytes (a byte that never occurs in UTF-8, so every
// other valid or invalid sequence still reaches the parser). A missing or empty part answers 404.
//
// The only failure allowed is DecodeError, for an answer that is not JSON. A result must hold a
// UUID or no recording at all, and a second lookup, its entities served from the cache, must come
// to the same result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "library/db.h"
#include "lookup/lookup.h"

namespace lk = tonwart::lookup;
namespace db = tonwart::db;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) fail(what);
}

enum Part { ACOUSTID, SEARCH, RECORDING, RELEASE_GROUP, ARTIST, PARTS };

// Answers each request with its part of the input, by the request's address.
class Answers : public lk::Transport {
 public:
  std::vector<std::string> parts;

  lk::HttpResponse send(const lk::HttpRequest& request) override {
    const std::string& url = request.url;
    Part part = ACOUSTID;
    if (url.starts_with("http://mb/recording/?"))
      part = SEARCH;
    else if (url.starts_with("http://mb/recording/"))
      part = RECORDING;
    else if (url.starts_with("http://mb/release-group/"))
      part = RELEASE_GROUP;
    else if (url.starts_with("http://mb/artist/"))
      part = ARTIST;
    const std::string& body = parts[part];
    if (body.empty()) return {404, "{}"};
    return {200, body};
  }
};

class NoTime : public lk::Clock {
 public:
  double now() override { return 0; }
  void sleep(double) override {}
};

struct Setup {
  Setup() {
    ::setenv(lk::MB_URL_ENV, "http://mb", 1);
    ::setenv(lk::ACOUSTID_URL_ENV, "http://ac/v2/lookup", 1);
  }
  db::Connection conn = db::connect(":memory:");
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::shared_ptr<NoTime> clock = std::make_shared<NoTime>();
};

Setup& setup() {
  static Setup s;
  return s;
}

// The lookup of one file, or nothing when an answer is not JSON.
std::optional<lk::LookupResult> look_up(Setup& s, const db::Row& row) {
  lk::Client client(std::string("KEY"), s.conn, s.answers, 0, 0, s.clock);
  try {
    return lk::lookup_file(client, row);
  } catch (const lk::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Setup& s = setup();
  const bool fingerprint = data[0] & 1;
  s.answers->parts.assign(PARTS, std::string());
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t start = 0;
  for (int part = 0; part < PARTS && start <= rest.size(); ++part) {
    std::size_t end = rest.find('\xFF', start);
    if (end == std::string_view::npos) end = rest.size();
    s.answers->parts[part] = std::string(rest.substr(start, end - start));
    start = end + 1;
  }
  s.conn.execute("DELETE FROM lookups");
  s.conn.commit();
  const std::optional<db::Row> row = s.conn.query_one(
      "SELECT 1 AS id, '/m/Anna - Lied.mp3' AS path, 200.0 AS duration, 'Anna' AS artist, "
      "'Lied' AS title, ? AS fp_str",
      {fingerprint ? db::Value(std::string("AQAAFP")) : db::Value()});

  const auto first = look_up(s, *row);
  if (!first) return 0;
  expect(!first->mbid || lk::is_uuid(*first->mbid), "a recording id is a UUID");
  expect(first->mbid || (first->ac_score == 0.0 && !first->lk_year && !first->lk_genre && !first->lk_lang),
         "no recording, no score and nothing from one");
  expect(!first->lk_year || tonwart::strings::utf8_length(*first->lk_year) <= 4, "a year of four characters");
  expect(first->lk_lang != "mul", "never the language mul");

  // The entities now come from the cache, as stored: they must give the same result.
  const auto again = look_up(s, *row);
  expect(again && *again == *first, "the cached answers evaluate as the fresh ones did");
  return 0;
}
