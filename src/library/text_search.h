// The views' text filters: the files whose path, artist or title holds a text, compared as
// strings::fold_for_search gives both sides. The table file_texts keeps every file's folded texts
// and file_search indexes them by their runs of three characters, so a filter that names something
// rare finds its files without reading and folding every row. Triggers on files keep both up to
// date, except for new files: `catch_up` takes those in, and until then a filter reads them from
// files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/db.h"

namespace tonwart::text_search {

// Up to this many files a view takes the files a filter names from the index and sorts what it
// shows of them (some tens of milliseconds at this size); beyond, the index would hand over a good
// part of the library, and a view looks at its rows in its own order instead (each file, or each
// group, until a page is full).
constexpr std::int64_t FEW_FILES = 20'000;

// Takes the files the tables do not hold yet into them, some thousands per commit; called after a
// scan. Leaves nothing uncommitted.
void catch_up(db::Connection& conn);

class FileFilter {
 public:
  // The files matching the LIKE pattern "%text%": "%" and "_" in the text stay wildcards.
  explicit FileFilter(std::string_view text);

  // How many files the index names, with the files it does not hold yet, at most `cap` + 1 (some
  // may then fail the whole pattern); `cap` + 1 when the index cannot narrow the text at all.
  std::int64_t candidates(db::Connection& conn, std::int64_t cap) const;
  // A subquery of the ids of the matching files, its values added to `params` in the order of its
  // placeholders: through the index (which reads every file's stored folded texts when the text
  // holds no three characters in a row without a wildcard; callers ask `candidates` first).
  std::string ids_sql(db::Params& params) const;
  // The condition that the file whose id is `id` matches, on its stored folded texts (or on its
  // row, when the tables do not hold it yet): for a few lookups each, where a filter names many.
  std::string file_condition(std::string_view id, db::Params& params) const;
  // The condition on the files row `alias` that folds its texts (for the files the tables do not
  // hold yet).
  std::string row_condition(std::string_view alias, db::Params& params) const;
  // The folded text when it holds no wildcard, line break or NUL: then a text matches exactly when
  // it holds this one, and a match never reaches across a line break of texts joined by them.
  std::optional<std::string> literal() const;

 private:
  std::string pattern_;   // "%" + the folded text + "%"
  std::string match_;     // the index's query: a phrase for each stretch between wildcards
  bool exact_ = false;    // whether the index's query alone finds exactly the matching files
  bool literal_ = false;  // whether the text holds no wildcard, line break or NUL
};

}  // namespace tonwart::text_search
