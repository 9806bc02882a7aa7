// Online lookup: the client for the AcoustID lookup service and the MusicBrainz web service
// (version 2), the evaluation of a MusicBrainz recording into year, genre and language, and the
// pipeline's lookup phase, which stores that evaluation on every file not yet looked up.
//
// The client keeps a minimum interval between the calls to each service, retries transient
// failures with growing pauses, turns a "not found" answer into an absent result, and keeps the
// MusicBrainz entity answers in the table `lookups` for good. When a service stays unreachable it
// gives up with NetworkError; the phase skips that file and ends after five such failures in a row.
//
// Answers are bounded: one larger than MAX_ANSWER_BYTES (after decoding) or nested deeper than
// json_limits::MAX_DEPTH is never built, and counts as no match for its file (a release group or an
// artist as without genres), so it neither ends the phase nor comes back at the next run. Ids
// from the services go into an address only when they are UUIDs. A stop flag given to the client
// (watch) ends any transfer and any pause within about a second, with Stopped.
//
// Addresses: MB and ACOUSTID below are the real services. The environment variables
// TONWART_MB_URL (a MusicBrainz web-service base such as http://mirror:5000/ws/2) and
// TONWART_ACOUSTID_URL (the whole lookup address) replace them, read when a Client is made.
//
// The AcoustID application key travels only in the body of the lookup POST and is never logged;
// logged and reported addresses never carry it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/progress.h"
#include "library/db.h"

namespace tonwart::lookup {

using Json = nlohmann::ordered_json;

// The address MusicBrainz may use to reach whoever runs this program; part of USER_AGENT.
inline constexpr std::string_view CONTACT = "tonwart@example.org";
// "Tonwart/<version> ( <CONTACT> )", the User-Agent of every request.
extern const std::string USER_AGENT;
// The MusicBrainz web service, version 2 (no closing slash), and the AcoustID lookup address.
inline constexpr std::string_view MB = "https://musicbrainz.org/ws/2";
inline constexpr std::string_view ACOUSTID = "https://api.acoustid.org/v2/lookup";
inline constexpr const char* MB_URL_ENV = "TONWART_MB_URL";
inline constexpr const char* ACOUSTID_URL_ENV = "TONWART_ACOUSTID_URL";
// Lowest AcoustID result score that counts as a match.
inline constexpr double MIN_ACOUSTID_SCORE = 0.5;
// The largest answer taken from a service, in bytes after decoding any content encoding. A
// recording with hundreds of releases comes to a few hundred kilobytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8u << 20;

// Whether `id` has the form of a MusicBrainz id, a UUID: 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view id);

// ---- failures

// A service was unreachable, or kept failing, through all attempts. Only Client::_request raises it.
class NetworkError : public tonwart::Error {
 public:
  using tonwart::Error::Error;
};

// A service answered with an error status that is not retried (400 to 599 apart from 404, 429,
// 500, 502, 503, 504). `url` is the request's address without its query string.
class HttpStatusError : public tonwart::Error {
 public:
  HttpStatusError(const std::string& url, int status, std::string body = {});
  int status() const { return status_; }
  // The start of the answer's body (at most BODY_KEPT bytes), which may say more than the status.
  const std::string& body() const { return body_; }
  static constexpr std::size_t BODY_KEPT = 4096;

 private:
  int status_;
  std::string body_;
};

// AcoustID refused the application key: status 401 or 403, or a 400 whose answer gives the error
// code of an invalid key (4); any other bad request stays a plain HttpStatusError. Ends the lookup phase like
// any status error; the run reports it apart so the page can point the user to the key.
class AcoustidRejected : public HttpStatusError {
 public:
  using HttpStatusError::HttpStatusError;
};

// A successful answer whose body is not JSON.
class DecodeError : public tonwart::Error {
 public:
  using tonwart::Error::Error;
};

// An answer larger than MAX_ANSWER_BYTES or nested deeper than json_limits::MAX_DEPTH. Raised by
// transports (for the size, cutting the transfer off) and by Client::_request; never retried.
class OversizedAnswer : public tonwart::Error {
 public:
  using tonwart::Error::Error;
};

// The exchange itself failed (no connection, name resolution, time-out, protocol error,
// undecodable content encoding). Raised by transports; _request retries it and turns the last one
// into NetworkError with the same message.
class TransportError : public tonwart::Error {
 public:
  using tonwart::Error::Error;
};

// ---- time

// The monotonic clock the limiters and the retry pauses use; tests put a fake one in.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;                // seconds, monotonic
  virtual void sleep(double seconds) = 0;  // blocks the caller
  // Blocks the caller for `seconds`, or only until `stop` (when given) is set. A clock that does
  // not really wait may leave it as it is: a plain sleep.
  virtual void sleep_unless_stopped(double seconds, const StopFlag* stop) {
    (void)stop;
    sleep(seconds);
  }
};

// The process's steady clock and real sleeps, which a stop flag cuts short. Shared, thread-safe.
std::shared_ptr<Clock> steady_clock();

// ---- HTTP

// Ordered name/value pairs: query parameters, form fields or headers.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // with the query string, when there is one
  Fields headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  const StopFlag* stop = nullptr;  // when set, the exchange ends with Stopped
};

struct HttpResponse {
  int status = 0;
  std::string body;  // decoded when the answer was compressed
};

// The network layer: sends one request and returns the service's answer, whatever its status.
// Raises TransportError when the exchange fails, OversizedAnswer when the decoded answer passes
// MAX_ANSWER_BYTES, and Stopped when the request's stop flag is set during the exchange.
// Implementations must allow calls from several threads.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The default transport on libcurl: one connection handle, reused (keep-alive) by every request
// and guarded by a lock; compressed answers accepted, and cut off as soon as their decoded bytes
// pass MAX_ANSWER_BYTES (so a small compressed answer cannot inflate into gigabytes); the stop
// flag looked at about once a second even while nothing arrives; redirects followed for GET only
// (the POST carries the AcoustID key and never goes to another address); http and https only.
std::shared_ptr<Transport> curl_transport();

// "a=1&b=x+y": each name and value percent-encoded except A-Z a-z 0-9 - . _ ~, a blank as "+".
std::string form_encode(const Fields& fields);

// The HTTP client of one Client: puts User-Agent and the time-out on every request and sends it
// through the transport. GET options go into the query string, POST options into a form body.
class Http {
 public:
  explicit Http(std::shared_ptr<Transport> transport);
  HttpResponse request(std::string_view method, const std::string& url, const Fields& options);

  std::string user_agent = USER_AGENT;
  std::chrono::milliseconds timeout{30000};
  const StopFlag* stop = nullptr;  // handed to every request

 private:
  std::shared_ptr<Transport> transport_;
};

// ---- the client

// Keeps the starts of two calls at least `interval` seconds apart. Callers that arrive together
// queue on the lock and pass one at a time; the sleep happens under the lock.
class Limiter {
 public:
  explicit Limiter(double interval, std::shared_ptr<Clock> clock = steady_clock());
  // Blocks until the next call may go. The first call on a new limiter passes at once. A set
  // `stop` ends the wait early without letting a call through; the caller looks at the flag.
  void wait(const StopFlag* stop = nullptr);

  const double interval;

 private:
  std::mutex lock;
  std::optional<double> last;  // clock reading when the latest call was let through
  std::shared_ptr<Clock> clock;
};

// The best recording of a search, and whether its length agreed with the file's duration (a
// timed match) rather than one without a length to compare.
struct SearchPick {
  std::optional<std::string> id;
  bool exact = false;
  bool operator==(const SearchPick&) const = default;
};

// Thread-safety: a client may be shared by several threads; each limiter serialises the calls to
// its service and a lock guards the cache's use of the connection. The connection is the caller's
// and is used (and committed) by the cache between the caller's own statements: the caller must
// not use it from another thread while a client call runs.
class Client {
 public:
  // An empty or absent key means no AcoustID lookups. A null transport means libcurl. The
  // addresses are MB and ACOUSTID unless TONWART_MB_URL / TONWART_ACOUSTID_URL are set and not
  // empty. A null clock means the steady clock.
  Client(std::optional<std::string> acoustid_key, db::Connection& conn,
         std::shared_ptr<Transport> transport = nullptr, double mb_interval = 1.1, double ac_interval = 0.34,
         std::shared_ptr<Clock> clock = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // From now on every call gives up with Stopped as soon as `stop` is set: before a request,
  // during its transfer, and in the limiters' and the retries' pauses. Null watches nothing. Not
  // to be called while another call runs.
  void watch(const StopFlag* stop);

  // (recording id, score) of the best AcoustID match for a compressed fingerprint string; (absent,
  // 0.0) without a key, without a fingerprint, without a match of at least MIN_ACOUSTID_SCORE,
  // when the service's status is not "ok", when the best match's id is not a UUID, or when the
  // answer is oversized (logged). Not cached.
  std::pair<std::optional<std::string>, double> acoustid(const std::optional<std::string>& fp_str,
                                                         std::optional<double> duration);
  // The recording with artists, releases, release groups, work relations and genres; absent when
  // MusicBrainz does not know the id, or, without asking, when the id is not a UUID. Cached for
  // good, absence included. An oversized answer raises OversizedAnswer and is not cached: the
  // lookup counts it as no match for the file, which is then done.
  std::optional<Json> recording(const std::string& mbid);
  // The "genres" array of a release group or an artist; empty when unknown or without genres, and
  // when the answer is oversized (logged, and cached like any other answer). An id that is not a
  // UUID gives the empty array without asking. Cached for good.
  Json release_group_genres(const std::string& rgid);
  Json artist_genres(const std::string& artist_id);
  // The best MusicBrainz recording for artist and title: score 90 or more, live or DJ-mix versions
  // only when the title asks for live, length within 5 seconds of `duration` when both are known;
  // timed entries before untimed ones, then the earliest first release. No pick when the chosen
  // entry's id is not a UUID or the answer is oversized (logged). Not cached.
  SearchPick search(std::string_view artist, std::string_view title, std::optional<double> duration);

  // Every call above raises what _request raises (NetworkError, HttpStatusError, DecodeError,
  // Stopped); OversizedAnswer only where said.

 private:
  friend class ClientInternal;  // the tests' access, lookup/lookup_internal.h

  // The parsed JSON answer, or absent for 404. Up to five attempts: an exchange failure or a
  // status 429/500/502/503/504 pauses 2 s x attempt and tries again (the limiter is consulted
  // afresh before each attempt; no pause after a fifth exchange failure). Raises NetworkError when
  // the attempts are used up ("{url}: zu viele Fehlversuche", or the fifth exchange failure's
  // message), HttpStatusError at once for any other error status, DecodeError for a body that is
  // not JSON, OversizedAnswer for one past the bounds, and Stopped when the watched stop flag is
  // set. `url` carries no query; `options` are the GET parameters or the POST form fields.
  std::optional<Json> _request(Limiter& limiter, std::string_view method, const std::string& url,
                               const Fields& options);

  // The value stored under `key` in `lookups` (JSON null for a stored absence), or else the value
  // of `fetch` after storing it and committing the connection. When `fetch` raises, nothing is
  // stored and the error passes on. The fetch runs outside the cache's lock.
  Json _cached(const std::string& key, const std::function<Json()>& fetch);
  // The genres of a "release-group" or an "artist" (the kind as in its address).
  Json entity_genres(const std::string& kind, const std::string& id);

  std::optional<std::string> key_;
  db::Connection& conn_;
  std::shared_ptr<Clock> clock_;
  Http http_;
  std::string mb_url_;        // MB or its replacement
  std::string acoustid_url_;  // ACOUSTID or its replacement
  Limiter mb_limit_;
  Limiter ac_limit_;
  std::mutex cache_lock_;  // guards the cache's use of conn_
  const StopFlag* stop_ = nullptr;
};

// Makes the lookup phase's client for a run: the AcoustID key (or none) and the run's connection.
using ClientFactory =
    std::function<std::unique_ptr<Client>(const std::optional<std::string>& key, db::Connection& conn)>;

// ---- match evaluation

// Genre names shown all in capitals.
inline constexpr std::array<std::string_view, 10> UPPER = {"r&b", "c-pop", "j-pop", "k-pop", "dj",
                                                           "uk",  "ebm",   "edm",   "idm",   "mpb"};

// Display form of a genre name: all capitals when the whole name is in UPPER, else the first
// character of every word (words split at "-" and at each single blank) upper-cased.
std::string pretty_genre(std::string_view name);

// The winning genre over genre arrays in priority order (a null element counts as an empty
// source): votes add up by name ("count", missing, null or 0 counting 1); after a source that
// leaves some name with 2 or more votes, no further source is taken. Most votes win, then the
// shorter name (fewer characters, not bytes), then the name seen first. Returns (display name,
// votes), or (absent, 0).
std::pair<std::optional<std::string>, std::int64_t> pick_genre(const std::vector<Json>& sources);

// The first four characters of the recording's first release date, else of its earliest dated
// release; absent without any date.
std::optional<std::string> extract_year(const Json& rec);
// The language of the first related work that has exactly one (not "mul"), else the language most
// of its non-compilation releases are written in (ties: the first to get a vote).
std::optional<std::string> extract_lang(const Json& rec);

// What the lookup stores on a file; the members are named after the columns they go to.
struct LookupResult {
  std::optional<std::string> mbid;
  double ac_score = 0.0;
  std::optional<std::string> lk_year;
  std::optional<std::string> lk_genre;
  std::int64_t lk_genre_votes = 0;
  std::optional<std::string> lk_lang;
  bool operator==(const LookupResult&) const = default;
};

// Looks one file up: AcoustID by fingerprint, else a MusicBrainz search on artist and title (from
// the tags, or from the file name when either tag is empty), then year, genre and language of the
// recording. `row` needs the columns path, duration, artist, title and fp_str. An oversized
// recording answer gives the result of no match (logged). Raises whatever else the client raises.
LookupResult lookup_file(Client& client, const db::Row& row);

// The lookup phase over every file without error whose lookup_done is 0: stores each file's
// result with lookup_done = 1 and commits per file, then reports progress (position, total). A
// NetworkError skips the file (nothing stored, no progress report); the fifth in a row is raised
// and ends the phase. Every other error passes on at once. Tests the stop flag before each file,
// and has the client watch it, so a stop during a file's requests ends the phase at once with
// that file left as it was (Stopped is not a failure and is not raised). Runs on the caller's
// thread; the client may commit its cache entries on the same connection. The files are taken in
// id order, read `page_rows` at a time: a million pending rows with their compressed fingerprints
// would take some 3 GB at once.
inline constexpr std::size_t PAGE_ROWS = 256;
void run(db::Connection& conn, Client& client, const Progress& progress = {}, const StopFlag* stop = nullptr,
         std::size_t page_rows = PAGE_ROWS);

}  // namespace tonwart::lookup
