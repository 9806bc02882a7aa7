// Fuzzes the checking of client input in the HTTP frame: object_body, checked_body with every field
// type, query_int, query_text, and Router::dispatch over the program's routes with handlers that do
// the same input checking as the real ones (without a database).
//
// Input layout (all parts may hold any byte):
//   byte 0        bits 0-2: Content-Type header (see CONTENT_TYPES), bits 3-5: method (see METHODS)
//   line 1        the decoded request path
//   lines 2…      query parameters, "name=value" (no "=": the value is empty), until an empty line
//   the rest      the request body
// A refusal must be an HttpError with status 422 (404/405 from the router); any other exception, a
// 500 answer or a broken contract aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/http.h"

namespace {

using tonwart::server::Context;
using tonwart::server::Field;
using tonwart::server::HttpError;
using tonwart::server::json;
using tonwart::server::Router;
using Type = Field::Type;

constexpr const char* CONTENT_TYPES[] = {nullptr,
                                         "application/json",
                                         "application/json; charset=utf-8",
                                         "text/plain",
                                         "application/problem+json",
                                         "APPLICATION/JSON  ;x",
                                         "+json",
                                         ""};
constexpr const char* METHODS[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS", "get"};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A 422 refusal lists its problems as [{"loc": [...], "msg": "..."}].
void check_refusal(const HttpError& e) {
  expect(e.status == 422, "refusal status is 422");
  expect(e.detail.is_array() && !e.detail.empty(), "422 detail is a non-empty array");
  for (const auto& p : e.detail)
    expect(p.is_object() && p.contains("loc") && p.contains("msg"), "problem shape");
}

const std::vector<Field> EVERY_TYPE = {{"text", Type::Text, true},
                                       {"n", Type::Integer},
                                       {"ids", Type::IntegerList},
                                       {"flag", Type::Boolean},
                                       {"any", Type::Any}};
const std::vector<Field> IDS_IN = {{"ids", Type::IntegerList}, {"confidence", Type::Text}};
const std::vector<Field> SCAN_IN = {{"root", Type::Text, true}};

// What checked_body promises, and the conversions the handlers then make without further checks.
void check_checked(const json& body, const std::vector<Field>& fields) {
  expect(body.is_object(), "checked body is an object");
  for (const auto& f : fields) {
    auto it = body.find(f.name);
    expect(it != body.end(), "every named field is present");
    if (it->is_null()) {
      expect(!f.required, "a required field is not null");
      continue;
    }
    switch (f.type) {
      case Type::Text: (void)it->get<std::string>(); break;
      case Type::Integer: (void)it->get<long long>(); break;
      case Type::IntegerList: (void)it->get<std::vector<std::int64_t>>(); break;
      case Type::Boolean: (void)it->get<bool>(); break;
      case Type::Any: break;
    }
  }
  // The answer path dumps with replacement of invalid UTF-8; it must not throw either.
  (void)body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void check_bodies(const httplib::Request& req) {
  try {
    json body = tonwart::server::object_body(req);
    expect(body.is_object(), "object_body gives an object");
  } catch (const HttpError& e) {
    check_refusal(e);
  }
  for (const auto* fields : {&EVERY_TYPE, &IDS_IN, &SCAN_IN}) {
    try {
      check_checked(tonwart::server::checked_body(req, *fields), *fields);
    } catch (const HttpError& e) {
      check_refusal(e);
    }
  }
}

bool whole_number_text(const std::string& v) {
  std::size_t start = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  if (v.size() <= start || v.size() - start > 18) return false;
  for (std::size_t i = start; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

void check_queries(const httplib::Request& req) {
  // The names the handlers ask for (never text from the request).
  for (const std::string name : {"offset", "limit", "kind", "confidence", "field", "search", "missing"}) {
    auto text = tonwart::server::query_text(req, name);
    expect(text.has_value() == req.has_param(name.c_str()), "query_text finds what is there");
    try {
      long long n = tonwart::server::query_int(req, name, -7);
      if (!text) expect(n == -7, "absent parameter gives the fallback");
      if (text) expect(whole_number_text(*text), "only whole numbers are accepted");
    } catch (const HttpError& e) {
      check_refusal(e);
      expect(text && !whole_number_text(*text), "only non-numbers are refused");
    }
  }
}

// The program's routes, with handlers that check their input as the real ones do.
Router make_router() {
  Router r("/nonexistent/fuzz.db");
  auto nothing = [](Context& c) { c.send(json{{"ok", true}}); };
  r.add("GET", "/", nothing);
  r.add("GET", R"(/static/([\s\S]*))", [](Context& c) { c.send(json{{"file", c.params.at(0)}}); });
  r.add("GET", R"(/api/i18n/([^/]*))", [](Context& c) {
    c.send(json{{"lang", c.params.at(0) == "it" ? "it" : "de"}});
  });
  r.add("GET", "/api/status", nothing);
  r.add("POST", "/api/pick-folder", nothing);
  r.add("POST", "/api/reveal", [](Context& c) {
    json body = tonwart::server::object_body(c.req);
    auto it = body.find("path");
    if (it != body.end() && it->is_string()) (void)it->get<std::string>();
    c.send(json{{"ok", true}});
  });
  r.add("POST", "/api/quit", nothing);
  r.add("GET", "/api/settings", nothing);
  r.add("POST", "/api/settings", [](Context& c) {
    json body = tonwart::server::object_body(c.req);
    std::string all;
    for (const auto& [name, value] : body.items())
      all += value.is_string() ? value.get<std::string>() : value.dump();
    c.send(json{{"ok", true}});
  });
  r.add("POST", "/api/scan", [](Context& c) {
    json body = tonwart::server::checked_body(c.req, SCAN_IN);
    if (body["root"].get<std::string>().empty()) throw HttpError(400, "folder_missing");
    c.send(json{{"ok", true}});
  });
  r.add("POST", "/api/stop", nothing);
  auto paged = [](Context& c) {
    (void)tonwart::server::query_text(c.req, "kind");
    (void)tonwart::server::query_text(c.req, "search");
    c.send(json{{"offset", tonwart::server::query_int(c.req, "offset", 0)},
                {"limit", tonwart::server::query_int(c.req, "limit", 100)}});
  };
  r.add("GET", "/api/duplicates", paged);
  r.add("GET", "/api/proposals", paged);
  auto with_ids = [](Context& c) {
    json body = tonwart::server::checked_body(c.req, IDS_IN);
    if (!body["ids"].is_null()) (void)body["ids"].get<std::vector<std::int64_t>>();
    if (!body["confidence"].is_null()) (void)body["confidence"].get<std::string>();
    c.send(json{{"ok", true}});
  };
  r.add("POST", "/api/duplicates/move", with_ids);
  r.add("POST", "/api/duplicates/undo", nothing);
  r.add("POST", "/api/proposals/apply", with_ids);
  r.add("POST", "/api/proposals/undo", nothing);
  return r;
}

void check_dispatch(const Router& router, const httplib::Request& req) {
  httplib::Response res;
  router.dispatch(req, res);
  const int s = res.status;
  expect(s == 200 || s == 400 || s == 404 || s == 405 || s == 422, "answer status is a success or a refusal");
  json answer = json::parse(res.body, nullptr, /*allow_exceptions=*/false);
  expect(answer.is_object(), "answer is a JSON object");
  if (s != 200) expect(answer.contains("detail"), "a refusal carries a detail");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Router router = make_router();
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  httplib::Request req;
  if (const char* ct = CONTENT_TYPES[control & 7]) req.headers.emplace("Content-Type", ct);
  req.method = METHODS[(control >> 3) & 7];

  auto next_line = [&rest]() {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return line;
  };
  // The server refuses request lines over 8192 bytes, so a longer path never reaches the router.
  std::string_view path = next_line();
  req.path = std::string(path.substr(0, 8192));
  while (!rest.empty()) {
    std::string_view line = next_line();
    if (line.empty()) break;
    auto eq = line.find('=');
    req.params.emplace(std::string(line.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
  }
  req.body = std::string(rest);

  check_bodies(req);
  check_queries(req);
  check_dispatch(router, req);
  return 0;
}
