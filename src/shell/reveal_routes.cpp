// Showing a file in the system's file manager: POST /api/reveal {"path": …}. Only the library's own
// places are shown, so that the page (or whoever holds the token) cannot have the desktop open any
// folder of the machine: a file the index holds, a file a standing move put into the duplicates
// folder, and the library folder itself. The answer says whether the place was shown; a place that
// is not shown is no failure (a file removed meanwhile is not either), so the page carries on.

#include <filesystem>

#include "library/scanner.h"
#include "library/settings.h"
#include "platform/platform.h"
#include "shell/server.h"

namespace tonwart::server {

namespace {

namespace fs = std::filesystem;

// Whether `path` is one of the library's own places, compared on the texts as they are stored.
bool own_place(db::Connection& conn, const std::string& path) {
  if (conn.query_one("SELECT 1 FROM files WHERE path = ?", {path})) return true;
  const auto root = settings::root(conn);
  if (!root || root->empty()) return false;
  if (path == *root) return true;
  // A move's record names where its file went; only a place inside the duplicates folder counts.
  const std::string dup_dir = (fs::path(*root) / scanner::DUP_DIR).string();
  return scanner::below_root(path, dup_dir) &&
         conn.query_one("SELECT 1 FROM moves WHERE undone = 0 AND dst = ?", {path}).has_value();
}

}  // namespace

void App::add_reveal_routes() {
  router_.add("POST", "/api/reveal", [](Context& c) {
    json body = object_body(c.req);
    auto it = body.find("path");
    bool shown = false;
    if (it != body.end() && it->is_string()) {
      const std::string path = it->get<std::string>();
      std::error_code ec;
      shown = !path.empty() && path.find('\0') == std::string::npos && own_place(c.db(), path) &&
              fs::exists(path, ec);
      if (shown) platform::reveal(path);
    }
    c.send(json{{"ok", shown}});
  });
}

}  // namespace tonwart::server
