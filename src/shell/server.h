// The local HTTP application: the guard every request passes, the page's files and translations,
// and the endpoints that concern the application as a whole (status, folder chooser, quit).
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "shell/connections.h"
#include "shell/http.h"

namespace tonwart::server {

class App {
 public:
  App(std::filesystem::path db_path, std::string token, std::shared_ptr<jobs::Runner> runner,
      std::filesystem::path resources);

  GuardedServer http;                    // bind and listen on this
  std::shared_ptr<jobs::Runner> runner;  // reachable from outside: start-up stops it when the window closes
  const std::filesystem::path db_path;
  const std::filesystem::path web_dir;   // <resources>/tonwart/web
  const std::filesystem::path i18n_dir;  // <resources>/tonwart/i18n

 private:
  void configure_server();
  void add_page_routes();
  void add_settings_routes();
  void add_run_routes();
  void add_duplicates_routes();
  void add_proposals_routes();
  void add_history_routes();
  void add_library_routes();
  void add_media_routes();     // media_routes.cpp
  void add_problems_routes();  // problems_routes.cpp
  void add_reveal_routes();    // reveal_routes.cpp
  void add_choices_routes();   // choices_routes.cpp
  void refuse_while_running() const;
  bool guard(const httplib::Request& req, httplib::Response& res) const;
  std::string token_;
  Router router_;
};

// Settles what a killed process left half done in an existing database at `db_path` (tag writes and
// file moves between the file and the commit; proposals::recover, duplicates::recover_moves), so that
// every file lies where, and holds what, the database says. A failure is logged, never thrown.
void recover(const std::filesystem::path& db_path);

// Builds the application for the database at `db_path` and the session `token`, after recover().
// Without a runner one is made for `db_path`. The page's files are looked for below `resources`
// (default: the resource base of this installation). Throws when the web folder does not exist.
std::unique_ptr<App> create_app(const std::filesystem::path& db_path, const std::string& token,
                                std::shared_ptr<jobs::Runner> runner = nullptr,
                                std::optional<std::filesystem::path> resources = std::nullopt);

// True when the Host header names the loopback and `port`, the port this process listens on, as
// the page's address does: exactly "127.0.0.1:<port>" or "localhost:<port>" (on port 80 also the
// names alone, as clients leave out the default port). Any other name is refused, so that a page of
// another site that has its own name resolve to 127.0.0.1 cannot reach the program.
bool host_allowed(const std::string& host_header, int port);
// Compares the presented token with the session token in constant time.
bool token_matches(const std::string& presented, const std::string& token);

// Whether `path` is a file's audio stream (/api/files/<id>/audio), the one path on which the token may
// also come as the query parameter "token": an audio element cannot send a header.
bool token_in_query_allowed(const std::string& path);
// Whether byte ranges are answered on `path`: only on a file's audio stream, where a player seeks.
bool ranges_answered(const std::string& path);

// The status answer: job state, root, library counts.
json status_json(db::Connection& conn, const jobs::JobState& job);

// The library folder of a scan request as a path: a leading "~" becomes the home folder; repeated
// separators, a trailing separator and "." parts are dropped. Not made absolute, links not resolved.
std::string scan_path(const std::string& root);

// Largest request body accepted; larger ones are answered with 413.
constexpr std::size_t MAX_BODY = 1 << 20;

}  // namespace tonwart::server
