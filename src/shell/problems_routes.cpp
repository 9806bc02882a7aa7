// The files the analysis could not handle, listed for the page: GET /api/problems?kind=unreadable
// (the scan could not read them) or kind=unfingerprinted (no fingerprint), paged like the groups.

#include "library/problems.h"
#include "shell/server.h"

namespace tonwart::server {

void App::add_problems_routes() {
  router_.add("GET", "/api/problems", [](Context& c) {
    const auto kind_text = query_text(c.req, "kind").value_or("unreadable");
    problems::Kind kind = problems::Kind::Unreadable;
    if (kind_text == "unfingerprinted")
      kind = problems::Kind::Unfingerprinted;
    else if (kind_text != "unreadable")
      throw HttpError(422, json::array({json{{"loc", {"query", "kind"}}, {"msg", "unbekannte Art"}}}));
    const auto page =
        problems::list(c.db(), kind, query_int(c.req, "limit", 100), query_int(c.req, "offset", 0));
    json rows = json::array();
    for (const auto& p : page.rows)
      rows.push_back(json{{"id", p.id},
                          {"path", p.path},
                          {"cause", p.cause},
                          {"detail", p.detail ? json(*p.detail) : json(nullptr)}});
    c.send(json{{"total", page.total}, {"rows", rows}});
  });
}

}  // namespace tonwart::server
