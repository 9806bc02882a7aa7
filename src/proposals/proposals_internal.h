// The pieces of building and applying proposals, for the module and its tests: the confidence
// rules, the comment label, marking, and the test seam of a file's turn. Not for other modules,
// which call proposals.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.h"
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
namespace test_seam {
enum class TurnStep {
  staging,     // an apply turn has read its proposals and the file, and is about to stage its marks
  refreshing,  // the file is written; about to re-read it for its row
  committing,  // about to commit the turn
};
extern void (*on_step)(TurnStep step, const std::string& path);
}  // namespace test_seam

}  // namespace tonwart::proposals
