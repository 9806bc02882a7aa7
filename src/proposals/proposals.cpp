#include "proposals/proposals.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/strings.h"
#include "duplicates/moves.h"
#include "language/langnames.h"
#include "library/file_turns.h"
#include "library/scanner.h"
#include "library/settings.h"
#include "library/tags.h"
#include "library/text_search.h"
#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

namespace test_seam {
void (*on_step)(TurnStep step, const std::string& path) = nullptr;
}  // namespace test_seam

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("proposals");
}

double now() {
  return clock::now_seconds();
}

// Columns are text as the phases write them; a number stored by another hand still reads sensibly.
std::optional<std::string> text_of(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_real()) return std::to_string(v.as_real());
  return std::nullopt;
}

bool empty(const std::optional<std::string>& s) {
  return !s || s->empty();
}

double number_or_0(const db::Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_real()) return v.as_real();
  return 0;
}

// The first `n` characters of a message (strings::utf8_prefix_chars).
std::string cut(std::string_view text, std::size_t n) {
  return std::string(strings::utf8_prefix_chars(text, n));
}

std::string placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

db::Params id_params(const std::vector<std::int64_t>& ids) {
  db::Params params;
  params.reserve(ids.size());
  for (auto id : ids) params.emplace_back(id);
  return params;
}

// The label a comment proposal carries: what follows the last " | " of its new comment.
std::string label_of(const std::string& new_comment) {
  auto at = new_comment.rfind(" | ");
  return at == std::string::npos ? new_comment : new_comment.substr(at + 3);
}

void rollback_quietly(db::Connection& conn) noexcept {
  try {
    conn.rollback();
  } catch (const std::exception& e) {
    logger()->error("Rollback failed: {}", e.what());
  }
}

// ---- one turn per file at a time ------------------------------------------------------------

// A file's turn must not interleave with another turn on it: another apply or undo, or a move.
using file_turns::FileTurn;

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

Groups group_by_path(const std::vector<db::Row>& rows) {
  Groups groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& r : rows) {
    const std::string& path = r[1].as_text();
    auto [it, added] = index.try_emplace(path, groups.size());
    if (added) groups.emplace_back(path, std::vector<Chosen>{});
    groups[it->second].second.push_back({r[0].as_int(), r[2].as_int(), r[3].as_text(), r[4].as_text()});
  }
  return groups;
}

// The proposals of a turn are no longer the ones it read: nothing of the turn is kept.
struct ProposalsChanged : std::runtime_error {
  ProposalsChanged() : std::runtime_error("the proposals changed while the file's turn was prepared") {}
};

// Re-reads the file for its row. The tags are already in the file and the backups staged, so a
// failure here must not cost them: the row keeps its old values, and the next scan finds the file
// changed and reads it again.
// A file that lies in the duplicates folder (`moved`) has no row: the snapshot its move keeps is
// renewed instead.
void refresh_row(db::Connection& conn, const std::string& path, bool moved = false) {
  conn.execute_script("SAVEPOINT refresh_row");
  try {
    if (test_seam::on_step) test_seam::on_step(test_seam::TurnStep::refreshing, path);
    if (moved)
      duplicates::refresh_moved_file(conn, path);
    else
      scanner::refresh_file(conn, path);
    conn.execute_script("RELEASE refresh_row");
  } catch (const std::exception& e) {
    // When the engine dropped the whole transaction the savepoint is gone too; that failure goes
    // to the caller, which then treats the turn as not committed.
    conn.execute_script("ROLLBACK TO refresh_row; RELEASE refresh_row");
    logger()->warn("Row not refreshed after the write ({}): {}", path, e.what());
  }
}

// Ends a turn whose file was written: refresh the row, commit. When that fails, `on_failure` runs
// after the rollback and the error is thrown on.
template <typename OnFailure>
void finish_written_turn(db::Connection& conn, const std::string& path, OnFailure on_failure,
                         bool moved = false) {
  try {
    refresh_row(conn, path, moved);
    if (test_seam::on_step) test_seam::on_step(test_seam::TurnStep::committing, path);
    conn.commit();
  } catch (...) {
    rollback_quietly(conn);
    on_failure();
    throw;
  }
}

// The journal entry of a tag write: the values about to be written and the ones they replace, and
// the entries they replace as tags::capture() gave them ("replaced_entries"; missing in entries
// journaled before the tags kept them, which name the replaced values only).
constexpr std::string_view JOURNAL_KIND = "tags";

nlohmann::json changes_json(const tags::Changes& changes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [field, value] : changes)
    out.push_back({field, value ? nlohmann::json(*value) : nlohmann::json()});
  return out;
}

tags::Changes changes_of(const nlohmann::json& j) {
  tags::Changes out;
  for (const auto& item : j) {
    if (item.at(1).is_null())
      out.emplace_back(item.at(0).get<std::string>(), std::nullopt);
    else
      out.emplace_back(item.at(0).get<std::string>(), item.at(1).get<std::string>());
  }
  return out;
}

nlohmann::json entries_json(const tags::Entries& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [field, text] : entries) out.push_back({field, text});
  return out;
}

tags::Entries entries_of(const nlohmann::json& j) {
  tags::Entries out;
  for (const auto& item : j) out.emplace_back(item.at(0).get<std::string>(), item.at(1).get<std::string>());
  return out;
}

void open_journal(db::Connection& conn, const std::string& path, const tags::Changes& written,
                  const tags::Changes& replaced, const tags::Entries& replaced_entries) {
  db::journal_open(conn, JOURNAL_KIND, path, std::nullopt,
                   nlohmann::json{{"written", changes_json(written)},
                                  {"replaced", changes_json(replaced)},
                                  {"replaced_entries", entries_json(replaced_entries)}}
                       .dump());
}

// The captured entries of `field`, if there are any.
std::optional<std::string> entry_of(const tags::Entries& entries, const std::string& field) {
  for (const auto& [name, text] : entries)
    if (name == field) return text;
  return std::nullopt;
}

// The fields of `values` that have no captured entries: backed up before the entries were kept, or
// fields that are no tag field; they are written back by their old value.
tags::Changes plain_values(const tags::Entries& entries, const tags::Changes& values) {
  tags::Changes plain;
  for (const auto& [field, value] : values)
    if (!entry_of(entries, field)) plain.emplace_back(field, value);
  return plain;
}

// Writes back what a write replaced: every field with captured entries exactly as it was, the others
// by their old value.
void put_back(const std::string& path, const tags::Entries& entries, const tags::Changes& values) {
  tags::restore(path, entries, plain_values(entries, values));
}
// The same through the descriptors a check opened.
void put_back(const tags::Opened& at, const std::string& path, const tags::Entries& entries,
              const tags::Changes& values) {
  tags::restore(at, path, entries, plain_values(entries, values));
}

// The tag fields among the proposals' fields, each once.
std::vector<std::string> tag_fields(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields)
    if (std::find(tags::FIELDS.begin(), tags::FIELDS.end(), field) != tags::FIELDS.end() &&
        std::find(out.begin(), out.end(), field) == out.end())
      out.push_back(field);
  return out;
}

// Stages the removal of the file's entries. Every way out of a turn that leaves the file as the
// database has it removes them: an entry left behind would, at the next start, take back a later
// write that went through.
void close_journal(db::Connection& conn, const std::string& path) {
  conn.execute("DELETE FROM journal WHERE kind = ? AND path = ?", {std::string(JOURNAL_KIND), path});
}

// The same for a turn that failed before the file changed: committed at once, a failure only logged
// (the entry is settled at the next start, as the file holds the values it replaced).
void drop_journal(db::Connection& conn, const std::string& path) noexcept {
  try {
    close_journal(conn, path);
    conn.commit();
  } catch (const std::exception& e) {
    rollback_quietly(conn);
    logger()->error("Journal entry for {} not removed: {}", path, e.what());
  }
}

// Whether the file's values are these changes; an empty value and a missing field are the same.
bool holds(const tags::TagSet& now, const tags::Changes& changes) {
  for (const auto& [field, value] : changes)
    if (now[field].value_or("") != value.value_or("")) return false;
  return true;
}

// Whether a standing move has put a file at `path` (and no row names it).
bool in_duplicates_folder(db::Connection& conn, const std::string& path) {
  return !conn.query_one("SELECT 1 FROM files WHERE path = ?", {path}) &&
         conn.query_one("SELECT 1 FROM moves WHERE dst = ? AND undone = 0", {path});
}

// The entry at the path must still be the file that was indexed there before its tags are read or
// written (see scanner::open_indexed); throws with a message naming the file otherwise. The turn
// reads and writes through what this opened, never through the path again: a folder on the way
// swapped for a link after the check would lead the path out of the library.
scanner::IndexedFile open_entry(db::Connection& conn, const std::string& path) {
  const auto root = settings::root(conn).value_or("");
  const db::Value link = conn.scalar("SELECT is_link FROM files WHERE path = ?", {path});
  return scanner::open_indexed(root, path,
                               link.is_int() ? std::optional<bool>(link.as_int() != 0) : std::nullopt);
}

Proposal proposal_of(const db::Row& r) {
  Proposal p;
  p.id = r["id"].as_int();
  p.file_id = r["file_id"].as_int();
  p.field = r["field"].as_text();
  p.old = text_of(r["old"]);
  p.new_ = text_of(r["new"]).value_or("");
  p.source = text_of(r["source"]);
  p.confidence = text_of(r["confidence"]);
  p.note = text_of(r["note"]);
  p.status = r["status"].as_text();
  p.path = r["path"].as_text();
  return p;
}

// The chosen proposals that are still pending for the file at `path`, read again under the file's
// turn: another request may have handled them meanwhile, or a rebuild may have given their ids to
// others.
std::vector<Proposal> pending_for(db::Connection& conn, const std::string& path,
                                  const std::vector<Chosen>& chosen) {
  std::vector<Proposal> props;
  for (const auto& c : chosen) {
    auto r = conn.query_one(
        "SELECT p.id, p.file_id, p.field, p.old, p.new, p.source, p.confidence, p.note, p.status, f.path "
        "FROM proposals p JOIN files f ON f.id = p.file_id WHERE p.id = ? AND p.status = 'pending' AND "
        "f.path = ? AND p.file_id = ? AND p.field = ? AND p.new = ?",
        {c.id, path, c.file_id, c.field, c.new_});
    if (r) props.push_back(proposal_of(*r));
  }
  return props;
}

bool known_field(const std::string& field) {
  return field == "comment" || field == "genre" || field == "year";
}

// What one apply turn writes: the changes, the values and entries they replace, and which
// proposals are written or skipped (their field has a value by now).
struct WritePlan {
  std::vector<Proposal> to_write, to_skip;
  tags::Changes changes, restore;
  tags::Entries replaced;
};

WritePlan plan_writes(const std::vector<Proposal>& props, const tags::Capture& snapshot) {
  const tags::TagSet& current = snapshot.values;
  WritePlan plan;
  for (const auto& p : props) {
    const bool known = known_field(p.field);
    if (p.field == "comment") {
      if (langnames::has_label(current.comment)) {
        plan.to_skip.push_back(p);
        continue;
      }
      // The label goes onto the comment as it reads now, not the comment stored at build time.
      plan.changes.emplace_back(p.field, _append_label(current.comment, label_of(p.new_)));
    } else if (known) {
      if (current[p.field]) {
        plan.to_skip.push_back(p);
        continue;
      }
      plan.changes.emplace_back(p.field, p.new_);
    } else {
      plan.changes.emplace_back(p.field, p.new_);  // write() refuses it, and the proposal becomes "error"
    }
    plan.restore.emplace_back(p.field, known ? current[p.field] : std::nullopt);
    if (auto entries = entry_of(snapshot.entries, p.field)) plan.replaced.emplace_back(p.field, *entries);
    plan.to_write.push_back(p);
  }
  return plan;
}

// Stages the backups and marks of a plan before the file is touched, so whatever fails after the
// write, the file never holds new tags without the record of what they replaced. The proposals were
// read before this transaction: should a rebuild have renumbered them since, ProposalsChanged is
// thrown and the caller keeps nothing.
void stage_backups(db::Connection& conn, const WritePlan& plan, const tags::TagSet& current) {
  if (!_mark(conn, plan.to_skip, SKIPPED, std::string(SKIP_NOTE))) throw ProposalsChanged();
  if (!plan.changes.empty()) {
    if (!_mark(conn, plan.to_write, APPLIED)) throw ProposalsChanged();
    const double ts = now();
    for (const auto& p : plan.to_write) {
      std::optional<std::string> old;
      if (known_field(p.field)) old = current[p.field];
      conn.execute("INSERT INTO backups(proposal_id, file_id, field, old_value, ts) VALUES(?, ?, ?, ?, ?)",
                   {p.id, p.file_id, p.field, old, ts});
      // The value for the page; the entries for the undo.
      if (auto entries = entry_of(plan.replaced, p.field))
        conn.execute("INSERT INTO backup_entries(backup_id, data) VALUES(?, ?)",
                     {conn.last_insert_rowid(), *entries});
    }
  }
}

// The backups of a written file could not be stored: the replaced entries go back, so the file
// matches the database again (its proposals are still pending). `entry` is where the write went: the
// file it wrote is the one its entry names now.
void restore_unsaved(db::Connection& conn, const std::string& path, const scanner::IndexedFile& entry,
                     const WritePlan& plan) {
  try {
    tags::Opened written = entry.opened();
    written.file = -1;
    put_back(written, path, plan.replaced, plan.restore);
    drop_journal(conn, path);
    logger()->warn("Proposals for {} not saved; the old values are written back", path);
  } catch (const std::exception& e) {
    logger()->error("Proposals for {} not saved, and the old values could not be written back: {}", path,
                    e.what());
    for (const auto& [field, value] : plan.restore)
      logger()->error("  old value of {}: {}", field, value ? "\"" + *value + "\"" : std::string("(empty)"));
  }
}

// One file's turn of apply(); returns the number of proposals written.
long long apply_turn(db::Connection& conn, const std::string& path, const std::vector<Chosen>& chosen) {
  FileTurn turn(path);
  const std::vector<Proposal> props = pending_for(conn, path, chosen);
  if (props.empty()) return 0;
  // One reading gives the current values and, for each field, the entries a write of it replaces:
  // those are what the backups keep, so that an undo puts back exactly what was there.
  tags::Capture snapshot;
  scanner::IndexedFile entry;
  try {
    entry = open_entry(conn, path);
    std::vector<std::string> fields;
    for (const auto& p : props) fields.push_back(p.field);
    snapshot = tags::capture(entry.opened(), path, tag_fields(fields));
  } catch (const std::exception& e) {
    _mark(conn, props, FAILED, cut(e.what(), NOTE_MAX));
    conn.commit();
    return 0;
  }
  const WritePlan plan = plan_writes(props, snapshot);
  // The journal entry is durable before the file is touched: should the process die between the
  // write and the commit below, the next start finds it and puts the old entries back.
  if (!plan.changes.empty()) open_journal(conn, path, plan.changes, plan.restore, plan.replaced);
  try {
    if (test_seam::on_step) test_seam::on_step(test_seam::TurnStep::staging, path);
    stage_backups(conn, plan, snapshot.values);
  } catch (const ProposalsChanged& e) {
    rollback_quietly(conn);
    if (!plan.changes.empty()) drop_journal(conn, path);
    logger()->info("Proposals for {} not applied: {}", path, e.what());
    return 0;
  } catch (...) {
    rollback_quietly(conn);
    if (!plan.changes.empty()) drop_journal(conn, path);
    throw;
  }
  if (plan.changes.empty()) {
    conn.commit();
    return 0;
  }
  try {
    tags::write(entry.opened(), path, plan.changes);
  } catch (const std::exception& e) {
    // Nothing was written: drop the staged backups and marks; the proposals to skip stay pending.
    conn.rollback();
    _mark(conn, plan.to_write, FAILED, cut(e.what(), NOTE_MAX));
    close_journal(conn, path);
    conn.commit();
    return 0;
  }
  close_journal(conn, path);
  finish_written_turn(conn, path, [&] { restore_unsaved(conn, path, entry, plan); });
  return static_cast<long long>(plan.to_write.size());
}

// What one undo turn writes back: the proposals, every field with the value it had (what the file
// reads after the undo), and the entries the apply replaced where the backup keeps them.
struct UndoPlan {
  std::vector<Proposal> props;
  tags::Changes changes;
  tags::Entries entries;
};

// The applied proposals of one file that an undo turn handles: those of its row, or (`moved`)
// those waiting under the standing move that put it into the duplicates folder at `path`.
struct UndoTurn {
  std::string path;
  bool moved = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> selected;  // (proposal id, backup id)
};

// Still applied, still this file, and the backup still the newest one naming the proposal.
const char* const STILL_APPLIED =
    "SELECT p.id, p.file_id, p.field, b.old_value, e.data FROM proposals p JOIN files f ON f.id = "
    "p.file_id JOIN backups b ON b.id = ? LEFT JOIN backup_entries e ON e.backup_id = b.id "
    "WHERE p.id = ? AND p.status = 'applied' AND f.path = ? "
    "AND NOT EXISTS (SELECT 1 FROM backups n WHERE n.id > b.id AND n.proposal_id = p.id)";
const char* const STILL_APPLIED_MOVED =
    "SELECT p.id, m.file_id, p.field, b.old_value, e.data FROM moved_proposals p JOIN moves m ON m.id = "
    "p.move_id JOIN backups b ON b.id = ? LEFT JOIN backup_entries e ON e.backup_id = b.id "
    "WHERE p.id = ? AND p.status = 'applied' AND m.undone = 0 AND m.dst = ? "
    "AND NOT EXISTS (SELECT 1 FROM backups n WHERE n.id > b.id AND n.proposal_id = p.id)";

UndoPlan plan_undo(db::Connection& conn, const UndoTurn& turn) {
  UndoPlan plan;
  const std::string& path = turn.path;
  for (const auto& [id, backup_id] : turn.selected) {
    auto r = conn.query_one(turn.moved ? STILL_APPLIED_MOVED : STILL_APPLIED, {backup_id, id, path});
    if (!r) continue;
    Proposal p;
    p.id = (*r)[0].as_int();
    p.file_id = (*r)[1].as_int();
    p.field = (*r)[2].as_text();
    p.status = std::string(APPLIED);
    p.path = path;
    auto old = text_of((*r)[3]);
    plan.changes.emplace_back(p.field, empty(old) ? std::nullopt : old);
    // A backup from before the entries were kept has none: its old value is written as before.
    if (auto data = text_of((*r)[4])) plan.entries.emplace_back(p.field, *data);
    plan.props.push_back(std::move(p));
  }
  return plan;
}

// Marks the proposals of a file in the duplicates folder undone; false when one of them is no
// longer applied.
bool mark_moved_undone(db::Connection& conn, const std::vector<Proposal>& props) {
  bool all = true;
  for (const auto& p : props)
    all = conn.execute(
              "UPDATE moved_proposals SET status = 'undone' WHERE id = ? AND field = ? AND status = "
              "'applied'",
              {p.id, p.field}) == 1 &&
          all;
  return all;
}

// One file's turn of undo().
long long undo_turn(db::Connection& conn, const UndoTurn& undo) {
  const std::string& path = undo.path;
  FileTurn turn(path);
  const UndoPlan plan = plan_undo(conn, undo);
  if (plan.props.empty()) return 0;
  // What the file holds now goes into the journal: should the process die between the write and
  // the commit, the next start puts it back, as the proposals still read "applied".
  tags::Changes replaced;
  tags::Entries replaced_entries;
  scanner::IndexedFile entry;
  try {
    entry = open_entry(conn, path);
    std::vector<std::string> fields;
    for (const auto& change : plan.changes) fields.push_back(change.first);
    tags::Capture now = tags::capture(entry.opened(), path, tag_fields(fields));
    for (const auto& [field, value] : plan.changes) replaced.emplace_back(field, now.values[field]);
    replaced_entries = std::move(now.entries);
  } catch (const std::exception& e) {
    logger()->warn("Undo for {} not possible: {}", path, e.what());
    return 0;
  }
  open_journal(conn, path, plan.changes, replaced, replaced_entries);
  try {
    if (!(undo.moved ? mark_moved_undone(conn, plan.props) : _mark(conn, plan.props, UNDONE)))
      throw ProposalsChanged();
  } catch (const ProposalsChanged& e) {
    rollback_quietly(conn);
    drop_journal(conn, path);
    logger()->info("Proposals for {} not undone: {}", path, e.what());
    return 0;
  } catch (...) {
    rollback_quietly(conn);
    drop_journal(conn, path);
    throw;
  }
  try {
    put_back(entry.opened(), path, plan.entries, plan.changes);
  } catch (const std::exception& e) {
    // Left as it is: the proposals stay applied and a later undo can try again.
    conn.rollback();
    logger()->warn("Undo for {} not possible: {}", path, e.what());
    close_journal(conn, path);
    conn.commit();
    return 0;
  }
  close_journal(conn, path);
  // Should the commit fail, the file holds its old values while the proposals still read
  // "applied" with their backups in place; undoing again writes the same values.
  finish_written_turn(
      conn, path, [] {}, undo.moved);
  return static_cast<long long>(plan.props.size());
}

}  // namespace

// ---- building -------------------------------------------------------------------------------

std::string_view _genre_conf(bool high, long long votes) {
  if (high) return votes >= 2 ? GREEN : YELLOW;
  return votes >= 2 ? YELLOW : RED;
}

std::optional<LangProposal> _lang_proposal(const db::Row& row) {
  if (auto lk = text_of(row["lk_lang"]); !empty(lk)) {
    const double s = number_or_0(row["ac_score"]);
    return LangProposal{*lk, "musicbrainz", s >= HIGH_MATCH ? GREEN : s < WEAK_MATCH ? RED : YELLOW};
  }
  if (auto code = text_of(row["lang_code"]); !empty(code)) {
    if (*code == "zxx") return LangProposal{*code, "whisper", YELLOW};
    const double p = number_or_0(row["lang_prob"]);
    return LangProposal{*code, "whisper", p >= 0.85 ? GREEN : p >= 0.7 ? YELLOW : RED};
  }
  return std::nullopt;
}

std::string _append_label(const std::optional<std::string>& comment, std::string_view label) {
  std::string_view base = comment ? strings::trim_unicode(*comment) : std::string_view();
  if (base.empty()) return std::string(label);
  std::string out(base);
  out += " | ";
  out += label;
  return out;
}

namespace {

// Proposal rows inserted in batches of 500 (eight values each keep a statement well below the
// engine's parameter limit); a field that already has a proposal (applied or undone) keeps it.
// The ids go on above every id a proposal holds, those of files that lie in the duplicates folder
// included: their backups name them, so no other proposal may take one of them.
class ProposalBatch {
 public:
  explicit ProposalBatch(db::Connection& conn)
      : conn_(conn),
        next_id_(conn.scalar("SELECT max(coalesce((SELECT max(id) FROM proposals), 0), "
                             "coalesce((SELECT max(id) FROM moved_proposals), 0)) + 1")
                     .as_int()) {
    values_.reserve(BATCH * 8);
  }

  void add(std::int64_t file_id, std::string_view field, const std::optional<std::string>& old,
           const std::string& new_value, std::string_view source, std::string_view confidence,
           const std::optional<std::string>& note) {
    values_.insert(values_.end(),
                   {db::Value(next_id_++), db::Value(file_id), db::Value(field), db::Value(old),
                    db::Value(new_value), db::Value(source), db::Value(confidence), db::Value(note)});
    ++added_;
    if (++rows_ == BATCH) flush();
  }

  void flush() {
    if (rows_ == 0) return;
    std::string sql = "INSERT INTO proposals(id, file_id, field, old, new, source, confidence, note) VALUES ";
    for (std::size_t i = 0; i < rows_; ++i) sql += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
    sql += " ON CONFLICT(file_id, field) DO NOTHING";  // an applied or undone proposal holds the field
    conn_.execute(sql, values_);
    values_.clear();
    rows_ = 0;
  }

  long long added() const { return added_; }

 private:
  static constexpr std::size_t BATCH = 500;
  db::Connection& conn_;
  std::int64_t next_id_;
  db::Params values_;
  std::size_t rows_ = 0;
  long long added_ = 0;
};

// The proposals of one file row: genre and year from the lookup, the language label for the
// comment. `labels` caches code → label for the build.
void propose_for(const db::Row& f, const std::string& comment_lang,
                 std::unordered_map<std::string, std::string>& labels, ProposalBatch& batch) {
  const std::int64_t id = f["id"].as_int();
  const double s = number_or_0(f["ac_score"]);
  const bool high = s >= HIGH_MATCH;
  const bool weak = s < WEAK_MATCH;
  const std::string_view source = high ? "acoustid" : "suche";
  auto lk_genre = text_of(f["lk_genre"]);
  if (empty(text_of(f["genre"])) && !empty(lk_genre)) {
    const auto votes = static_cast<long long>(number_or_0(f["lk_genre_votes"]));
    batch.add(id, "genre", std::nullopt, *lk_genre, source, weak ? RED : _genre_conf(high, votes),
              std::to_string(votes));
  }
  auto lk_year = text_of(f["lk_year"]);
  if (empty(text_of(f["year"])) && !empty(lk_year))
    batch.add(id, "year", std::nullopt, *lk_year, source, high ? GREEN : weak ? RED : YELLOW, std::nullopt);
  auto comment = text_of(f["comment"]);
  if (langnames::has_label(comment)) return;
  auto lang = _lang_proposal(f);
  if (!lang) return;
  auto [it, added] = labels.try_emplace(lang->code);
  if (added) it->second = langnames::comment_label(lang->code, comment_lang);
  std::optional<std::string> note;
  if (lang->source == "whisper" && lang->code != "zxx") {
    // Cut toward zero from the double product: 0.29 gives 28 %, as 0.29 * 100 is 28.999…
    const double p = number_or_0(f["lang_prob"]);
    note = std::to_string(static_cast<long long>(std::trunc(p * 100))) + " %";
  }
  batch.add(id, "comment", comment, _append_label(comment, it->second), lang->source, lang->confidence, note);
}

}  // namespace

// Rows the proposal build reads at once.
constexpr std::int64_t BUILD_PAGE_ROWS = 4096;

long long build(db::Connection& conn, const std::string& comment_lang) {
  try {
    conn.execute("DELETE FROM proposals WHERE status IN ('pending', 'skipped', 'error')");
    std::unordered_map<std::string, std::string> labels;  // code → label, looked up once per build
    ProposalBatch batch(conn);
    // Only the columns the rules look at (the fingerprints would make this read many times larger),
    // a page of rows at a time in id order: a million rows at once took some 470 MB.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      const auto files = conn.query(
          "SELECT id, genre, year, comment, ac_score, lk_year, lk_genre, lk_genre_votes, lk_lang, lang_code, "
          "lang_prob FROM files WHERE error IS NULL AND lookup_done != 0 AND id > ? ORDER BY id LIMIT ?",
          {after, BUILD_PAGE_ROWS});
      for (const auto& f : files) propose_for(f, comment_lang, labels, batch);
      if (files.size() < static_cast<std::size_t>(BUILD_PAGE_ROWS)) break;
      after = files.back()["id"].as_int();
    }
    batch.flush();
    conn.commit();
    return batch.added();
  } catch (...) {
    rollback_quietly(conn);
    throw;
  }
}

// ---- review ---------------------------------------------------------------------------------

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

// ---- apply and undo -------------------------------------------------------------------------

long long apply(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids,
                const std::optional<std::string>& confidence) {
  std::vector<db::Row> selected;
  if (ids) {
    if (ids->empty()) return 0;
    // A list longer than the engine's parameter limit fails here, before any file is touched.
    selected = conn.query(
        "SELECT p.id, f.path, p.file_id, p.field, p.new FROM proposals p JOIN files f ON f.id = p.file_id "
        "WHERE p.status = 'pending' AND p.id IN (" +
            placeholders(ids->size()) + ") ORDER BY p.id",
        id_params(*ids));
  } else {
    if (!confidence) return 0;
    selected = conn.query(
        "SELECT p.id, f.path, p.file_id, p.field, p.new FROM proposals p JOIN files f ON f.id = p.file_id "
        "WHERE p.status = 'pending' AND p.confidence = ? ORDER BY p.id",
        {*confidence});
  }
  const Groups groups = group_by_path(selected);
  if (groups.empty()) return 0;
  conn.commit();  // no turn may wait for a busy file while its connection holds the write lock
  long long written = 0;
  for (const auto& [path, group] : groups) written += apply_turn(conn, path, group);
  return written;
}

long long undo(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids) {
  if (ids && ids->empty()) return 0;
  // The newest backup naming a proposal is the one written when it was applied: an older one may
  // name a deleted proposal whose id was given again. Backups are never deleted, so the newest is
  // the one with the highest id.
  // The proposals of a file that lies in the duplicates folder are undone there, under its new name.
  std::string filter;
  db::Params params;
  if (ids) {
    filter = " AND p.id IN (" + placeholders(ids->size()) + ")";
    params = id_params(*ids);
    const db::Params again = params;
    params.insert(params.end(), again.begin(), again.end());
  }
  const auto rows = conn.query(
      "WITH newest AS (SELECT proposal_id, max(id) AS backup_id FROM backups GROUP BY proposal_id) "
      "SELECT p.id, f.path, n.backup_id, 0 FROM proposals p JOIN newest n ON n.proposal_id = p.id "
      "JOIN files f ON f.id = p.file_id WHERE p.status = 'applied'" +
          filter +
          " UNION ALL SELECT p.id, m.dst, n.backup_id, 1 FROM moved_proposals p JOIN newest n ON "
          "n.proposal_id = p.id JOIN moves m ON m.id = p.move_id WHERE p.status = 'applied' AND m.undone = "
          "0" +
          filter + " ORDER BY 1",
      params);

  std::vector<UndoTurn> turns;
  std::map<std::pair<std::string, bool>, std::size_t> index;
  for (const auto& r : rows) {
    const bool moved = r[3].as_int() != 0;
    auto [it, added] = index.try_emplace({r[1].as_text(), moved}, turns.size());
    if (added) turns.push_back(UndoTurn{r[1].as_text(), moved, {}});
    turns[it->second].selected.emplace_back(r[0].as_int(), r[2].as_int());
  }
  if (turns.empty()) return 0;
  conn.commit();
  long long restored = 0;
  for (const UndoTurn& turn : turns) restored += undo_turn(conn, turn);
  return restored;
}

void recover(db::Connection& conn) {
  for (const auto& r : conn.query("SELECT id, path, data FROM journal WHERE kind = ? ORDER BY id",
                                  {std::string(JOURNAL_KIND)})) {
    const std::string path = r[1].as_text();
    FileTurn turn(path);
    try {
      const auto data = nlohmann::json::parse(r[2].as_text());
      const tags::Changes written = changes_of(data.at("written")),
                          replaced = changes_of(data.at("replaced"));
      const tags::Entries replaced_entries =
          entries_of(data.value("replaced_entries", nlohmann::json::array()));
      const tags::TagSet now = tags::read(path);
      if (holds(now, written) && !holds(now, replaced)) {
        put_back(path, replaced_entries, replaced);
        refresh_row(conn, path, in_duplicates_folder(conn, path));
        logger()->warn("Writing {} was interrupted; the earlier values are restored", path);
      }
    } catch (const std::exception& e) {
      logger()->error("Interrupted write of {} cannot be settled: {}", path, e.what());
    }
    db::journal_close(conn, r[0].as_int());
    conn.commit();
  }
}

}  // namespace tonwart::proposals
