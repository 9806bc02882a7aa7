#include "shell/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "duplicates/grouping.h"
#include "duplicates/moves.h"
#include "library/settings.h"
#include "platform/platform.h"
#include "proposals/proposals.h"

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
  static const std::pair<const char*, const char*> types[] = {{".html", "text/html; charset=utf-8"},
                                                              {".js", "text/javascript; charset=utf-8"},
                                                              {".mjs", "text/javascript; charset=utf-8"},
                                                              {".css", "text/css; charset=utf-8"},
                                                              {".json", "application/json"},
                                                              {".svg", "image/svg+xml"},
                                                              {".png", "image/png"},
                                                              {".ico", "image/x-icon"},
                                                              {".woff2", "font/woff2"},
                                                              {".txt", "text/plain; charset=utf-8"}};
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

}  // namespace

std::string scan_path(const std::string& root) {
  std::string path = root;
  if (path == "~" || path.starts_with("~/")) path = platform::home_dir().string() + path.substr(1);
  const bool absolute = path.starts_with("/");
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view part(path.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (out.empty()) return absolute ? "/" : (path.empty() ? "" : ".");
  return out;
}

bool host_allowed(const std::string& host_header, int port) {
  const std::string own = ":" + std::to_string(port);
  if (host_header == "127.0.0.1" + own || host_header == "localhost" + own) return true;
  // A client leaves out the default port (our own probes' library does too).
  return port == 80 && (host_header == "127.0.0.1" || host_header == "localhost");
}

bool token_matches(const std::string& presented, const std::string& token) {
  // The length of the token is no secret; its content is compared without an early exit.
  return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

json status_json(db::Connection& conn, const jobs::JobState& job) {
  json out = json::object();
  out["job"] = job.to_json();
  auto root = settings::root(conn);
  out["root"] = root ? json(*root) : json(nullptr);

  // One read snapshot for all counts.
  conn.execute_script("BEGIN");
  // While a phase runs, the counts it took with its progress include what it has not committed yet.
  const db::FileCounts files = job.running && job.counts ? *job.counts : db::file_counts(conn);
  out["stats"] = {{"files", files.files},
                  {"errors", files.errors},
                  {"fingerprinted", files.fingerprinted},
                  {"looked_up", files.looked_up},
                  {"matched", files.matched}};
  const auto groups = duplicates::group_counts(conn);
  out["dup_files"] = groups.dup_files;
  out["dup_groups"] = groups.dup_groups;
  out["proposals"] = json(proposals::counts(conn));
  out["moved"] = duplicates::standing_moves(conn);
  out["applied"] = proposals::applied_count(conn);
  // How the last run ended, kept across launches: the page shows it while this process has run none.
  auto last = settings::last_run(conn);
  out["last_run"] = last ? json(*last) : json(nullptr);
  conn.rollback();
  // The steps of a run in their order, so that the page numbers them as the runner does.
  out["phases"] = jobs::PHASES;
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
  recover(db_path);
  configure_server();
  add_page_routes();
  add_settings_routes();
  add_run_routes();
  add_duplicates_routes();
  add_proposals_routes();
  add_history_routes();
  add_library_routes();
  add_media_routes();
  add_problems_routes();
  add_reveal_routes();
  add_choices_routes();
  router_.install(http);
}

void App::configure_server() {
  http.set_payload_max_length(MAX_BODY);
  http.answer_ranges_only_on(ranges_answered);
  // Small JSON answers must not wait for the peer's delayed acknowledgement.
  http.set_tcp_nodelay(true);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  // Failures the server answers by itself (413, 414, 400) also carry a "detail".
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) refuse(res, res.status, reason(res.status));
  });
  // The library's default also sets SO_REUSEPORT, which lets a second program bind the same port
  // and take a share of the connections; SO_REUSEADDR alone still allows a quick restart. No child
  // (a tool, or the browser it starts) inherits the socket and keeps the port after this process.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
}

// The page, its files and texts, and the window's own requests.
void App::add_page_routes() {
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
  // The chooser speaks the page's language; "unavailable" tells the page that none could be shown
  // (no desktop here), so it can say so instead of silently doing nothing.
  router_.add("POST", "/api/pick-folder", [](Context& c) {
    auto choice = platform::choose_folder(settings::ui_lang(c.db()));
    c.send(json{{"path", choice.path ? json(*choice.path) : json(nullptr)},
                {"unavailable", choice.unavailable}});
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
}

// Every action that changes files or the review tables is refused with 409 "busy" while a pipeline
// run is under way.
void App::refuse_while_running() const {
  if (runner->status().running) throw HttpError(409, "busy");
}

void App::add_settings_routes() {
  router_.add("GET", "/api/settings", [](Context& c) { c.send(settings::editable(c.db())); });
  router_.add("POST", "/api/settings", [this](Context& c) {
    json body = object_body(c.req);
    auto& conn = c.db();
    const bool rebuild = settings::store(conn, body);
    if (rebuild && !runner->status().running) {
      proposals::build(conn, settings::comment_lang(conn));
      conn.commit();
    }
    c.send(json{{"ok", true}});
  });
}

// Starting and stopping a pipeline run.
void App::add_run_routes() {
  router_.add("POST", "/api/scan", [this](Context& c) {
    json body =
        checked_body(c.req, {{"root", Field::Type::Text, true}, {"switch_library", Field::Type::Boolean}});
    std::string root = scan_path(body["root"].get<std::string>());
    std::error_code ec;
    // An empty root would name the working folder of the process, which the user never chose.
    if (root.empty() || root.find('\0') != std::string::npos || !fs::is_directory(root, ec))
      throw HttpError(400, "folder_missing");
    // The page asks before a run makes another folder the library: with "switch_library": false a
    // folder other than the library starts nothing, and the answer names both for the question.
    if (body["switch_library"] == false) {
      const auto library = settings::root(c.db());
      if (library && !library->empty() && *library != root) {
        c.send(json{{"ok", false}, {"library", {{"current", *library}, {"new", root}}}});
        return;
      }
    }
    if (!runner->start(root)) throw HttpError(409, "busy");
    c.send(json{{"ok", true}});
  });
  router_.add("POST", "/api/stop", [this](Context& c) {
    runner->stop();
    c.send(json{{"ok", true}});
  });
}

bool App::guard(const httplib::Request& req, httplib::Response& res) const {
  // One Host only: with two, which one a check and which one a proxy reads is open.
  if (req.get_header_value_count("Host") != 1 ||
      !host_allowed(req.get_header_value("Host"), req.local_port)) {
    refuse(res, 403, "forbidden host");
    return false;
  }
  // The query's token is never logged: failures name req.path, which holds no query.
  const bool token_ok =
      token_matches(req.get_header_value("x-token"), token_) ||
      (token_in_query_allowed(req.path) && token_matches(req.get_param_value("token"), token_));
  if (req.path.starts_with("/api/") && !token_ok) {
    refuse(res, 403, "bad token");
    return false;
  }
  // The body limit holds only for bodies that state their length: a chunked one would be read to
  // its end, however long. The page always sends the length.
  if (req.has_header("Transfer-Encoding")) {
    refuse(res, 411, "Length Required");
    return false;
  }
  return true;
}

void recover(const fs::path& db_path) {
  // A first start has nothing to recover; its database is created by the first request.
  if (!fs::exists(db_path)) return;
  try {
    auto conn = db::connect(db_path);
    proposals::recover(conn);
    duplicates::recover_moves(conn);
  } catch (const std::exception& e) {
    log::get("server")->error("Recovery after a crash failed: {}", e.what());
  }
}

std::unique_ptr<App> create_app(const fs::path& db_path, const std::string& token,
                                std::shared_ptr<jobs::Runner> runner, std::optional<fs::path> resources) {
  if (!runner) runner = std::make_shared<jobs::Runner>(db_path);
  return std::make_unique<App>(db_path, token, std::move(runner),
                               resources ? *resources : platform::resource_base().path);
}

}  // namespace tonwart::server
