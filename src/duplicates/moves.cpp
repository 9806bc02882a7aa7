// Moving duplicates into the duplicates folder, file by file, each move recorded with a snapshot of
// the file's row.
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <unordered_set>

#include "common/clock.h"
#include "common/error.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/moves_internal.h"
#include "duplicates/ranking.h"
#include "library/file_turns.h"
#include "library/scanner.h"
#include "library/settings.h"
#include "platform/files.h"

namespace tonwart::duplicates {

namespace fs = std::filesystem;

void check_dup_dir(const std::string& root) {
  const fs::path dir = fs::path(root) / scanner::DUP_DIR;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    platform::throw_errno(errno, dir.string());
  }
  if (!S_ISDIR(st.st_mode))
    throw NotARealFolder("Der Ordner Duplikate ist kein echter Ordner: " + dir.string());
}

namespace {

enum class Outcome { done, wait_for_links };

// What one call of move_files shares between its files' turns.
struct Call {
  db::Connection& conn;
  const std::string& root;
  const LinkTargets& links;
  const std::vector<std::string> reference;  // the reference folders, read once per call
  std::vector<std::int64_t>& moved;
  MoveCounts* counts;

  void skip() const {
    if (counts) ++counts->skipped;
  }
  void fail(const std::string& path, const std::exception& e) const {
    logger()->error("Moving {} failed: {}", path, e.what());
    if (counts) ++counts->failed;
  }
};

// Throws unless the entry is still the file the grouping judged: same kind, same size, same time.
// A link moves no audio, and its target's size and time change with every tag write through the
// target's own row: for an indexed link, being a link to a file is enough.
void check_unchanged(const std::string& root, const db::Row& row, const std::string& src) {
  const db::Value link = row["is_link"];
  const bool indexed_link = link.is_int() && link.as_int() != 0;
  const auto now =
      scanner::check_indexed(root, src, link.is_int() ? std::optional<bool>(indexed_link) : std::nullopt);
  const db::Value size = row["size"], mtime = row["mtime"];
  const bool judged_content = !(now.link && indexed_link);
  if (judged_content &&
      (!size.is_int() || size.as_int() != now.size || !mtime.is_real() || mtime.as_real() != now.mtime))
    throw tonwart::Error("Die Datei wurde seit dem Einlesen verändert: " + src);
}

// Whether the file is a group's file to keep or a protected one, the user chose to keep it, or it
// lies in a reference folder.
bool kept(const Call& call, std::int64_t id, const std::string& path) {
  return below_any(path, call.reference) ||
         call.conn
             .query_one(
                 "SELECT 1 WHERE EXISTS (SELECT 1 FROM dup_members WHERE file_id = ? AND role IN "
                 "('keep', 'protected')) OR EXISTS (SELECT 1 FROM keep_choices WHERE path = ?)",
                 {id, path})
             .has_value();
}

// Moves the file to its place in the duplicates folder (a free name there); `dst` is set to it.
// It leaves the folder reached from the root through real folders only, as its check went, and
// goes into real folders: a folder on either way swapped for a link meanwhile would otherwise
// bring a file in from outside the library, or send it out, under records naming library paths.
Journaled move_into_dup_dir(const Call& call, const std::string& src, const std::string& rel, fs::path& dst) {
  const platform::Fd from_dir = open_real_folders(call.root, folders_of(rel));
  const Place from{from_dir.get(), fs::path(rel).filename().string(), src};
  std::vector<std::string> parts{std::string(scanner::DUP_DIR)};
  for (auto& f : folders_of(rel)) parts.push_back(std::move(f));
  const platform::Fd to_dir = make_real_folders(call.root, parts);
  // A name can be taken between looking and moving (by another program): then the next one.
  Journaled move;
  for (int attempt = 0; attempt < 100 && !move.moved; ++attempt) {
    dst = _free_target(to_dir.get(), fs::path(call.root) / scanner::DUP_DIR / rel);
    move = journaled_move(call.conn, from, Place{to_dir.get(), dst.filename().string(), dst});
  }
  if (!move.moved) throw tonwart::Error("Kein freier Name im Ordner Duplikate für " + src);
  return move;
}

// The database half of a file that has moved: the move record with the row's snapshot, the row
// gone, committed. On failure the file goes back (put_back) and the failure is thrown.
void record_move(const Call& call, const db::Row& row, const std::string& src, const fs::path& dst,
                 const Journaled& move) {
  const std::int64_t id = row["id"].as_int();
  const db::Blob snap = snapshot(row);
  std::optional<Turn> turn;
  try {
    turn.emplace(call.conn);
    const double now = clock::now_seconds();
    call.conn.execute("INSERT INTO moves (file_id, src, dst, ts, snapshot) VALUES (?, ?, ?, ?, ?)",
                      {id, src, dst.string(), now, snap});
    const std::int64_t move_id = call.conn.last_insert_rowid();
    park_changes(call.conn, id, move_id);
    const auto groups = groups_of(call.conn, id);
    carry_unticks(call.conn, groups, src);  // the others' unticks hold in the group left behind
    call.conn.execute("DELETE FROM files WHERE id = ?", {id});
    // Each commit leaves whole groups: none with a single member, none with stale orders.
    settle_groups(call.conn, groups);
    if (move.entry) db::journal_close(call.conn, *move.entry);
    call.conn.commit();
    call.moved.push_back(move_id);
  } catch (...) {
    auto failure = std::current_exception();
    if (turn) turn->discard();
    put_back(move, failure, [&] { close_journal(call.conn, move.entry); });
  }
}

// One file's move: checks, the file, then its database half. `links_may_go` allows waiting for
// links to this file that are to be moved in the same call (their target must not leave first).
Outcome move_one(const Call& call, std::int64_t id, const std::unordered_set<std::int64_t>* links_may_go) {
  const auto first = call.conn.query_one("SELECT path FROM files WHERE id = ?", {id});
  if (!first) return Outcome::done;
  // The file's turn: no tag write of it runs meanwhile. Its row is read again under the turn.
  file_turns::FileTurn file_turn((*first)[0].as_text());
  const auto row = call.conn.query_one("SELECT * FROM files WHERE id = ? AND path = ?", {id, (*first)[0]});
  if (!row) return Outcome::done;
  const std::string src = (*row)["path"].as_text();
  const auto rel = relative_to_root(src, call.root);
  if (!rel) {
    // A row kept from an earlier root: where it belongs in the duplicates folder is unknown.
    logger()->warn("{} does not lie below the music folder {} and stays where it is", src, call.root);
    call.skip();
    return Outcome::done;
  }
  if (kept(call, id, src)) {
    // Whoever asks: the file a group keeps, the one the user chose to keep and a reference file stay.
    logger()->warn("{} is the file to keep and stays where it is", src);
    call.skip();
    return Outcome::done;
  }
  if (const auto pointing = call.links.pointing_at(call.conn, src); !pointing.empty()) {
    if (links_may_go && std::all_of(pointing.begin(), pointing.end(),
                                    [&](std::int64_t l) { return links_may_go->contains(l); }))
      return Outcome::wait_for_links;
    logger()->info("{} stays: a link in the library points at it", src);
    call.skip();
    return Outcome::done;
  }
  Journaled move;
  fs::path dst;
  try {
    check_unchanged(call.root, *row, src);
    move = move_into_dup_dir(call, src, *rel, dst);
  } catch (const db::DbError&) {
    throw;
  } catch (const std::exception& e) {
    call.fail(src, e);
    return Outcome::done;
  }
  record_move(call, *row, src, dst, move);
  return Outcome::done;
}

}  // namespace

std::vector<std::int64_t> move_files(db::Connection& conn, const std::string& root,
                                     std::span<const std::int64_t> file_ids, MoveCounts* counts) {
  std::lock_guard order(moves_mutex());
  check_dup_dir(root);
  const LinkTargets links(conn);
  std::vector<std::int64_t> moved, waiting;
  const Call call{conn, root, links, settings::reference_folders(conn), moved, counts};
  const std::unordered_set<std::int64_t> requested(file_ids.begin(), file_ids.end());
  for (const std::int64_t id : file_ids)
    if (move_one(call, id, &requested) == Outcome::wait_for_links) waiting.push_back(id);
  // The files whose links were all to go: once those have gone (or failed and stayed).
  for (const std::int64_t id : waiting) move_one(call, id, nullptr);
  return moved;
}

}  // namespace tonwart::duplicates
