/*
 * Takes each request from the HTTP server to one handler and turns what comes back, or what is
 * thrown, into an answer. install() points the server at dispatch(), which tries the routes in the
 * order they were added and runs the first that fits both path and method with a fresh Context.
 * Handlers read input through the body and query functions, which throw HttpError for a 422;
 * dispatch() writes that as a refusal and logs other failures as a 500. Routes are read without a
 * lock, so add them before serving starts.
 */
#include "shell/http.h"

#include <sqlite3.h>

#include "common/json_limits.h"
#include "common/log.h"
#include "platform/platform.h"

namespace tonwart::server {

namespace {

json problem(const std::vector<std::string>& loc, const std::string& msg) {
  return json{{"loc", loc}, {"msg", msg}};
}

[[noreturn]] void unprocessable(json problems) {
  throw HttpError(422, std::move(problems));
}

// Parameters, case and trailing spaces don't count: "Application/JSON ; charset=utf-8" is compared
// as "application/json".
bool is_json_content_type(const httplib::Request& req) {
  if (!req.has_header("Content-Type")) return true;  // a body without a declared type is tried as JSON
  std::string ct = req.get_header_value("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  // The length test refuses a bare "+json", which has the suffix but no type before it.
  return ct == "application/json" || (ct.size() > 5 && ct.ends_with("+json"));
}

// Failures that say the library database itself cannot be read, as opposed to a busy or
// refused statement: the page then tells the user so, with the log's place.
bool database_unreadable(const db::DbError& e) {
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_IOERR_READ is 266,
  // and 266 & 0xFF gives 10, SQLITE_IOERR.
  switch (e.code() & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: return true;
    default: return false;
  }
}

void refuse_unreadable_database(httplib::Response& res) {
  res.status = 500;
  const json body{{"detail", "Internal Server Error"},
                  {"database", "unreadable"},
                  {"log", platform::log_path().string()}};
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Goes by how the number was written: 1.0 is parsed as a float and does not pass.
bool is_whole_number(const json& v) {
  return v.is_number_integer() || v.is_number_unsigned();
}

// Rethrows the stored failure only to learn its type. Whatever is not an unreadable database falls
// out of the handlers to the plain 500 at the end.
void refuse_failure(httplib::Response& res, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const db::DbError& e) {
    if (database_unreadable(e)) return refuse_unreadable_database(res);
  } catch (...) {
  }
  refuse(res, 500, "Internal Server Error");
}

// The CloseAfterAnswer in scope on this thread, if any.
thread_local CloseAfterAnswer* closing_after_answer = nullptr;

}  // namespace

// Scopes on one thread may nest: the inner one takes over until it ends, then the outer one is in
// force again. They must therefore end in reverse order on the thread that made them.
CloseAfterAnswer::CloseAfterAnswer() : outer_(closing_after_answer) {
  closing_after_answer = this;
}

CloseAfterAnswer::~CloseAfterAnswer() {
  closing_after_answer = outer_;
}

db::Connection& Context::db() {
  if (!db_) db_.emplace(db::connect(db_path_));
  return *db_;
}

// The rollback comes before the hand-over, so a held connection keeps no transaction or lock open
// while the answer goes out. Nothing may be thrown out of a destructor, hence the catch.
Context::~Context() {
  if (!db_ || closing_after_answer == nullptr) return;  // the connection closes with db_
  try {
    db_->rollback();
    closing_after_answer->held_.push_back(std::move(*db_));
  } catch (const std::exception& e) {
    // Still open here, db_ closes it, which discards the transaction too.
    log::get("server")->warn("request connection: {}", e.what());
  }
}

void Context::send(const json& body, int status) {
  res.status = status;
  // With `replace`, bytes that are not valid UTF-8, as a file name may hold, become U+FFFD; the
  // default would throw in the middle of answering.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Replaces the status and body a handler may already have set, but leaves its other headers in
// place.
void refuse(httplib::Response& res, int status, const json& detail) {
  res.status = status;
  res.set_content(json{{"detail", detail}}.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json");
}

json object_body(const httplib::Request& req) {
  if (!is_json_content_type(req)) unprocessable(json::array({problem({"body"}, "Inhalt ist kein JSON")}));
  // A body nested deeper than json_limits allows (well within the size limit) would overflow a
  // worker's stack when copied or printed: it is refused without being built.
  json_limits::Parsed body = json_limits::parse(req.body);
  if (body.value.is_discarded())
    unprocessable(json::array({problem({"body"}, "Inhalt ist kein gültiges JSON")}));
  if (body.too_deep) unprocessable(json::array({problem({"body"}, "Inhalt ist zu tief verschachtelt")}));
  if (!body.value.is_object())
    unprocessable(json::array({problem({"body"}, "ein JSON-Objekt wird erwartet")}));
  // A member of a local is not moved by a plain return; without std::move the whole tree would be
  // copied.
  return std::move(body.value);
}

// Collects the problems of all fields before throwing, so one answer names them all.
json checked_body(const httplib::Request& req, const std::vector<Field>& fields) {
  json body = object_body(req);
  json problems = json::array();
  for (const auto& f : fields) {
    auto it = body.find(f.name);
    if (it == body.end() || it->is_null()) {
      if (f.required) problems.push_back(problem({"body", f.name}, "Pflichtfeld fehlt"));
      // Lets handlers look up every named field without testing for it first. The insertion can
      // invalidate `it`, which is not used again before the next field.
      body[f.name] = nullptr;
      continue;
    }
    const json& v = *it;
    bool ok = true;
    switch (f.type) {
      case Field::Type::Text: ok = v.is_string(); break;
      case Field::Type::Integer: ok = is_whole_number(v); break;
      case Field::Type::Boolean: ok = v.is_boolean(); break;
      // An empty list passes; a single null or fractional element fails the whole field.
      case Field::Type::IntegerList:
        ok =
            v.is_array() && std::all_of(v.begin(), v.end(), [](const json& x) { return is_whole_number(x); });
        break;
      case Field::Type::Any: break;
    }
    if (!ok) problems.push_back(problem({"body", f.name}, "falscher Typ"));
  }
  if (!problems.empty()) unprocessable(std::move(problems));
  return body;
}

// An empty value or a lone sign is refused too. Negative numbers pass, so a caller with a lower
// bound has to check it. The limit of 18 digits keeps every accepted value inside long long, so
// std::stoll cannot overflow.
long long query_int(const httplib::Request& req, const std::string& name, long long fallback) {
  if (!req.has_param(name.c_str())) return fallback;
  std::string v = req.get_param_value(name.c_str());
  std::size_t start = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  bool digits =
      v.size() > start && v.size() - start <= 18 &&
      std::all_of(v.begin() + static_cast<long>(start), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) unprocessable(json::array({problem({"query", name}, "keine ganze Zahl")}));
  return std::stoll(v);
}

// A parameter that is present but empty gives "", not nothing.
std::optional<std::string> query_text(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name.c_str())) return std::nullopt;
  return req.get_param_value(name.c_str());
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  // The pattern is compiled here, so a malformed one throws while routes are added, not during a
  // request.
  routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

void Router::install(httplib::Server& server) {
  // The handler captures `this`: the router must stay in place for as long as the server may call
  // it.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // "[\s\S]*" rather than ".*": a decoded path may hold a line feed.
  const std::string any = R"([\s\S]*)";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);
}

void Router::dispatch(const httplib::Request& req, httplib::Response& res) const {
  // The library passes HEAD to the GET handlers, so it has to find the GET routes here.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool path_known = false;
  for (const auto& route : routes_) {
    std::smatch m;
    if (!std::regex_match(req.path, m, route.pattern)) continue;
    path_known = true;
    // Another route may serve the same path with this method, so the search goes on; if none does,
    // path_known makes it 405 instead of 404.
    if (route.method != method) continue;
    std::vector<std::string> params;
    // Group 0 is the whole path, so params[0] is the first captured group.
    for (std::size_t i = 1; i < m.size(); ++i) params.push_back(m[i].str());
    try {
      // Living inside the try, the Context is destroyed before a catch block runs: the transaction
      // is already rolled back when the refusal is written.
      Context ctx(req, res, db_path_, std::move(params));
      route.handler(ctx);
    } catch (const HttpError& e) {
      refuse(res, e.status, e.detail);
    } catch (...) {
      log::exception(log::get("server"), "failure in " + req.method + " " + req.path,
                     std::current_exception());
      refuse_failure(res, std::current_exception());
    }
    return;
  }
  if (path_known)
    refuse(res, 405, "Method Not Allowed");
  else
    refuse(res, 404, "Not Found");
}

}  // namespace tonwart::server
