// The user's standing choices about duplicates, beside the groups: the reference folders, whose
// files are never offered for moving, and the files set apart as "Keine Doppelten". Each change is
// refused while a run is under way and regroups at once, so the view shows it.
#include <filesystem>

#include "duplicates/grouping.h"
#include "library/scanner.h"
#include "library/settings.h"
#include "proposals/proposals.h"
#include "shell/server.h"

namespace tonwart::server {

namespace {

namespace fs = std::filesystem;

// After a choice changed: the groups follow it, and the proposals the groups' roles.
void regroup(db::Connection& conn) {
  duplicates::find_groups(conn);
  proposals::build(conn, settings::comment_lang(conn));
  conn.commit();
}

// The folders as sent, each made plain (no "." or "..", no trailing slash) and checked: a real
// folder below the library folder, else 422 "reference_not_folder" or "reference_outside"; one named
// twice counts once.
std::vector<std::string> checked_folders(db::Connection& conn, const json& sent) {
  if (!sent.is_array()) throw HttpError(422, "folders must be a list of texts");
  const auto root = settings::root(conn);
  std::vector<std::string> out;
  for (const json& f : sent) {
    if (!f.is_string()) throw HttpError(422, "folders must be a list of texts");
    const std::string folder = scan_path(f.get<std::string>());
    std::error_code ec;
    if (folder.empty() || folder.find('\0') != std::string::npos || !fs::is_directory(folder, ec))
      throw HttpError(422, "reference_not_folder");
    if (!root || !scanner::below_root(folder, *root)) throw HttpError(422, "reference_outside");
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  }
  return out;
}

}  // namespace

void App::add_choices_routes() {
  router_.add("GET", "/api/reference-folders", [](Context& c) {
    c.send(json{{"folders", settings::reference_folders(c.db())}});
  });
  router_.add("POST", "/api/reference-folders", [this](Context& c) {
    json body = checked_body(c.req, {{"folders", Field::Type::Any, true}});
    auto& conn = c.db();
    const std::vector<std::string> folders = checked_folders(conn, body["folders"]);
    refuse_while_running();
    settings::set_reference_folders(conn, folders);
    regroup(conn);
    c.send(json{{"folders", folders}});
  });
  router_.add("GET", "/api/duplicates/apart", [](Context& c) { c.send(duplicates::apart_choices(c.db())); });
  router_.add("POST", "/api/duplicates/apart", [this](Context& c) {
    json body =
        checked_body(c.req, {{"group_id", Field::Type::Integer, true}, {"file_id", Field::Type::Integer}});
    refuse_while_running();
    auto& conn = c.db();
    const std::optional<std::int64_t> file =
        body["file_id"].is_null() ? std::nullopt : std::optional(body["file_id"].get<std::int64_t>());
    switch (duplicates::set_apart(conn, body["group_id"].get<std::int64_t>(), file)) {
      case duplicates::ApartOutcome::no_group: throw HttpError(404, "no_group");
      case duplicates::ApartOutcome::not_member: throw HttpError(422, "not_member");
      case duplicates::ApartOutcome::done: break;
    }
    regroup(conn);
    c.send(json{{"ok", true}});
  });
  router_.add("POST", "/api/duplicates/apart/forget", [this](Context& c) {
    json body = checked_body(c.req, {{"id", Field::Type::Integer, true}});
    refuse_while_running();
    auto& conn = c.db();
    if (!duplicates::forget_apart(conn, body["id"].get<std::int64_t>())) throw HttpError(404, "no_choice");
    regroup(conn);
    c.send(json{{"ok", true}});
  });
}

}  // namespace tonwart::server
