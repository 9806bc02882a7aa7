#include "lookup/lookup.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "common/clock.h"
#include "common/json_limits.h"
#include "common/log.h"
#include "common/strings.h"
#include "lookup/lookup_internal.h"
#include "platform/http_transfer.h"
#include "text/normalize.h"

#ifndef TONWART_VERSION
#error "TONWART_VERSION must be defined by the build"
#endif

namespace tonwart::lookup {

const std::string USER_AGENT = "Tonwart/" TONWART_VERSION " ( " + std::string(CONTACT) + " )";

namespace {

constexpr int ATTEMPTS = 5;
constexpr double BACKOFF = 2.0;  // seconds, the unit of the pauses between attempts

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("lookup");
  return l;
}

std::string strip_query(const std::string& url) {
  return url.substr(0, url.find('?'));
}

// ---- safe reading of answers whose members may be missing, null or of another type

const Json& empty_array() {
  static const Json a = Json::array();
  return a;
}

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The member as an array; an empty one when it is missing or not an array.
const Json& array_of(const Json& obj, std::string_view name) {
  const Json* m = member(obj, name);
  return m && m->is_array() ? *m : empty_array();
}

// The member as text; empty when it is missing or not text.
std::string text_of(const Json& obj, std::string_view name) {
  const Json* m = member(obj, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The member as a number; 0 when it is missing or not a number.
double number_of(const Json& obj, std::string_view name) {
  const Json* m = member(obj, name);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

// The member as an object; an empty one when it is missing or not an object.
const Json& object_of(const Json& obj, std::string_view name) {
  static const Json empty = Json::object();
  const Json* m = member(obj, name);
  return m && m->is_object() ? *m : empty;
}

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

// ---- the steady clock

class SteadyClock : public Clock {
 public:
  double now() override { return tonwart::clock::monotonic_seconds(); }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  void sleep_unless_stopped(double seconds, const StopFlag* stop) override {
    if (!stop)
      sleep(seconds);
    else if (seconds > 0)
      stop->wait_for(seconds);
  }
};

// ---- libcurl, through the platform's transfer

class CurlTransport : public Transport {
 public:
  CurlTransport() : transfer_(platform::HttpTransfer::open()) {
    if (!transfer_) throw TransportError("libcurl konnte nicht gestartet werden");
  }

  HttpResponse send(const HttpRequest& request) override {
    std::lock_guard<std::mutex> guard(lock_);
    HttpResponse response;
    bool too_large = false;
    platform::HttpCall call;
    call.url = request.url;
    for (const auto& [name, value] : request.headers) call.headers.push_back(name + ": " + value);
    // Without this, curl waits for "100 Continue" before sending a fingerprint's few kilobytes.
    call.headers.emplace_back("Expect:");
    call.timeout = request.timeout;
    call.decode_compressed = true;
    // An answer that announces more than the limit is refused before its body; one that does not
    // (chunked, or compressed) is cut off here: past the limit the body takes nothing more.
    call.max_bytes = static_cast<long long>(MAX_ANSWER_BYTES);
    call.on_body = [&](std::string_view piece, long long) {
      if (response.body.size() + piece.size() > MAX_ANSWER_BYTES) {
        too_large = true;
        return false;
      }
      response.body.append(piece);
      return true;
    };
    // Called about once a second even while nothing arrives, so a stop ends a hanging exchange.
    if (request.stop)
      call.on_progress = [stop = request.stop](long long, long long) { return stop->is_set(); };
    if (request.method == "POST")
      call.post_body = &request.body;
    else
      call.max_redirects = 5;
    const platform::HttpOutcome outcome = transfer_->perform(call);
    if (outcome.end != platform::HttpOutcome::End::done) fail(request, outcome, too_large);
    response.status = static_cast<int>(outcome.status);
    return response;
  }

 private:
  [[noreturn]] static void fail(const HttpRequest& request, const platform::HttpOutcome& outcome,
                                bool too_large) {
    if (too_large || outcome.end == platform::HttpOutcome::End::too_large)
      throw OversizedAnswer(strip_query(request.url) + ": Antwort größer als " +
                            std::to_string(MAX_ANSWER_BYTES >> 20) + " MB");
    if (outcome.end == platform::HttpOutcome::End::stopped && request.stop && request.stop->is_set())
      throw Stopped(strip_query(request.url) + ": angehalten");
    throw TransportError(strip_query(request.url) + ": " + outcome.detail);
  }

  std::mutex lock_;
  std::unique_ptr<platform::HttpTransfer> transfer_;
};

std::string address_from_env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? std::string(v) : std::string(fallback);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool retryable(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The answer's JSON, built only within the bounds.
Json parse_answer(const std::string& url, const std::string& body) {
  if (body.size() > MAX_ANSWER_BYTES)
    throw OversizedAnswer(url + ": Antwort größer als " + std::to_string(MAX_ANSWER_BYTES >> 20) + " MB");
  json_limits::Parsed parsed = json_limits::parse(body);
  if (parsed.value.is_discarded()) throw DecodeError(url + ": Antwort ist kein JSON (" + parsed.error + ")");
  if (parsed.too_deep) throw OversizedAnswer(url + ": Antwort zu tief verschachtelt");
  return std::move(parsed.value);
}

}  // namespace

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

// ---- errors, clock, HTTP

HttpStatusError::HttpStatusError(const std::string& url, int status, std::string body)
    : tonwart::Error(url + ": HTTP-Fehler " + std::to_string(status)),
      status_(status),
      body_(std::move(body)) {
  if (body_.size() > BODY_KEPT) body_.resize(BODY_KEPT);
}

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::shared_ptr<Transport> curl_transport() {
  return std::make_shared<CurlTransport>();
}

std::string form_encode(const Fields& fields) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](std::string& out, const std::string& s) {
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

Http::Http(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : curl_transport()) {}

HttpResponse Http::request(std::string_view method, const std::string& url, const Fields& options) {
  HttpRequest r;
  r.method = std::string(method);
  r.timeout = timeout;
  r.stop = stop;
  r.headers.emplace_back("User-Agent", user_agent);
  if (r.method == "POST") {
    r.url = url;
    r.body = form_encode(options);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else {
    r.url = options.empty() ? url : url + "?" + form_encode(options);
  }
  return transport_->send(r);
}

// ---- limiter

Limiter::Limiter(double interval, std::shared_ptr<Clock> clock)
    : interval(interval), clock(clock ? std::move(clock) : steady_clock()) {}

void Limiter::wait(const StopFlag* stop) {
  // The lock is held through the sleep so that callers arriving meanwhile queue behind this one.
  std::lock_guard<std::mutex> guard(lock);
  if (last) {
    double delay = *last + interval - clock->now();
    if (delay > 0) clock->sleep_unless_stopped(delay, stop);
    // Cut short: no call goes, and the next one is spaced from the last that did.
    if (stop && stop->is_set()) return;
  }
  // Read after the sleep: the next call is spaced from when this one really went.
  last = clock->now();
}

// ---- client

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

void Client::watch(const StopFlag* stop) {
  stop_ = stop;
  http_.stop = stop;
}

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
    if (response.status == 404) return std::nullopt;
    if (response.status >= 400 && response.status <= 599)
      throw HttpStatusError(url, response.status, response.body.substr(0, HttpStatusError::BODY_KEPT));
    return parse_answer(url, response.body);
  }
  throw NetworkError(url + ": zu viele Fehlversuche");
}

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
  const Json body = Json::parse(e.body(), nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return false;
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return false;
  const auto code = error->find("code");
  return code != error->end() && code->is_number_integer() && code->get<int>() == 4;
}

}  // namespace

std::pair<std::optional<std::string>, double> Client::acoustid(const std::optional<std::string>& fp_str,
                                                               std::optional<double> duration) {
  const std::pair<std::optional<std::string>, double> none{std::nullopt, 0.0};
  if (!key_ || key_->empty() || !fp_str || fp_str->empty()) return none;
  // Nearest whole second, ties to even (the default rounding mode).
  double d = duration && std::isfinite(*duration) ? std::nearbyint(*duration) : 0.0;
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
    if (key_refused(e)) throw AcoustidRejected(acoustid_url_, e.status());
    throw;
  } catch (const OversizedAnswer& e) {
    logger()->warn("{}; counted as no match", e.what());
    return none;
  }
  if (!answer || text_of(*answer, "status") != "ok") return none;

  std::vector<const Json*> results;
  for (const auto& r : array_of(*answer, "results")) results.push_back(&r);
  std::stable_sort(results.begin(), results.end(), [](const Json* a, const Json* b) {
    return number_of(*a, "score") > number_of(*b, "score");
  });
  for (const Json* r : results) {
    double score = number_of(*r, "score");
    const Json& recordings = array_of(*r, "recordings");
    if (score < MIN_ACOUSTID_SCORE || recordings.empty()) continue;
    const Json* best = &recordings[0];
    for (const auto& rec : recordings)
      if (number_of(rec, "sources") > number_of(*best, "sources")) best = &rec;
    std::string id = text_of(*best, "id");
    if (!is_uuid(id)) {
      if (!id.empty()) logger()->warn("AcoustID names a recording id that is not one: {:.40}", id);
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
    if (number_of(e, "score") < 90) continue;
    if (!live_wanted) {
      std::string dis = ascii_lower(text_of(e, "disambiguation"));
      if (dis.find("live") != std::string::npos ||
          (dis.find("dj") != std::string::npos && dis.find("mix") != std::string::npos))
        continue;
    }
    double length = number_of(e, "length");
    if (length == 0 || !have_duration) {
      untimed.push_back(&e);
    } else if (std::abs(length / 1000.0 - *duration) <= 5.0) {
      timed.push_back(&e);
    }
  }
  const Json* pick = earliest(timed.empty() ? untimed : timed);
  if (!pick) return {};
  std::string id = text_of(*pick, "id");
  if (!is_uuid(id)) {
    if (!id.empty()) logger()->warn("the search names a recording id that is not one: {:.40}", id);
    return {};
  }
  return {id, !timed.empty()};
}

}  // namespace

SearchPick Client::search(std::string_view artist, std::string_view title, std::optional<double> duration) {
  std::string query = "recording:\"" + escape_query(title) + "\" AND artist:\"" + escape_query(artist) + "\"";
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

// ---- match evaluation

std::string pretty_genre(std::string_view name) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  std::string lowered;
  icu::UnicodeString(u).toLower().toUTF8String(lowered);
  std::string out;
  if (std::find(UPPER.begin(), UPPER.end(), lowered) != UPPER.end()) {
    icu::UnicodeString(u).toUpper().toUTF8String(out);
    return out;
  }
  // Every character at the start of the name or after a hyphen or a blank begins a word.
  icu::UnicodeString result;
  bool word_start = true;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    int32_t next = u.moveIndex32(i, 1);
    icu::UnicodeString ch(u, i, next - i);
    if (word_start && c != '-' && c != ' ') ch.toUpper();
    result += ch;
    word_start = c == '-' || c == ' ';
    i = next;
  }
  result.toUTF8String(out);
  return out;
}

std::pair<std::optional<std::string>, std::int64_t> pick_genre(const std::vector<Json>& sources) {
  std::vector<std::pair<std::string, std::int64_t>> tally;  // in order of first appearance
  for (const Json& source : sources) {
    if (!source.is_array()) continue;
    for (const Json& entry : source) {
      std::string name = text_of(entry, "name");
      if (name.empty()) continue;
      const Json* count = member(entry, "count");
      // Bounded before the conversion, so that no answer's number overflows the tally.
      const double counted = count && count->is_number() ? std::clamp(count->get<double>(), -1e12, 1e12) : 0;
      std::int64_t votes = static_cast<std::int64_t>(counted);
      if (votes == 0) votes = 1;
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == name; });
      if (it == tally.end())
        tally.emplace_back(name, votes);
      else
        it->second += votes;
    }
    bool decided = std::any_of(tally.begin(), tally.end(), [](const auto& t) { return t.second >= 2; });
    if (decided) break;
  }
  if (tally.empty()) return {std::nullopt, 0};
  // Length in characters: "forró" is as short as "metal".
  const auto* best = &tally[0];
  for (const auto& t : tally) {
    if (t.second > best->second ||
        (t.second == best->second && strings::utf8_length(t.first) < strings::utf8_length(best->first)))
      best = &t;
  }
  return {pretty_genre(best->first), best->second};
}

bool _is_compilation(const Json& release) {
  for (const auto& t : array_of(object_of(release, "release-group"), "secondary-types"))
    if (t.is_string() && t.get<std::string>() == "Compilation") return true;
  return false;
}

std::optional<std::string> extract_year(const Json& rec) {
  std::string first = text_of(rec, "first-release-date");
  if (!first.empty()) return std::string(strings::utf8_prefix_chars(first, 4));
  std::optional<std::string> smallest;
  for (const auto& release : array_of(rec, "releases")) {
    std::string date = text_of(release, "date");
    if (!date.empty() && (!smallest || date < *smallest)) smallest = date;
  }
  if (!smallest) return std::nullopt;
  return std::string(strings::utf8_prefix_chars(*smallest, 4));
}

std::optional<std::string> extract_lang(const Json& rec) {
  for (const auto& relation : array_of(rec, "relations")) {
    const Json& work = object_of(relation, "work");
    std::vector<std::string> languages;
    const Json& many = array_of(work, "languages");
    if (!many.empty()) {
      for (const auto& l : many) languages.push_back(l.is_string() ? l.get<std::string>() : std::string());
    } else if (std::string one = text_of(work, "language"); !one.empty()) {
      languages.push_back(one);
    }
    if (languages.size() == 1 && !languages[0].empty() && languages[0] != "mul") return languages[0];
  }
  std::vector<std::pair<std::string, int>> votes;  // in order of the first vote
  for (const auto& release : array_of(rec, "releases")) {
    if (_is_compilation(release)) continue;
    std::string lang = text_of(object_of(release, "text-representation"), "language");
    if (lang.empty() || lang == "mul") continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == lang; });
    if (it == votes.end())
      votes.emplace_back(lang, 1);
    else
      ++it->second;
  }
  if (votes.empty()) return std::nullopt;
  const auto* best = &votes[0];
  for (const auto& v : votes)
    if (v.second > best->second) best = &v;
  return best->first;
}

std::optional<std::string> _album_release_group(const Json& rec) {
  struct Candidate {
    std::string id;
    bool album;
    std::string date;
  };
  std::vector<Candidate> groups;
  for (const auto& release : array_of(rec, "releases")) {
    if (_is_compilation(release)) continue;
    const Json& rg = object_of(release, "release-group");
    std::string id = text_of(rg, "id");
    if (id.empty()) continue;
    std::string date = text_of(rg, "first-release-date");
    groups.push_back({id, text_of(rg, "primary-type") == "Album", date.empty() ? "9999" : date});
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Candidate& a, const Candidate& b) {
    if (a.album != b.album) return a.album;
    return a.date < b.date;
  });
  if (groups.empty()) return std::nullopt;
  return groups[0].id;
}

// ---- one file and the phase

namespace {

// Without surrounding white space (strings::trim_unicode), with any invalid UTF-8 (a file name may
// hold some) as U+FFFD.
std::string trim(const std::string& s) {
  const std::string_view kept = strings::trim_unicode(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())))
      .toUTF8String(out);
  return out;
}

}  // namespace

LookupResult lookup_file(Client& client, const db::Row& row) {
  const std::optional<double> duration = row["duration"].opt_real();
  auto [mbid, score] = client.acoustid(row["fp_str"].opt_text(), duration);
  if (!mbid) {
    std::string artist = row["artist"].opt_text().value_or("");
    std::string title = row["title"].opt_text().value_or("");
    if (artist.empty() || title.empty()) {
      std::string path = row["path"].opt_text().value_or("");
      auto [a, t] = normalize::_from_filename(std::filesystem::path(path).filename().string());
      artist = trim(a);
      title = trim(t);
    }
    if (!artist.empty() && !title.empty()) {
      SearchPick pick = client.search(artist, title, duration);
      mbid = pick.id;
      score = !pick.id ? 0.0 : pick.exact ? 0.6 : 0.3;
    }
  }
  LookupResult result;
  result.mbid = mbid;
  result.ac_score = score;
  if (!mbid) return result;

  Json rec;
  try {
    rec = client.recording(*mbid).value_or(Json::object());
  } catch (const OversizedAnswer& e) {
    logger()->warn("{}; {} counted as no match", e.what(), row["path"].opt_text().value_or(""));
    return LookupResult{};
  }
  std::vector<Json> sources{array_of(rec, "genres")};
  auto genre = pick_genre(sources);
  if (genre.second < 2) {
    if (auto rg = _album_release_group(rec)) sources.push_back(client.release_group_genres(*rg));
    const Json& credit = array_of(rec, "artist-credit");
    if (!credit.empty()) {
      std::string artist_id = text_of(object_of(credit[0], "artist"), "id");
      // A credit without an artist id has nothing to ask for.
      if (!artist_id.empty()) sources.push_back(client.artist_genres(artist_id));
    }
    genre = pick_genre(sources);
  }
  result.lk_year = extract_year(rec);
  result.lk_genre = genre.first;
  result.lk_genre_votes = genre.second;
  result.lk_lang = extract_lang(rec);
  return result;
}

void run(db::Connection& conn, Client& client, const Progress& progress, const StopFlag* stop,
         std::size_t page_rows) {
  const auto total = static_cast<long long>(
      conn.scalar("SELECT count(*) FROM files WHERE error IS NULL AND lookup_done = 0").as_int());
  logger()->info("lookup of {} files", total);
  int failures = 0;
  long long position = 0;
  client.watch(stop);
  // The files counted above, a page at a time after the last one taken; a file skipped for a
  // network failure keeps lookup_done 0 and is not taken again.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  auto next_page = [&] {
    return conn.query(
        "SELECT id, path, duration, artist, title, fp_str FROM files WHERE error IS NULL AND lookup_done = 0 "
        "AND id > ? ORDER BY id LIMIT ?",
        {after, static_cast<std::int64_t>(std::max<std::size_t>(page_rows, 1))});
  };
  for (auto rows = next_page(); !rows.empty() && position < total; rows = next_page())
    for (const auto& row : rows) {
      after = row["id"].as_int();
      if (position == total) break;
      ++position;
      if (stop && stop->is_set()) return;
      LookupResult r;
      try {
        r = lookup_file(client, row);
      } catch (const Stopped&) {
        logger()->info("lookup stopped during {}", row["path"].as_text());
        return;
      } catch (const NetworkError& e) {
        ++failures;
        logger()->warn("lookup of {} failed ({} in a row): {}", row["path"].as_text(), failures, e.what());
        if (failures >= 5) throw;
        continue;
      }
      failures = 0;
      conn.execute(
          "UPDATE files SET mbid = ?, ac_score = ?, lk_year = ?, lk_genre = ?, lk_genre_votes = ?, lk_lang = "
          "?, "
          "lookup_done = 1 WHERE id = ?",
          {r.mbid, r.ac_score, r.lk_year, r.lk_genre, r.lk_genre_votes, r.lk_lang, row["id"]});
      conn.commit();
      if (progress) progress(position, total);
    }
}

}  // namespace tonwart::lookup
