// The review's endpoints: duplicate groups and their moves, proposals, the history of changes and the
// files the index holds from other folders. Each reads its request, calls the module that does the
// work and answers; every action that changes files or the review tables is refused while a run is
// under way.
#include "common/log.h"
#include "duplicates/grouping.h"
#include "duplicates/moves.h"
#include "library/settings.h"
#include "proposals/proposals.h"
#include "shell/review.h"
#include "shell/server.h"

namespace tonwart::server {

namespace {

// The given list of ids under `name`, or nothing for null.
std::optional<std::vector<std::int64_t>> ids_of(const json& body, const char* name = "ids") {
  // A lookup on a const json does not add a missing key, so `body` must already hold `name`, with
  // null when nothing was given.
  const json& ids = body[name];
  // Null and an empty list differ: null gives no list and lets the caller fall back to its
  // default, while [] gives a list that names nothing.
  if (ids.is_null()) return std::nullopt;
  return ids.get<std::vector<std::int64_t>>();
}

// Unlike query_filter, this keeps an empty text as a value; null alone counts as absent.
std::optional<std::string> text_or_null(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// An empty text counts as absent.
std::optional<std::string> query_filter(const httplib::Request& req, const std::string& name) {
  auto v = query_text(req, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The body of the actions on chosen rows: their ids, or a confidence (proposals only).
const std::vector<Field> IDS_IN = {{"ids", Field::Type::IntegerList}, {"confidence", Field::Type::Text}};
// The files a move or its plan is about: the given ids, or the files marked as duplicates in the
// groups that the view's filters show (ticked ones only), less those named in "except".
const std::vector<Field> FILES_IN = {{"ids", Field::Type::IntegerList},
                                     {"except", Field::Type::IntegerList},
                                     {"group_kind", Field::Type::Text},
                                     {"folder", Field::Type::Text},
                                     {"search", Field::Type::Text}};
// Ticking: the given files, or those of the shown groups; true ticks, false unticks, null inverts.
const std::vector<Field> TICK_IN = {{"ids", Field::Type::IntegerList},
                                    {"ticked", Field::Type::Boolean},
                                    {"group_kind", Field::Type::Text},
                                    {"folder", Field::Type::Text},
                                    {"search", Field::Type::Text}};
// An undo's body is optional; "ids" names the changes to undo, all when absent.
const std::vector<Field> UNDO_IN = {{"ids", Field::Type::IntegerList}};

json optional_body(const httplib::Request& req, const std::vector<Field>& fields) {
  // An empty body is not valid JSON, so it skips the check and becomes {"ids": null}, which ids_of
  // turns into "no list given".
  if (req.body.empty()) return json{{"ids", nullptr}};
  return checked_body(req, fields);
}

// The view's filters as a body sends them; an empty text counts as absent.
duplicates::GroupQuery body_filters(const json& body) {
  auto filter = [&](const char* name) -> std::optional<std::string> {
    auto v = text_or_null(body[name]);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  duplicates::GroupQuery q;
  q.kind = filter("group_kind");
  q.folder = filter("folder");
  q.search = filter("search");
  return q;
}

// The files a move or its plan is about, and for "ids": null the shown groups' duplicates.
struct Chosen {
  std::vector<std::int64_t> ids;
  std::optional<duplicates::ShownDups> shown;
};

Chosen chosen_files(db::Connection& conn, const json& body, const std::string& root) {
  Chosen out;
  if (const auto given = ids_of(body)) {
    out.ids = *given;
  } else {
    out.shown = duplicates::shown_dups(conn, body_filters(body), root);
    out.ids = out.shown->ticked;
  }
  if (const auto except = ids_of(body, "except"))
    std::erase_if(out.ids, [&](std::int64_t id) {
      return std::find(except->begin(), except->end(), id) != except->end();
    });
  return out;
}

// Callers get a non-empty root or an exception that ends the request: an unset root and an empty
// one are treated alike.
std::string library_root(db::Connection& conn) {
  auto root = settings::root(conn);
  if (!root || root->empty()) throw HttpError(409, "busy");
  return *root;
}

duplicates::GroupQuery group_query(const httplib::Request& req) {
  duplicates::GroupQuery q;
  // An absent parameter compares unequal to the text, so a missing or unknown "kind" means not
  // similar.
  q.similar = query_text(req, "kind") == "similar";
  q.kind = query_filter(req, "group_kind");
  q.folder = query_filter(req, "folder");
  q.search = query_filter(req, "search");
  // A missing or empty sort becomes "id", and that default passes through the same check as a
  // given name.
  q.sort = query_filter(req, "sort").value_or("id");
  // An unknown sort is refused, whereas an "order" other than "desc" simply reads as ascending.
  if (std::find(duplicates::GROUP_SORTS.begin(), duplicates::GROUP_SORTS.end(), q.sort) ==
      duplicates::GROUP_SORTS.end())
    throw HttpError(422, "unknown sort");
  q.descending = query_text(req, "order") == "desc";
  q.limit = query_int(req, "limit", 100);
  q.offset = query_int(req, "offset", 0);
  return q;
}

// The plan; for the shown groups also how many groups they are and how many of their duplicates
// stay because the user unticked them or because they lie outside the library folder.
json plan_json(const duplicates::MovePlan& p, const std::optional<duplicates::ShownDups>& shown) {
  const auto size = [](const std::vector<std::int64_t>& v) { return static_cast<std::int64_t>(v.size()); };
  json out{{"files", p.files},
           {"links", p.links},
           {"folders", p.folders},
           {"bytes", p.bytes},
           {"freed", p.freed},
           {"stay_linked", p.stay_linked},
           {"outside", shown ? size(shown->outside) : p.outside},
           {"target", p.target},
           {"unticked", shown ? size(shown->unticked) : 0}};
  if (shown) out["groups"] = shown->groups;
  return out;
}

// After an undo or a change of the index, groups and proposals follow the files again.
void rebuild(db::Connection& conn) {
  // Groups are found before the proposals are built, and one commit follows both, so handlers that
  // call this do not commit themselves.
  duplicates::find_groups(conn);
  proposals::build(conn, settings::comment_lang(conn));
  conn.commit();
}

}  // namespace

void App::add_duplicates_routes() {
  router_.add("GET", "/api/duplicates",
              [](Context& c) { c.send(duplicates::list_groups(c.db(), group_query(c.req))); });
  router_.add("POST", "/api/duplicates/plan", [](Context& c) {
    json body = checked_body(c.req, FILES_IN);
    auto& conn = c.db();
    const std::string root = library_root(conn);
    const Chosen chosen = chosen_files(conn, body, root);
    c.send(plan_json(duplicates::plan_moves(conn, root, chosen.ids), chosen.shown));
  });
  // Ticks are the user's choice for the next move; they change no file and no group, so they are
  // taken while a run is under way too.
  router_.add("POST", "/api/duplicates/tick", [](Context& c) {
    json body = checked_body(c.req, TICK_IN);
    auto& conn = c.db();
    const duplicates::Tick tick = body["ticked"].is_null()     ? duplicates::Tick::invert
                                  : body["ticked"].get<bool>() ? duplicates::Tick::on
                                                               : duplicates::Tick::off;
    const auto unticked = duplicates::set_ticks(conn, ids_of(body), tick, body_filters(body),
                                                settings::root(conn).value_or(""));
    c.send(json{{"unticked", unticked}});
  });
  router_.add("POST", "/api/duplicates/move", [this](Context& c) {
    json body = checked_body(c.req, FILES_IN);
    auto& conn = c.db();
    const std::string root = library_root(conn);
    refuse_while_running();
    const std::vector<std::int64_t> ids = chosen_files(conn, body, root).ids;
    duplicates::MoveCounts left;
    std::size_t moved = 0;
    try {
      moved = duplicates::move_files(conn, root, ids, &left).size();
    } catch (const duplicates::NotARealFolder& e) {
      log::get("server")->error("{}", e.what());
      throw HttpError(409, "dup_dir_not_folder");
    }
    duplicates::drop_small_groups(conn);
    c.send(json{{"moved", moved}, {"skipped", left.skipped}, {"failed", left.failed}});
  });
  router_.add("POST", "/api/duplicates/keep", [this](Context& c) {
    json body = checked_body(
        c.req, {{"group_id", Field::Type::Integer, true}, {"file_id", Field::Type::Integer, true}});
    refuse_while_running();
    switch (duplicates::choose_keep(c.db(), body["group_id"].get<std::int64_t>(),
                                    body["file_id"].get<std::int64_t>())) {
      case duplicates::KeepOutcome::no_group: throw HttpError(404, "no_group");
      case duplicates::KeepOutcome::not_member: throw HttpError(422, "not_member");
      case duplicates::KeepOutcome::done: break;
    }
    c.send(json{{"ok", true}});
  });
  router_.add("POST", "/api/duplicates/undo", [this](Context& c) {
    json body = optional_body(c.req, UNDO_IN);
    refuse_while_running();
    auto& conn = c.db();
    const auto restored = duplicates::undo_moves(conn, ids_of(body));
    rebuild(conn);
    c.send(json{{"restored", restored}});
  });
}

void App::add_proposals_routes() {
  router_.add("GET", "/api/proposals", [](Context& c) {
    auto confidence = query_filter(c.req, "confidence");
    auto field = query_filter(c.req, "field");
    auto search = query_filter(c.req, "search");
    const long long offset = query_int(c.req, "offset", 0);
    const long long limit = query_int(c.req, "limit", 200);
    proposals::ListOrder order;
    order.sort = query_filter(c.req, "sort").value_or("path");
    if (std::find(proposals::LIST_SORTS.begin(), proposals::LIST_SORTS.end(), order.sort) ==
        proposals::LIST_SORTS.end())
      throw HttpError(422, "unknown sort");
    order.descending = query_text(c.req, "order") == "desc";
    auto& conn = c.db();
    json rows = json::array();
    for (const auto& r : proposals::list_(conn, std::string(proposals::PENDING), confidence, field, search,
                                          limit, offset, order))
      rows.push_back(r.to_json());
    json out = json::object();
    out["rows"] = rows;
    out["counts"] = json(proposals::counts(conn));
    c.send(out);
  });
  router_.add("POST", "/api/proposals/apply", [this](Context& c) {
    json body = checked_body(c.req, IDS_IN);
    refuse_while_running();
    auto& conn = c.db();
    const auto written = proposals::apply(conn, ids_of(body), text_or_null(body["confidence"]));
    c.send(json{{"written", static_cast<long long>(written)}});
  });
  router_.add("POST", "/api/proposals/undo", [this](Context& c) {
    json body = optional_body(c.req, UNDO_IN);
    refuse_while_running();
    auto& conn = c.db();
    const auto restored = proposals::undo(conn, ids_of(body));
    proposals::build(conn, settings::comment_lang(conn));
    conn.commit();
    c.send(json{{"restored", restored}});
  });
}

void App::add_history_routes() {
  router_.add("GET", "/api/history", [](Context& c) {
    c.send(review::history(c.db(), query_int(c.req, "limit", 50), query_int(c.req, "offset", 0)));
  });
}

void App::add_library_routes() {
  router_.add("GET", "/api/library/outside", [](Context& c) {
    auto& conn = c.db();
    const auto root = settings::root(conn);
    // Without a stored root this answers zero counts and a null folder, where the forget action
    // below ends in an error.
    c.send(root ? review::outside(conn, *root)
                : json{{"count", 0}, {"with_changes", 0}, {"folder", nullptr}});
  });
  router_.add("POST", "/api/library/forget-outside", [this](Context& c) {
    auto& conn = c.db();
    const std::string root = library_root(conn);
    refuse_while_running();
    const auto forgotten = review::forget_outside(conn, root);
    // Groups and proposals are worked out again from the index without the forgotten files; the
    // commit comes at the end of this call.
    rebuild(conn);
    c.send(json{{"forgotten", forgotten}});
  });
}

}  // namespace tonwart::server
