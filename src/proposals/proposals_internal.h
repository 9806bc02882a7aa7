// The pieces of building and applying proposals, for the module and its tests: the confidence
// rules, the comment label, marking, what the module's files share (a file's turn, the journal)
// and the test seam of a file's turn. Not for other modules, which call proposals.h.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/db.h"
#include "library/tags.h"
#include "library/text_search.h"
#include "proposals/proposals.h"

namespace tonwart::proposals {

// Genre confidence: high match and ≥ 2 votes green; one of them yellow; neither red.
std::string_view _genre_conf(bool high, long long votes);

// The language for a comment label: code, source and confidence, or nothing.
struct LangProposal {
  std::string code;
  std::string_view source;  // "musicbrainz" or "whisper"
  std::string_view confidence;
  bool operator==(const LangProposal&) const = default;
};
// From a file row's lk_lang (wins when not empty; by the match score ac_score), else its lang_code
// (instrumental "zxx" always yellow; else by lang_prob: green from 0.85, yellow from 0.7). The row
// must hold those four columns (db::DbError otherwise); null numbers count as 0.
std::optional<LangProposal> _lang_proposal(const db::Row& row);

// The comment, trimmed of white space at both ends, " | " and the label; the label alone when the
// trimmed comment is empty or absent.
std::string _append_label(const std::optional<std::string>& comment, std::string_view label);

// Sets the status of each proposal that is still as it was read (same id, file, field and status:
// a rebuild gives the ids of pending proposals to others); replaces its note only when `note` is
// given and not empty. Returns whether every one was. Does not commit.
bool _mark(db::Connection& conn, const std::vector<Proposal>& props, std::string_view status,
           const std::optional<std::string>& note = std::nullopt);

// The bounds by which the list picks how it reads a page (see _list); list_ takes these.
struct ListBounds {
  // Up to this many files of a text filter, or proposals of a confidence, are sorted (-1: never).
  std::int64_t few = text_search::FEW_FILES;
  // A walk along the path order looks at this many files first (0: none) ...
  std::int64_t probe = 2'000;
  // ... and, when they hold no whole page and the text index does not hold every file yet, takes
  // the files of a text filter from it if it names at most this many (-1: never), instead of
  // checking each file's texts ...
  std::int64_t marked = 200'000;
  // ... or, when the text index holds every file, takes the files of a text filter from it section
  // by section of the path order (false: never) ...
  bool sections = true;
  // ... and after this many sections without a whole page, when the index names more than `marked`
  // files, looks at each file's texts along the path order from where the sections ended.
  std::int64_t dense_after = 31;
};

// list_, with the bounds given.
std::vector<db::Row> _list(db::Connection& conn, const std::string& status,
                           const std::optional<std::string>& confidence,
                           const std::optional<std::string>& field, const std::optional<std::string>& search,
                           long long limit, long long offset, const ListBounds& bounds);

// list_ in any other order than the path's, ascending: every proposal that passes the filters is
// sorted (the path order alone is read along its index).
std::vector<db::Row> _sorted_list(db::Connection& conn, const std::string& status,
                                  const std::optional<std::string>& confidence,
                                  const std::optional<std::string>& field,
                                  const std::optional<std::string>& search, long long limit, long long offset,
                                  const ListOrder& order);

// Test seams: called at these steps inside a file's turn. A test makes a step fail by throwing from
// it. Unset in the program.
// Shared between the module's files.

// The module's logger.
std::shared_ptr<spdlog::logger> logger();
// Columns are text as the phases write them; a number stored by another hand still reads sensibly.
std::optional<std::string> text_of(const db::Value& v);
// Whether a text is missing or empty.
bool empty(const std::optional<std::string>& s);
// Rolls back; a failure is only logged.
void rollback_quietly(db::Connection& conn) noexcept;

// A proposal as the user chose it: a rebuild of the proposals (after an undo in another window)
// gives the ids of pending proposals to others, so a turn acts on an id only while it still names
// this file's field with this value.
struct Chosen {
  std::int64_t id = 0, file_id = 0;
  std::string field, new_;
};

// Chosen proposals grouped by path: paths in the order each first comes, proposals in selection
// order. The rows hold id, path, file_id, field and new.
using Groups = std::vector<std::pair<std::string, std::vector<Chosen>>>;
Groups group_by_path(const std::vector<db::Row>& rows);

// One file's turn of apply(), under the file's turn; returns the number of proposals written.
long long apply_turn(db::Connection& conn, const std::string& path, const std::vector<Chosen>& chosen);

// The applied proposals of one file that an undo turn handles: those of its row, or (`moved`)
// those waiting under the standing move that put it into the duplicates folder at `path`.
struct UndoTurn {
  std::string path;
  bool moved = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> selected;  // (proposal id, backup id)
};
// One file's turn of undo(); returns the number of proposals restored.
long long undo_turn(db::Connection& conn, const UndoTurn& undo);

// Re-reads the file for its row (or, `moved`, renews the snapshot its move keeps); a failure is
// only logged, the row keeping its old values.
void refresh_row(db::Connection& conn, const std::string& path, bool moved = false);
// Whether the file's values are these changes; an empty value and a missing field are the same.
bool holds(const tags::TagSet& now, const tags::Changes& changes);
// Whether a standing move has put a file at `path` (and no row names it).
bool in_duplicates_folder(db::Connection& conn, const std::string& path);

// The journal of tag writes: an entry stands while a write may have left a file with values the
// database does not know; recover() settles what is left at the next start.
void open_journal(db::Connection& conn, const std::string& path, const tags::Changes& written,
                  const tags::Changes& replaced, const tags::Entries& replaced_entries);
// The captured entries of `field`, if there are any.
std::optional<std::string> entry_of(const tags::Entries& entries, const std::string& field);
// Writes back what a write replaced: every field with captured entries exactly as it was, the
// others by their old value; the second through the descriptors a check opened.
void put_back(const std::string& path, const tags::Entries& entries, const tags::Changes& values);
void put_back(const tags::Opened& at, const std::string& path, const tags::Entries& entries,
              const tags::Changes& values);
// The tag fields among the proposals' fields, each once.
std::vector<std::string> tag_fields(const std::vector<std::string>& fields);
// Stages the removal of the file's entries.
void close_journal(db::Connection& conn, const std::string& path);
// The same, committed at once; a failure only logged.
void drop_journal(db::Connection& conn, const std::string& path) noexcept;

namespace test_seam {
enum class TurnStep {
  staging,     // an apply turn has read its proposals and the file, and is about to stage its marks
  refreshing,  // the file is written; about to re-read it for its row
  committing,  // about to commit the turn
};
extern void (*on_step)(TurnStep step, const std::string& path);
}  // namespace test_seam

}  // namespace tonwart::proposals
