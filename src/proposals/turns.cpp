#include <algorithm>
#include <cmath>
#include <limits>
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
#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

namespace test_seam {
void (*on_step)(TurnStep step, const std::string& path) = nullptr;
}  // namespace test_seam

namespace {

double now() {
  return clock::now_seconds();
}

// The first `n` characters of a message (strings::utf8_prefix_chars).
std::string cut(std::string_view text, std::size_t n) {
  return std::string(strings::utf8_prefix_chars(text, n));
}

// The label a comment proposal carries: what follows the last " | " of its new comment.
std::string label_of(const std::string& new_comment) {
  auto at = new_comment.rfind(" | ");
  return at == std::string::npos ? new_comment : new_comment.substr(at + 3);
}

// A file's turn must not interleave with another turn on it: another apply or undo, or a move.
using file_turns::FileTurn;

}  // namespace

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

namespace {

// The proposals of a turn are no longer the ones it read: nothing of the turn is kept.
struct ProposalsChanged : std::runtime_error {
  ProposalsChanged() : std::runtime_error("the proposals changed while the file's turn was prepared") {}
};

}  // namespace

// Re-reads the file for its row. The tags are already in the file and the backups staged, so a
// failure here must not cost them: the row keeps its old values, and the next scan finds the file
// changed and reads it again.
// A file that lies in the duplicates folder (`moved`) has no row: the snapshot its move keeps is
// renewed instead.
void refresh_row(db::Connection& conn, const std::string& path, bool moved) {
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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

// What one undo turn writes back: the proposals, every field with the value it had (what the file
// reads after the undo), and the entries the apply replaced where the backup keeps them.
struct UndoPlan {
  std::vector<Proposal> props;
  tags::Changes changes;
  tags::Entries entries;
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

}  // namespace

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

}  // namespace tonwart::proposals
