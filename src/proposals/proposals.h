// Tag proposals: turns what the pipeline learned about each file (the looked-up genre, year and
// language, the language heard by the speech model) into proposals for the fields genre, year and
// comment, each with a confidence colour; lists and counts them for the review page; writes chosen
// proposals into the audio files with a backup of every value they replace, and writes the
// backed-up values back.
//
// A proposal row (table `proposals`):
//   field       "genre", "year" or "comment"
//   old         for "comment" the stored comment at build time (null when none); null otherwise
//   new         the looked-up genre or year; for "comment" the whole new comment (comment + label)
//   source      "acoustid" or "suche" (genre, year); "musicbrainz" or "whisper" (comment)
//   confidence  GREEN, YELLOW or RED
//   note        genre: its votes as decimal text; a detected language other than instrumental: the
//               probability as "87 %"; else null. Replaced when a proposal is skipped or fails.
//   status      "pending" → "applied" | "skipped" | "error" (apply); "applied" → "undone" (undo)
// A file has at most one proposal per field whatever its status, so an applied or undone proposal
// keeps its field from ever being proposed again while the file's row exists.
// While a file lies in the duplicates folder, its applied and undone proposals wait under its move
// (table moved_proposals, see duplicates::move_files) with their ids, and come back to its row when
// the move is undone; a build never gives a new proposal one of their ids.
//
// Thread-safety: every operation uses only the connection it is given, and a connection is used by
// one thread at a time. apply() and undo() on different connections may run at the same time: a
// process-wide table of busy paths keeps each file's turn (re-reading its proposals, reading and
// writing the file, storing backups and marks, committing) from interleaving with another turn on
// the same file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.h"

namespace tonwart::proposals {

// Confidence colours.
inline constexpr std::string_view GREEN = "green";
inline constexpr std::string_view YELLOW = "yellow";
inline constexpr std::string_view RED = "red";

// On the match score ac_score (null counts as 0): at least HIGH_MATCH is a high match, below
// WEAK_MATCH a weak one.
inline constexpr double HIGH_MATCH = 0.8;
inline constexpr double WEAK_MATCH = 0.5;

// Statuses.
inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view APPLIED = "applied";
inline constexpr std::string_view SKIPPED = "skipped";
inline constexpr std::string_view FAILED = "error";
inline constexpr std::string_view UNDONE = "undone";

// The note of a proposal skipped because its field was filled after the build.
inline constexpr std::string_view SKIP_NOTE = "Feld inzwischen gefüllt";
// Failure messages are stored in a proposal's note cut to this many characters.
inline constexpr std::size_t NOTE_MAX = 200;

// Deletes every pending, skipped and failed proposal and builds the pending ones anew from every
// file row without an error whose lookup is done (whatever the current root), in file id order.
// Applied and undone proposals stay; a candidate for their file and field is left out silently.
// `comment_lang` is the label language ("de" or "it"; anything else counts as "de"). Returns the
// number of candidates, including those left out. Runs in one transaction and commits it (along
// with anything the connection had staged), so other connections see either the old or the new
// pending proposals. On a failure the transaction is rolled back and the error (db::DbError) thrown.
long long build(db::Connection& conn, const std::string& comment_lang = "de");

// The proposals with this status (and, when given and not empty, this confidence and field, and a
// path, artist or title matching the LIKE pattern "%search%", whose "%" and "_" act as wildcards;
// both sides compared as strings::fold_for_search gives them, so case in any script and the form
// of composed letters do not matter),
// ordered by path, then field (or as `order` says); `offset` rows skipped, at most `limit`
// returned. Each row holds id, file_id, field, old, new, source, confidence, note, status, then the
// file's path, artist and title as stored now. Reads only. Throws std::invalid_argument for an
// order that is not one of LIST_SORTS.
struct ListOrder {
  std::string sort = "path";  // one of LIST_SORTS
  bool descending = false;
};
// The orders a list may take: the file's path, the field, the old value, the new value, the
// confidence (green, yellow, red), the source. Ties follow the path, then the field.
inline constexpr std::array<std::string_view, 6> LIST_SORTS = {"path", "field",      "old",
                                                               "new",  "confidence", "source"};
std::vector<db::Row> list_(db::Connection& conn, const std::string& status = std::string(PENDING),
                           const std::optional<std::string>& confidence = std::nullopt,
                           const std::optional<std::string>& field = std::nullopt,
                           const std::optional<std::string>& search = std::nullopt, long long limit = 200,
                           long long offset = 0, const ListOrder& order = {});

// Confidence → number of pending proposals; only confidences with at least one appear. Reads only.
std::map<std::string, long long> counts(db::Connection& conn);
// The number of proposals applied and not undone, those of files in the duplicates folder
// included. Reads only.
long long applied_count(db::Connection& conn);

// Writes pending proposals into their audio files and returns how many were written. With `ids`
// the pending ones among them (an empty list does nothing at all); without, the pending ones of
// `confidence` (none when it is absent). Anything the connection had staged is committed before
// the first file. A proposal is written only while its id still names the file, field and value
// that were chosen, up to the commit: a rebuild of the proposals (build()) meanwhile gives the ids
// of pending ones to others, and a file whose proposals changed so is left as it is, its proposals
// pending. Each file is one turn that ends with a commit: it reads the tags once; a
// comment that meanwhile carries a label, and a genre or year that is meanwhile filled, are
// marked "skipped" (SKIP_NOTE); the others are written in one crash-safe write, the comment as the
// label of the proposal appended to the comment as it reads now. A backup keeps the field's old
// value (table backups) and every entry the write replaces (table backup_entries, as
// tags::capture() gives them: a second comment frame, a "description" beside the comment).
// Backups and marks are staged before the write, the row is refreshed after it, and all is
// committed together, so a written file always has its backups. A file that cannot be read: all
// its proposals become "error" (the message, cut to NOTE_MAX characters, as note); one that cannot
// be written, or that another program saved while it was written (tags::FileChanged, its save
// kept): its proposals to write become "error", those to skip stay pending. Either way the
// next file is handled. When the turn cannot be committed after the write, the file's old entries
// are written back and the error is thrown; a failure to re-read the written file for its row only
// leaves the row for the next scan. Database failures are thrown; turns committed before stay.
long long apply(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids,
                const std::optional<std::string>& confidence = std::nullopt);

// Writes the backed-up values of applied proposals back (all applied ones without `ids`; an empty
// list selects none) and returns how many were restored. A file that lies in the duplicates folder
// is written there, and its move's snapshot renewed (duplicates::refresh_moved_file), so that the
// row comes back as the file then is. Each proposal is restored from the
// newest backup naming it: its captured entries are put back exactly as they were; a backup
// without them (written before they were kept) gives its old value, an absent or empty one
// deleting the field. Anything the connection
// had staged is committed before the first file. Per file one turn: the proposals are marked
// "undone" (staged), the values are written in one crash-safe write, the row is refreshed and the
// turn committed. A file that cannot be written, or that another program saved while it was
// written (tags::FileChanged, its save kept), is passed over with a warning in the log: its
// proposals stay "applied" for a later call. Should the commit fail after the write, the error is thrown and
// the proposals stay "applied" with their backups, so undoing again writes the same values. Database failures
// are thrown; turns committed before stay.
long long undo(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids = std::nullopt);

// Finishes the tag writes of apply() and undo() that a killed process left between the file and the
// commit (their journal entries): a file that holds the values written gets the entries it had
// back (the values only, for an entry journaled before the entries were kept), so that it matches
// the database again. Run at start-up, before anything else uses the database.
// A file that cannot be read or written is logged and left as it is. Each entry is removed and
// committed on its own.
void recover(db::Connection& conn);

// ---- module-private, exposed for the tests ----------------------------------------------------

// A proposal row with its file's path.
struct Proposal {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::string field;
  std::optional<std::string> old;
  std::string new_;  // column `new`
  std::optional<std::string> source, confidence, note;
  std::string status;
  std::string path;
};

}  // namespace tonwart::proposals
