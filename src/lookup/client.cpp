/*
 * Identifies recordings by audio fingerprint at AcoustID, and reads recordings, genres and search
 * results from MusicBrainz. Requests to both go through one loop, which waits for the service's
 * own limiter, retries failures that may pass, and turns the others into exceptions or, for an
 * unknown entity, into no answer. Lookups by id try a database table first and store what they
 * fetch, while fingerprints and searches are asked anew at each call. A mutex guards the table's
 * reads and writes but is not held during a fetch.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "common/json_limits.h"
#include "common/log.h"
#include "lookup/lookup_internal.h"
#include "text/normalize.h"

namespace tonwart::lookup {

namespace {

constexpr int ATTEMPTS = 5;
// The pause grows with the attempt: 2 s after the first, 4 s after the second, 6 s after the
// third.
constexpr double BACKOFF = 2.0;  // seconds, the unit of the pauses between attempts

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 characters stay as
// they are.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

std::string address_from_env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset. Slashes at the end are dropped because callers
  // append paths that begin with one.
  std::string s = v && *v ? std::string(v) : std::string(fallback);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Too many requests or a failing server may pass with time; other error statuses would come back
// the same, so they are not tried again.
bool retryable(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The answer's JSON, built only within the bounds.
Json parse_answer(const std::string& url, const std::string& body) {
  // The size is checked before parsing, so that an oversized body is never built into a tree; one
  // of exactly the limit still passes.
  if (body.size() > MAX_ANSWER_BYTES)
    throw OversizedAnswer(url + ": Antwort größer als " + std::to_string(MAX_ANSWER_BYTES >> 20) + " MB");
  json_limits::Parsed parsed = json_limits::parse(body);
  if (parsed.value.is_discarded()) throw DecodeError(url + ": Antwort ist kein JSON (" + parsed.error + ")");
  if (parsed.too_deep) throw OversizedAnswer(url + ": Antwort zu tief verschachtelt");
  return std::move(parsed.value);
}

}  // namespace

// Accepts 32 hex digits of either case with dashes in the 8-4-4-4-12 layout. Ids are put into URLs
// and cache keys unescaped, so callers check them here first.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash_here ? c != '-' : !hex) return false;
  }
  return true;
}

// The limiters take the member clock_, since the parameter has been moved from by then. Members
// are built in the order of their declaration, so clock_ has to be declared before both limiters.
Client::Client(std::optional<std::string> acoustid_key, db::Connection& conn,
               std::shared_ptr<Transport> transport, double mb_interval, double ac_interval,
               std::shared_ptr<Clock> clock)
    : key_(std::move(acoustid_key)),
      conn_(conn),
      clock_(clock ? std::move(clock) : steady_clock()),
      http_(std::move(transport)),
      mb_url_(address_from_env(MB_URL_ENV, MB)),
      acoustid_url_(address_from_env(ACOUSTID_URL_ENV, ACOUSTID)),
      mb_limit_(mb_interval, clock_),
      ac_limit_(ac_interval, clock_) {}

// Only the pointer is kept, here and in the transport, so the flag must live as long as requests
// may use it.
void Client::watch(const StopFlag* stop) {
  stop_ = stop;
  http_.stop = stop;
}

// Gives the parsed answer, or nothing on a 404. Stopping, lasting failures, other error statuses
// and unreadable answers all leave as exceptions, and an answer that fails to parse is not
// requested again.
std::optional<Json> Client::_request(Limiter& limiter, std::string_view method, const std::string& url,
                                     const Fields& options) {
  auto stop_here = [&] {
    if (stop_ && stop_->is_set()) throw Stopped(url + ": angehalten");
  };
  auto pause = [&](double seconds) {
    clock_->sleep_unless_stopped(seconds, stop_);
    stop_here();
  };
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    stop_here();
    limiter.wait(stop_);
    // The flag may have been set during the limiter's wait; without this second check a request
    // would still go out.
    stop_here();
    HttpResponse response;
    try {
      response = http_.request(method, url, options);
    } catch (const TransportError& e) {
      if (attempt == ATTEMPTS) throw NetworkError(e.what());
      const double seconds = BACKOFF * attempt;
      logger()->warn("{} (attempt {}), next try in {} s", e.what(), attempt, format_seconds(seconds));
      pause(seconds);
      continue;
    }
    if (retryable(response.status)) {
      const double seconds = BACKOFF * attempt;
      logger()->warn("{}: status {} (attempt {}), pausing {} s", url, response.status, attempt,
                     format_seconds(seconds));
      pause(seconds);
      continue;
    }
    // This must come before the range check below, which would turn an unknown entity into an
    // error.
    if (response.status == 404) return std::nullopt;
    // The start of the body goes along because `key_refused` reads the error code from it.
    if (response.status >= 400 && response.status <= 599)
      throw HttpStatusError(url, response.status, response.body.substr(0, HttpStatusError::BODY_KEPT));
    return parse_answer(url, response.body);
  }
  // Reached only when the last attempt ended in a retryable status; a transport error on that
  // attempt throws above with its own message.
  throw NetworkError(url + ": zu viele Fehlversuche");
}

// Returns the stored value of the key, or fetches and stores it. A stored null is a hit too, so an
// entity known to be missing is not asked for again. The age of a row is not looked at.
Json Client::_cached(const std::string& cache_key, const std::function<Json()>& fetch) {
  {
    std::lock_guard<std::mutex> guard(cache_lock_);
    auto row = conn_.query_one("SELECT value FROM lookups WHERE key = ?", {cache_key});
    if (row) {
      const db::Value& v = (*row)[0];
      if (v.is_null()) return Json();
      try {
        return Json::parse(v.as_text());
      } catch (const Json::parse_error& e) {
        throw DecodeError("lookups " + cache_key + ": gespeicherter Wert ist kein JSON (" + e.what() + ")");
      }
    }
  }
  // Fetched without the lock: a failure here stores nothing.
  Json value = fetch();
  const double ts = tonwart::clock::now_seconds();
  {
    std::lock_guard<std::mutex> guard(cache_lock_);
    // Another thread may have stored the same key while the lock was free; the later value then
    // replaces the earlier.
    conn_.execute("INSERT OR REPLACE INTO lookups (key, value, ts) VALUES (?, ?, ?)",
                  {cache_key, value.dump(), ts});
    conn_.commit();
  }
  return value;
}

namespace {

// Whether an AcoustID error answer refuses the key itself (error code 4 on a bad request), rather
// than one file's fingerprint or a parameter.
bool key_refused(const HttpStatusError& e) {
  if (e.status() == 401 || e.status() == 403) return true;
  if (e.status() != 400) return false;
  // Text that does not parse gives a discarded value, which is no object, so it counts as not
  // refusing the key.
  const Json body = Json::parse(e.body(), nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return false;
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return false;
  const auto code = error->find("code");
  return code != error->end() && code->is_number_integer() && code->get<int>() == 4;
}

}  // namespace

// Gives the recording's id with its result's score, or no id and 0 when nothing fits. Without a
// key or fingerprint no request is made.
std::pair<std::optional<std::string>, double> Client::acoustid(const std::optional<std::string>& fp_str,
                                                               std::optional<double> duration) {
  const std::pair<std::optional<std::string>, double> none{std::nullopt, 0.0};
  if (!key_ || key_->empty() || !fp_str || fp_str->empty()) return none;
  // Nearest whole second, ties to even (the default rounding mode).
  double d = duration && std::isfinite(*duration) ? std::nearbyint(*duration) : 0.0;
  // For example, 2.5 becomes 2 and 3.5 becomes 4, while -0.3 would round to a negative zero and
  // print its sign.
  if (!(d > 0)) d = 0;  // no "-0"
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.0f", d);
  std::optional<Json> answer;
  try {
    answer = _request(ac_limit_, "POST", acoustid_url_,
                      {{"client", *key_},
                       {"meta", "recordings sources"},
                       {"format", "json"},
                       {"duration", seconds},
                       {"fingerprint", *fp_str}});
  } catch (const HttpStatusError& e) {
    // A refused key would fail for other files too, so callers get an exception of its own to tell
    // it from one file's error.
    if (key_refused(e)) throw AcoustidRejected(acoustid_url_, e.status());
    throw;
  } catch (const OversizedAnswer& e) {
    logger()->warn("{}; counted as no match", e.what());
    return none;
  }
  if (!answer || text_of(*answer, "status") != "ok") return none;

  // The pointers lead into `answer`, which must stay unchanged while they are used. The stable
  // sort keeps the service's order among equal scores.
  std::vector<const Json*> results;
  for (const auto& r : array_of(*answer, "results")) results.push_back(&r);
  std::stable_sort(results.begin(), results.end(), [](const Json* a, const Json* b) {
    return number_of(*a, "score") > number_of(*b, "score");
  });
  for (const Json* r : results) {
    double score = number_of(*r, "score");
    const Json& recordings = array_of(*r, "recordings");
    // The best result that has recordings decides: if 0.97 has none and 0.95 has some, 0.95 is
    // taken, provided it reaches the minimum.
    if (score < MIN_ACOUSTID_SCORE || recordings.empty()) continue;
    const Json* best = &recordings[0];
    // The recording with the most sources wins; a missing count is 0, and a tie keeps the earlier
    // one.
    for (const auto& rec : recordings)
      if (number_of(rec, "sources") > number_of(*best, "sources")) best = &rec;
    std::string id = text_of(*best, "id");
    if (!is_uuid(id)) {
      if (!id.empty()) logger()->warn("AcoustID names a recording id that is not one: {:.40}", id);
      // An unusable id ends the lookup; results with lower scores are not tried in its place.
      return none;
    }
    return {id, score};
  }
  return none;
}

std::optional<Json> Client::recording(const std::string& mbid) {
  if (!is_uuid(mbid)) return std::nullopt;
  Json value = _cached("mb:rec:" + mbid, [&] {
    auto answer = _request(mb_limit_, "GET", mb_url_ + "/recording/" + mbid,
                           {{"inc", "artists releases release-groups work-rels genres"}, {"fmt", "json"}});
    // An unknown recording is stored as null, which becomes no value below. An exception passes
    // through `_cached` and stores nothing.
    return answer ? *answer : Json();
  });
  if (value.is_null()) return std::nullopt;
  return value;
}

namespace {

Json genres_of(const std::optional<Json>& answer) {
  if (!answer) return Json::array();
  return array_of(*answer, "genres");
}

}  // namespace

Json Client::entity_genres(const std::string& kind, const std::string& id) {
  if (!is_uuid(id)) return Json::array();
  // Release groups are stored under the short "mb:rg:", other kinds under their own name, as in
  // "mb:artist:". Rows already stored are found by these prefixes.
  const std::string key = kind == "release-group" ? "mb:rg:" + id : "mb:" + kind + ":" + id;
  return _cached(key, [&] {
    try {
      return genres_of(
          _request(mb_limit_, "GET", mb_url_ + "/" + kind + "/" + id, {{"inc", "genres"}, {"fmt", "json"}}));
    } catch (const OversizedAnswer& e) {
      // Stored as without genres, like an unknown entity, so it is not fetched again.
      logger()->warn("{}; taken as without genres", e.what());
      return Json::array();
    }
  });
}

Json Client::release_group_genres(const std::string& rgid) {
  return entity_genres("release-group", rgid);
}

Json Client::artist_genres(const std::string& artist_id) {
  return entity_genres("artist", artist_id);
}

namespace {

// Inside a quoted phrase of the query a bare quote would end it and a backslash would escape what
// follows, so both get a backslash in front.
std::string escape_query(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

// The earliest first release among the entries (undated last; ties: the first).
const Json* earliest(const std::vector<const Json*>& entries) {
  const Json* pick = nullptr;
  std::string pick_date;
  for (const Json* e : entries) {
    std::string date = text_of(*e, "first-release-date");
    if (date.empty()) date = "9999";
    // Dates compare as text, year first: "1999" comes before "1999-05", and that before "2000".
    // The strict comparison keeps the first of equals.
    if (!pick || date < pick_date) {
      pick = e;
      pick_date = date;
    }
  }
  return pick;
}

// The best recording of a search answer (see Client::search).
SearchPick pick_recording(const Json& answer, bool live_wanted, std::optional<double> duration) {
  bool have_duration = duration && *duration != 0;
  std::vector<const Json*> timed, untimed;
  for (const auto& e : array_of(answer, "recordings")) {
    // An entry without a score reads as 0 and is dropped here.
    if (number_of(e, "score") < 90) continue;
    if (!live_wanted) {
      std::string dis = ascii_lower(text_of(e, "disambiguation"));
      if (dis.find("live") != std::string::npos ||
          (dis.find("dj") != std::string::npos && dis.find("mix") != std::string::npos))
        continue;
    }
    double length = number_of(e, "length");
    // Lengths are in milliseconds, the duration in seconds. For 212 s, a length of 215000 is 3 s
    // off and goes to `timed`; 220000 is 8 s off and is dropped altogether. Entries without a
    // length, or all when no duration is known, go to `untimed`.
    if (length == 0 || !have_duration) {
      untimed.push_back(&e);
    } else if (std::abs(length / 1000.0 - *duration) <= 5.0) {
      timed.push_back(&e);
    }
  }
  // A recording whose length fits goes before one without a length, even if that one was released
  // earlier.
  const Json* pick = earliest(timed.empty() ? untimed : timed);
  if (!pick) return {};
  std::string id = text_of(*pick, "id");
  if (!is_uuid(id)) {
    if (!id.empty()) logger()->warn("the search names a recording id that is not one: {:.40}", id);
    return {};
  }
  // The second value tells whether the length confirmed the pick.
  return {id, !timed.empty()};
}

}  // namespace

SearchPick Client::search(std::string_view artist, std::string_view title, std::optional<double> duration) {
  std::string query = "recording:\"" + escape_query(title) + "\" AND artist:\"" + escape_query(artist) + "\"";
  // Live recordings are admitted only when the title itself is marked as live.
  bool live_wanted = normalize::variant_markers(title).contains("live");
  try {
    auto answer = _request(mb_limit_, "GET", mb_url_ + "/recording/",
                           {{"query", query}, {"fmt", "json"}, {"limit", "50"}});
    return answer ? pick_recording(*answer, live_wanted, duration) : SearchPick{};
  } catch (const OversizedAnswer& e) {
    logger()->warn("{}; counted as no match", e.what());
    return {};
  }
}

}  // namespace tonwart::lookup
