#include "shell/server.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "platform/platform.h"

namespace tonwart::server {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw tonwart::Error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content_type(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"}};
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// The file below `root` that `relative` names, or nothing when it is not a regular file inside it.
// Whatever the path holds (.., absolute parts, NUL, links pointing out), nothing outside is served.
std::optional<fs::path> file_inside(const fs::path& root, const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path full = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) return std::nullopt;
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

long long count(db::Connection& conn, const char* sql) { return conn.scalar(sql).as_int(); }

}  // namespace

bool host_allowed(const std::string& host_header) {
  std::string host = host_header.substr(0, host_header.find(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "testserver";
}

bool token_matches(const std::string& presented, const std::string& token) {
  // The length of the token is no secret; its content is compared without an early exit.
  return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

json status_json(db::Connection& conn, const jobs::JobState& job) {
  json out = json::object();
  out["job"] = job.to_json();
  auto root = db::get_setting(conn, "root");
  out["root"] = root ? json(*root) : json(nullptr);

  // One read snapshot for all counts.
  conn.execute_script("BEGIN");
  auto files = conn.query_one("SELECT files, errors, fingerprinted, looked_up, matched FROM file_counts");
  json stats = json::object();
  for (const char* name : {"files", "errors", "fingerprinted", "looked_up", "matched"})
    stats[name] = files ? (*files)[name].as_int() : 0;
  out["stats"] = stats;
  out["dup_files"] = count(conn, "SELECT count(*) FROM dup_members WHERE role = 'dup'");
  out["dup_groups"] = count(conn, "SELECT count(*) FROM dup_groups WHERE kind != 'similar'");
  json proposals = json::object();
  for (const auto& row : conn.query(
           "SELECT confidence, n FROM proposal_counts WHERE status = 'pending' AND n > 0 ORDER BY confidence")) {
    proposals[row[0].as_text()] = row[1].as_int();
  }
  out["proposals"] = proposals;
  out["moved"] = count(conn, "SELECT count(*) FROM moves WHERE undone = 0");
  out["applied"] = count(conn, "SELECT coalesce(sum(n), 0) FROM proposal_counts WHERE status = 'applied'");
  conn.rollback();
  return out;
}

App::App(fs::path db_path_, std::string token, std::shared_ptr<jobs::Runner> runner_, fs::path resources)
    : runner(std::move(runner_)),
      db_path(std::move(db_path_)),
      web_dir(resources / "tonwart" / "web"),
      i18n_dir(resources / "tonwart" / "i18n"),
      token_(std::move(token)),
      router_(db_path) {
  if (!fs::is_directory(web_dir)) throw tonwart::Error("web folder missing: " + web_dir.string());

  http.new_task_queue = [] { return new httplib::ThreadPool(8); };
  http.set_payload_max_length(MAX_BODY);
  // Small JSON answers must not wait for the peer's delayed acknowledgement.
  http.set_tcp_nodelay(true);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return guard(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  // Failures the server answers by itself (413, 414, 400) also carry a "detail".
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) refuse(res, res.status, reason(res.status));
  });

  router_.add("GET", "/", [this](Context& c) {
    c.res.set_content(read_file(web_dir / "index.html"), "text/html; charset=utf-8");
    c.res.set_header("Cache-Control", "no-store");
  });
  router_.add("GET", R"(/static/([\s\S]*))", [this](Context& c) {
    auto file = file_inside(web_dir, c.params[0]);
    if (!file) throw HttpError(404, "Not Found");
    c.res.set_content(read_file(*file), content_type(*file));
  });
  router_.add("GET", R"(/api/i18n/([^/]*))", [this](Context& c) {
    std::string lang = c.params[0] == "it" ? "it" : "de";
    c.send(json::parse(read_file(i18n_dir / (lang + ".json"))));
  });
  router_.add("GET", "/api/status", [this](Context& c) { c.send(status_json(c.db(), runner->status())); });
  router_.add("POST", "/api/pick-folder", [](Context& c) {
    auto path = platform::pick_folder();
    c.send(json{{"path", path ? json(*path) : json(nullptr)}});
  });
  router_.add("POST", "/api/reveal", [](Context& c) {
    json body = object_body(c.req);
    auto it = body.find("path");
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
      fs::path p(it->get<std::string>());
      std::error_code ec;
      if (p.native().find('\0') == std::string::npos && fs::exists(p, ec)) platform::reveal(p);
    }
    c.send(json{{"ok", true}});
  });
  router_.add("POST", "/api/quit", [this](Context& c) {
    runner->stop();
    // The answer goes out first; half a second later the process ends without any clean-up.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      log::flush();
      std::fflush(nullptr);
      ::_exit(0);
    }).detach();
    c.send(json{{"ok", true}});
  });
  router_.install(http);
}

bool App::guard(const httplib::Request& req, httplib::Response& res) const {
  if (!host_allowed(req.get_header_value("Host"))) {
    refuse(res, 403, "forbidden host");
    return false;
  }
  if (req.path.starts_with("/api/") && !token_matches(req.get_header_value("x-token"), token_)) {
    refuse(res, 403, "bad token");
    return false;
  }
  return true;
}

std::unique_ptr<App> create_app(const fs::path& db_path, const std::string& token,
                                std::shared_ptr<jobs::Runner> runner, std::optional<fs::path> resources) {
  if (!runner) runner = std::make_shared<jobs::Runner>(db_path);
  return std::make_unique<App>(db_path, token, std::move(runner),
                               resources ? *resources : platform::resource_base().path);
}

}  // namespace tonwart::server
