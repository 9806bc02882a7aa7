// The HTTP frame shared by every endpoint: routing with 404/405, JSON answers, refusals as
// {"detail": …}, checking of request bodies and query parameters (422), the per-request database
// connection, and failures answered with 500 and logged with their trace.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/error.h"
#include "library/db.h"

namespace tonwart::server {

using json = nlohmann::ordered_json;

// A refusal: the status code and the body {"detail": detail}.
class HttpError : public tonwart::Error {
 public:
  HttpError(int status, json detail)
      : tonwart::Error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status(status),
        detail(std::move(detail)) {}
  int status;
  json detail;
};

// What a handler sees of its request.
class Context {
 public:
  Context(const httplib::Request& req, httplib::Response& res, std::filesystem::path db_path,
          std::vector<std::string> params)
      : req(req), res(res), params(std::move(params)), db_path_(std::move(db_path)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  const httplib::Request& req;
  httplib::Response& res;
  std::vector<std::string> params;  // the route's captured groups, in order

  // This request's own connection, opened on first use; what is not committed is discarded when
  // the handler returns: a handler keeps only what it, or what it calls, committed. The connection
  // is closed then too, or after the answer is out where a CloseAfterAnswer is in scope.
  db::Connection& db();

  // Answers with JSON (status 200 unless given).
  void send(const json& body, int status = 200);

 private:
  std::filesystem::path db_path_;
  std::optional<db::Connection> db_;
};

// While one lives on a thread, the connections of the requests served there are closed when it
// ends rather than when each handler returns: closing the last connection folds the write-ahead
// log into the database and syncs it, a few milliseconds the answer need not wait for. Their
// transactions end when the handler returns all the same.
class CloseAfterAnswer {
 public:
  CloseAfterAnswer();
  CloseAfterAnswer(const CloseAfterAnswer&) = delete;
  CloseAfterAnswer& operator=(const CloseAfterAnswer&) = delete;
  ~CloseAfterAnswer();  // closes them

 private:
  friend class Context;
  std::vector<db::Connection> held_;
  CloseAfterAnswer* outer_;
};

using Handler = std::function<void(Context&)>;

// The expected shape of one member of a JSON body.
struct Field {
  enum class Type { Text, Integer, IntegerList, Boolean, Any };
  std::string name;
  Type type;
  bool required = false;  // a required member must be present (and not null)
};

// The body parsed as a JSON object; 422 when it is not JSON, not an object, or holds a value below
// 99 levels of nesting (no request needs that; far deeper values would overflow the stack when
// copied or printed).
json object_body(const httplib::Request& req);
// The body checked against `fields`: 422 listing every problem. Members not named are kept as they are;
// a missing optional member becomes null.
json checked_body(const httplib::Request& req, const std::vector<Field>& fields);
// A whole-number query parameter: `fallback` when absent, 422 when it is not a whole number.
long long query_int(const httplib::Request& req, const std::string& name, long long fallback);
// A text query parameter, or nothing when absent.
std::optional<std::string> query_text(const httplib::Request& req, const std::string& name);

// Routes requests to handlers. A path that no route serves answers 404; a served path asked with
// another method answers 405; both with a "detail".
class Router {
 public:
  explicit Router(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
  // `pattern` is a regular expression matched against the whole (decoded) path.
  void add(const std::string& method, const std::string& pattern, Handler handler);
  // Installs the router on the server: every method goes through dispatch().
  void install(httplib::Server& server);
  void dispatch(const httplib::Request& req, httplib::Response& res) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  std::filesystem::path db_path_;
  std::vector<Route> routes_;
};

// Writes {"detail": detail} with the status.
void refuse(httplib::Response& res, int status, const json& detail);

}  // namespace tonwart::server
