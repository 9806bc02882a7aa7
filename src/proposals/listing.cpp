#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>

#include "common/log.h"
#include "common/strings.h"
#include "library/text_search.h"
#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

namespace {

enum class Plan { Walk, TextFiles, Confidence, MarkedWalk };

// What a page of the list asks for.
struct PageAsk {
  const std::string& status;
  const std::optional<std::string>& confidence;
  const std::optional<std::string>& field;
  const std::optional<text_search::FileFilter>& filter;
  long long limit, offset;
};

// The query of a page read the way `how` says (see _list), its values in `params`; `first` > 0
// walks only that many files. TextFiles reads the files of `ids`, a subquery whose values are
// already in `params`, or else every file the filter names.
std::string page_sql(const PageAsk& ask, Plan how, std::int64_t first, db::Params& params,
                     const std::string* ids = nullptr, const std::string* from_path = nullptr) {
  std::string sql =
      "SELECT p.id, p.file_id, p.field, p.old, p.new, p.source, p.confidence, p.note, p.status, f.path, "
      "f.artist, f.title FROM ";
  if (how == Plan::TextFiles) {
    sql += "files f CROSS JOIN proposals p ON p.file_id = f.id WHERE f.id IN (" +
           (ids ? *ids : ask.filter->ids_sql(params)) + ") AND +p.status = ?";
  } else if (how == Plan::Confidence) {
    sql += "proposals p CROSS JOIN files f ON f.id = p.file_id WHERE p.status = ?";
  } else if (first > 0) {
    // The first files by their path's index alone; a file's row is read only for a proposal
    // shown.
    sql +=
        "(SELECT id, path FROM files ORDER BY path LIMIT ?) w CROSS JOIN proposals p ON p.file_id = w.id "
        "CROSS JOIN files f ON f.id = w.id WHERE +p.status = ?";
    params.emplace_back(first);
  } else {
    sql += "files f CROSS JOIN proposals p ON p.file_id = f.id WHERE +p.status = ?";
  }
  params.emplace_back(ask.status);
  if (!empty(ask.confidence)) {
    sql += how == Plan::Confidence ? " AND p.confidence = ?" : " AND +p.confidence = ?";
    params.emplace_back(*ask.confidence);
  }
  if (!empty(ask.field)) {
    sql += " AND p.field = ?";
    params.emplace_back(*ask.field);
  }
  if (from_path) {
    sql += " AND f.path >= ?";
    params.emplace_back(*from_path);
  }
  // "+": the engine walks the path order and asks the list of ids, instead of reading the files
  // of the list and sorting them.
  if (how == Plan::MarkedWalk) sql += " AND +f.id IN (" + ask.filter->ids_sql(params) + ")";
  const std::string file = first > 0 ? "w" : "f";
  if (ask.filter && (how == Plan::Walk || how == Plan::Confidence))
    sql += " AND " + ask.filter->file_condition(file + ".id", params);
  sql += " ORDER BY " + file + ".path, p.field LIMIT ? OFFSET ?";
  params.insert(params.end(), {ask.limit, ask.offset});
  return sql;
}

std::vector<db::Row> read_page(db::Connection& conn, const PageAsk& ask, Plan how, std::int64_t first) {
  db::Params params;
  const std::string sql = page_sql(ask, how, first, params);
  return conn.query(sql, params);
}

// A page of the files of a text filter, taken from the text index section after section of the
// path order (text_search::PathOrder) until the sections read hold it. Sections before the
// offset are only counted. A text that most files hold is slower to read from the index than from
// each file's stored texts: when the sections taken hold no page and the index names more than
// `bounds.marked` files, the rest of the page is read along the path order from where they end.
std::vector<db::Row> read_in_path_order(db::Connection& conn, const PageAsk& ask,
                                        text_search::PathOrder& order, const ListBounds& bounds) {
  std::vector<db::Row> rows;
  long long skip = ask.offset;
  bool weighed = false;  // whether the text was weighed for the walk
  db::Params params;
  auto add = [&](const std::string& sql, const db::Params& values) {
    auto more = conn.query(sql, values);
    std::move(more.begin(), more.end(), std::back_inserter(rows));
    skip = 0;
  };
  while (static_cast<long long>(rows.size()) < ask.limit) {
    const PageAsk rest{
        ask.status, ask.confidence, ask.field, ask.filter, ask.limit - static_cast<long long>(rows.size()),
        skip};
    params.clear();
    if (!weighed && order.taken() >= bounds.dense_after) {
      weighed = true;
      if (ask.filter->candidates(conn, bounds.marked) > bounds.marked) {
        if (const auto from = order.rest_from())
          add(page_sql(rest, Plan::Walk, 0, params, nullptr, &*from), params);
        break;
      }
    }
    const auto ids = order.next(params);
    if (!ids) break;
    if (skip > 0) {
      db::Params counted = params;
      const PageAsk all{ask.status, ask.confidence, ask.field, ask.filter, -1, 0};
      const std::string sql =
          "SELECT count(*) FROM (" + page_sql(all, Plan::TextFiles, 0, counted, &*ids) + ")";
      const long long held = conn.scalar(sql, counted).as_int();
      if (held <= skip) {
        skip -= held;
        continue;
      }
    }
    add(page_sql(rest, Plan::TextFiles, 0, params, &*ids), params);
  }
  return rows;
}

}  // namespace

std::vector<db::Row> list_(db::Connection& conn, const std::string& status,
                           const std::optional<std::string>& confidence,
                           const std::optional<std::string>& field, const std::optional<std::string>& search,
                           long long limit, long long offset, const ListOrder& order) {
  if (order.sort != "path" || order.descending)
    return _sorted_list(conn, status, confidence, field, search, limit, offset, order);
  return _list(conn, status, confidence, field, search, limit, offset, ListBounds{});
}

std::vector<db::Row> _list(db::Connection& conn, const std::string& status,
                           const std::optional<std::string>& confidence,
                           const std::optional<std::string>& field, const std::optional<std::string>& search,
                           long long limit, long long offset, const ListBounds& bounds) {
  // A page is read whichever way reads fewest rows at a million files:
  //  - the few files a text filter names, through the text index, sorted;
  //  - the few proposals of a rare confidence, through their index, sorted;
  //  - otherwise the files along their path's index and each one's proposals along (file_id,
  //    field), which is the order asked for, so a page ends the walk instead of sorting every
  //    proposal (that took seconds). CROSS JOIN keeps the engine to the order of the tables, and
  //    "+" keeps it off the confidence index, which would read every proposal of a confidence for
  //    each file.
  // A text that many files hold fills a page at once where they lie early in path order, but the
  // walk looks at each file's texts until it gets to them (some seconds, when they come after most
  // of the library). So the walk looks at the first files alone; when they hold no page, the text
  // index hands over the filter's files section by section of the path order, until the sections
  // read hold the page. While the index does not hold every file yet, it takes the files from the
  // index instead (at most `marked` of them: some tenths of a second) and walks the path order
  // only asking whether a file is among them.
  // The search text is not escaped: a "%" or "_" in it is a wildcard. It is still only a value.
  // Both sides are folded alike (strings::fold_for_search), so case and composition never matter.
  std::optional<text_search::FileFilter> filter;
  if (!empty(search)) filter.emplace(*search);
  const std::int64_t few = bounds.few;
  const std::int64_t by_text = filter ? filter->candidates(conn, few) : few + 1;
  const std::int64_t by_confidence =
      empty(confidence) ? few + 1
                        : conn.scalar(
                                  "SELECT coalesce(sum(n), 0) FROM proposal_counts WHERE status = ? AND "
                                  "confidence = ?",
                                  {status, *confidence})
                              .as_int();
  Plan plan = Plan::Walk;
  if (std::min(by_text, by_confidence) <= few)
    plan = by_text <= by_confidence ? Plan::TextFiles : Plan::Confidence;

  const PageAsk ask{status, confidence, field, filter, limit, offset};
  if (plan == Plan::Walk && filter) {
    // The first files give the page when they hold all of it (offset included, as the walk's own
    // page would).
    if (limit > 0 && bounds.probe > 0) {
      auto rows = read_page(conn, ask, Plan::Walk, bounds.probe);
      if (static_cast<long long>(rows.size()) == limit) return rows;
    }
    if (limit > 0 && offset >= 0 && bounds.sections) {
      // One read snapshot for the steps, so that each sees the same files and sections.
      const bool own = !conn.in_transaction();
      if (own) conn.execute_script("BEGIN");
      try {
        text_search::PathOrder order(conn, *filter);
        std::optional<std::vector<db::Row>> rows;
        if (order.usable()) rows = read_in_path_order(conn, ask, order, bounds);
        if (own) conn.rollback();
        if (rows) return std::move(*rows);
      } catch (...) {
        if (own) conn.rollback();
        throw;
      }
    }
    if (filter->candidates(conn, bounds.marked) <= bounds.marked) plan = Plan::MarkedWalk;
  }
  return read_page(conn, ask, plan, 0);
}

std::map<std::string, long long> counts(db::Connection& conn) {
  // The triggers of the database keep these counts, so the page's frequent polls need not count
  // every proposal; it is the same map the status answer shows.
  std::map<std::string, long long> out;
  for (const auto& r :
       conn.query("SELECT confidence, n FROM proposal_counts WHERE status = 'pending' AND n > 0"))
    out[r[0].as_text()] = r[1].as_int();
  return out;
}

long long applied_count(db::Connection& conn) {
  return conn
      .scalar(
          "SELECT (SELECT coalesce(sum(n), 0) FROM proposal_counts WHERE status = 'applied') + "
          "(SELECT count(*) FROM moved_proposals p JOIN moves m ON m.id = p.move_id WHERE p.status = "
          "'applied' AND m.undone = 0)")
      .as_int();
}

bool _mark(db::Connection& conn, const std::vector<Proposal>& props, std::string_view status,
           const std::optional<std::string>& note) {
  const bool replace = note && !note->empty();
  const std::string sql = std::string("UPDATE proposals SET status = ?") + (replace ? ", note = ?" : "") +
                          " WHERE id = ? AND file_id = ? AND field = ? AND status = ?";
  bool all = true;
  for (const auto& p : props) {
    db::Params params{status};
    if (replace) params.emplace_back(*note);
    params.insert(params.end(), {p.id, p.file_id, p.field, p.status});
    all = conn.execute(sql, params) == 1 && all;
  }
  return all;
}

}  // namespace tonwart::proposals
