// The proposals' list in an order the user picks by a column: every proposal that passes the
// filters is sorted by the engine. Only fixed texts of this file enter the SQL; the order's name
// picks one of them.
#include <stdexcept>

#include "library/text_search.h"
#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

namespace {

// The SQL text of each order in LIST_SORTS. Texts compare without regard to case.
std::string order_sql(const std::string& sort) {
  if (sort == "path") return "f.path";
  if (sort == "field") return "p.field";
  if (sort == "old") return "p.old COLLATE NOCASE";
  if (sort == "new") return "p.new COLLATE NOCASE";
  if (sort == "confidence")
    return "CASE p.confidence WHEN 'green' THEN 0 WHEN 'yellow' THEN 1 WHEN 'red' THEN 2 ELSE 3 END";
  if (sort == "source") return "p.source";
  throw std::invalid_argument("unknown order: " + sort);
}

bool given(const std::optional<std::string>& s) {
  return s && !s->empty();
}

}  // namespace

std::vector<db::Row> _sorted_list(db::Connection& conn, const std::string& status,
                                  const std::optional<std::string>& confidence,
                                  const std::optional<std::string>& field,
                                  const std::optional<std::string>& search, long long limit, long long offset,
                                  const ListOrder& order) {
  const std::string by = order_sql(order.sort);
  const char* dir = order.descending ? " DESC" : "";
  db::Params params{status};
  std::string sql =
      "SELECT p.id, p.file_id, p.field, p.old, p.new, p.source, p.confidence, p.note, p.status, f.path, "
      "f.artist, f.title FROM proposals p JOIN files f ON f.id = p.file_id WHERE p.status = ?";
  if (given(confidence)) {
    sql += " AND p.confidence = ?";
    params.emplace_back(*confidence);
  }
  if (given(field)) {
    sql += " AND p.field = ?";
    params.emplace_back(*field);
  }
  if (given(search)) {
    // "%" and "_" stay wildcards, as in the path order; the text is only a value.
    const text_search::FileFilter filter(*search);
    sql += " AND " + filter.file_condition("f.id", params);
  }
  sql += " ORDER BY " + by + dir + ", f.path" + dir + ", p.field" + dir + " LIMIT ? OFFSET ?";
  params.emplace_back(static_cast<std::int64_t>(limit));
  params.emplace_back(static_cast<std::int64_t>(offset));
  return conn.query(sql, params);
}

}  // namespace tonwart::proposals
