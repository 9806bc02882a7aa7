// The views' text filters: the files whose path, artist or title holds a text, compared as
// strings::fold_for_search gives both sides. The table file_texts keeps every file's folded texts
// and file_search indexes them by their runs of three characters, so a filter that names something
// rare finds its files without reading and folding every row. Triggers on files keep both up to
// date, except for new files: `catch_up` takes those in, and until then a filter reads them from
// files. The index knows a file by its key, the number of its path's section and its id (see
// PathOrder), so that it can hand over a filter's files in path order.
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

// A file's key in the index: its section's number shifted by this many bits, and its id (ids stay
// below 2^34, numbers below SECTIONS_END).
constexpr int ID_BITS = 34;
constexpr std::int64_t ID_MASK = (std::int64_t{1} << ID_BITS) - 1;
constexpr std::int64_t SECTIONS_END = (std::int64_t{1} << (63 - ID_BITS)) - 1;

// The path order is cut into sections of about this many files (path_sections): few enough that a
// view sorts a section's files at once, many enough that the sections of a million files are a
// small table.
constexpr std::int64_t SECTION_FILES = 1024;

// Takes the files the tables do not hold yet into them, some thousands per commit; called after a
// scan. First it cuts each section the new files fall into that would hold more than twice
// `section_files` into sections of that many (the files already in the tables that land in a new
// section get their new key). Leaves nothing uncommitted.
void catch_up(db::Connection& conn, std::int64_t section_files = SECTION_FILES);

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
  friend class PathOrder;
  // The ids of the files the index names and the pattern allows, of those in the tables whose key
  // is at least `from` and below `to`.
  std::string indexed_ids_sql(db::Params& params, std::int64_t from, std::int64_t to) const;

  std::string pattern_;   // "%" + the folded text + "%"
  std::string match_;     // the index's query: a phrase for each stretch between wildcards
  bool exact_ = false;    // whether the index's query alone finds exactly the matching files
  bool literal_ = false;  // whether the text holds no wildcard, line break or NUL
};

// The files of a filter in path order, a few sections at a time: a view that shows them in that
// order asks for the next sections until it has its page, instead of naming every file of a text
// that many hold. Each step takes the sections from the next one that holds a file the index
// names, one at first and twice as many each time, so a text whose files are few and far apart
// costs some tens of steps, not one per section.
class PathOrder {
 public:
  PathOrder(db::Connection& conn, const FileFilter& filter);
  // Whether the walk can be used: the text has a run of three characters for the index, and the
  // tables hold every file (files they do not hold yet have no place in the sections).
  bool usable() const { return usable_; }
  // A subquery of the ids of the matching files of the next sections (those before them come
  // before them in path order, those after them after), its values added to `params`; nothing
  // when no file is left.
  std::optional<std::string> next(db::Params& params);
  // How many sections the steps so far took, at most (those before the first file not counted).
  std::int64_t taken() const { return taken_; }
  // The start of the first section no step has taken yet: every file before it in path order was
  // in the steps so far. Nothing when no section is left.
  std::optional<std::string> rest_from() const;

 private:
  db::Connection& conn_;
  const FileFilter& filter_;
  bool usable_ = false;
  std::int64_t from_ = 0;   // the smallest key not yet handed over
  std::int64_t width_ = 1;  // how many sections the next step takes
  std::int64_t taken_ = 0;
};

}  // namespace tonwart::text_search
