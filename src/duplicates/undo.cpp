// Undoing moves: each file back to its old place, its row restored from the move's snapshot.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/error.h"
#include "duplicates/moves_internal.h"
#include "library/file_turns.h"
#include "library/scanner.h"
#include "library/settings.h"
#include "platform/files.h"

namespace tonwart::duplicates {

namespace fs = std::filesystem;

namespace {

using SnapshotColumns = std::vector<std::pair<std::string, db::Value>>;

std::vector<Move> read_moves(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& ids) {
  std::vector<db::Row> rows;
  const char* columns = "SELECT id, file_id, src, dst, ts, snapshot, undone FROM moves WHERE undone = 0";
  if (!ids) {
    rows = conn.query(std::string(columns) + " ORDER BY id DESC");
  } else {
    nlohmann::json list = *ids;
    rows = conn.query(std::string(columns) + " AND id IN (SELECT value FROM json_each(?)) ORDER BY id DESC",
                      {list.dump()});
  }
  std::vector<Move> out;
  for (const db::Row& r : rows) {
    Move m;
    m.id = r[0].as_int();
    m.file_id = r[1].opt_int().value_or(0);
    m.src = r[2].as_text();
    m.dst = r[3].as_text();
    m.ts = r[4].opt_real().value_or(0);
    if (r[5].is_blob()) m.snapshot = r[5].as_blob();
    if (r[5].is_text()) m.snapshot = db::Blob(r[5].as_text().begin(), r[5].as_text().end());
    m.undone = r[6].as_int();
    out.push_back(std::move(m));
  }
  return out;
}

// Stages the row of `src` from a snapshot's columns, replacing a row with that path. The row gets
// `id`, the one it had before the move, unless another row has taken it meanwhile.
void stage_row(db::Connection& conn, SnapshotColumns cols, const std::string& src, std::int64_t id) {
  // Column names come from stored data: only names of the table's own columns go into the SQL.
  std::vector<std::string> known;
  for (const db::Row& r : conn.query("SELECT name FROM pragma_table_info('files')"))
    known.push_back(r[0].as_text());
  std::string names, marks;
  db::Params params;
  for (auto& [name, value] : cols) {
    if (name == "id" || std::find(known.begin(), known.end(), name) == known.end())
      throw tonwart::Error("Schnappschuss unlesbar: unbekannte Spalte " + name);
    if (!names.empty()) names += ", ", marks += ", ";
    names += "\"" + name + "\"";
    marks += "?";
    params.push_back(std::move(value));
  }
  conn.execute("DELETE FROM files WHERE path = ?", {src});
  if (id > 0 && !conn.query_one("SELECT 1 FROM files WHERE id = ?", {id})) {
    names += ", id";
    marks += ", ?";
    params.emplace_back(id);
  }
  conn.execute("INSERT INTO files (" + names + ") VALUES (" + marks + ")", params);
}

// Moves the file of `m` back to its old place; nothing moved when the place was taken meanwhile.
// Throws when the way back cannot be made.
Journaled move_back(db::Connection& conn, const std::string& root, const Move& m) {
  const fs::path src(m.src), dst(m.dst);
  // Out of the duplicates folder and back below the root only through real folders, held open for
  // the move: a folder swapped for a link would send the file out of the library, or bring another
  // one in from outside. A record from an earlier root goes by its paths.
  platform::Fd from_dir, to_dir;
  if (const auto rel = relative_to_root(m.dst, root))
    from_dir = open_real_folders(root, folders_of(*rel));
  else
    from_dir = open_folder(dst.parent_path());
  if (const auto rel = relative_to_root(m.src, root)) {
    to_dir = make_real_folders(root, folders_of(*rel));
  } else {
    if (src.has_parent_path()) fs::create_directories(src.parent_path());
    to_dir = open_folder(src.parent_path());
  }
  return journaled_move(conn, Place{from_dir.get(), dst.filename().string(), dst},
                        Place{to_dir.get(), src.filename().string(), src});
}

// The database half of a file that is back: its row, the move marked undone, committed. On a
// database failure the file goes back into the duplicates folder and the failure is thrown; when
// the file cannot be read for its row, it goes back as well, and false is returned.
bool record_undo(db::Connection& conn, const Move& m, const Journaled& move) {
  std::optional<Turn> turn;
  try {
    turn.emplace(conn);
    _restore_row(conn, m, m.src);
    // The applied changes come back with the file: still listed, still undoable.
    unpark_changes(conn, m.id, conn.scalar("SELECT id FROM files WHERE path = ?", {m.src}).as_int());
    conn.execute("UPDATE moves SET undone = 1 WHERE id = ?", {m.id});
    if (move.entry) db::journal_close(conn, *move.entry);
    conn.commit();
    return true;
  } catch (const db::DbError&) {
    auto failure = std::current_exception();
    if (turn) turn->discard();
    put_back(move, failure, [&] { close_journal(conn, move.entry); });
  } catch (const std::exception& e) {
    if (turn) turn->discard();
    try {
      put_back(move, std::current_exception(), [&] { close_journal(conn, move.entry); });
    } catch (const std::exception&) {
    }
    logger()->error("Putting back {} failed: {}", m.src, e.what());
  }
  return false;
}

// One move's undo; whether its file was restored.
bool undo_one(db::Connection& conn, const std::string& root, const Move& m) {
  file_turns::FileTurn file_turn(m.src);
  // The file in the duplicates folder may meanwhile have its changes undone under that name.
  file_turns::FileTurn moved_turn(m.dst);
  // Still standing? Another request may have undone it since it was read.
  if (!conn.query_one("SELECT 1 FROM moves WHERE id = ? AND undone = 0", {m.id})) return false;
  // A moved link is moved as a link and may point nowhere from the duplicates folder; anything else
  // that now lies at dst (a folder, a pipe) is not what was moved there.
  struct stat st;
  if (::lstat(m.dst.c_str(), &st) != 0 || lexists(m.src)) return false;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    logger()->warn("{} is no longer a file and stays in the duplicates folder", m.dst);
    return false;
  }
  Journaled move;
  try {
    move = move_back(conn, root, m);
  } catch (const db::DbError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("Putting back {} failed: {}", m.src, e.what());
    return false;
  }
  if (!move.moved) return false;  // the old place was taken meanwhile: the move stays standing
  return record_undo(conn, m, move);
}

}  // namespace

void _restore_row(db::Connection& conn, const Move& move, const std::string& src) {
  if (!move.snapshot || move.snapshot->empty()) {
    scanner::index_file(conn, src);
    return;
  }
  auto cols = read_snapshot(*move.snapshot);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(src, ec)) && !fs::exists(src, ec)) {
    // A link whose target is not back yet (it may still lie in the duplicates folder, to be
    // restored by a later turn): its row comes back as it was; the next scan looks at it again.
    set_column(cols, "path", src);
    stage_row(conn, std::move(cols), src, move.file_id);
    return;
  }
  const scanner::FileStatus now = scanner::file_status(src);
  auto find = [&](std::string_view name) {
    return std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.first == name; });
  };
  // Another file of the same size may have been put in its place meanwhile: only the very file
  // the snapshot describes (same size, same modification time) gets its old results back.
  auto size = find("size");
  auto mtime = find("mtime");
  if (size == cols.end() || !size->second.is_int() || size->second.as_int() != now.size ||
      mtime == cols.end() || !mtime->second.is_real() || mtime->second.as_real() != now.mtime) {
    scanner::index_file(conn, src);  // the file changed while it lay in the duplicates folder
    return;
  }
  set_column(cols, "path", src);
  set_column(cols, "mtime", now.mtime);
  stage_row(conn, std::move(cols), src, move.file_id);
}

std::int64_t standing_moves(db::Connection& conn) {
  return conn.scalar("SELECT count(*) FROM moves WHERE undone = 0").as_int();
}

std::int64_t undo_moves(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& move_ids) {
  std::lock_guard order(moves_mutex());
  const std::vector<Move> moves = read_moves(conn, move_ids);
  const std::string root = settings::root(conn).value_or("");
  std::int64_t restored = 0;
  for (const Move& m : moves) restored += undo_one(conn, root, m);
  _cleanup_empty_dirs(moves);
  return restored;
}

namespace {

// The place of the duplicates folder that holds `dst`: the folder above it and the folders from it
// down to dst's own; nothing when no folder on dst's way is named so.
std::optional<std::pair<fs::path, std::vector<std::string>>> dup_dir_folders(const fs::path& dst) {
  std::vector<std::string> parts;
  for (const auto& part : dst.parent_path()) parts.push_back(part.string());
  const auto at = std::find(parts.rbegin(), parts.rend(), std::string(scanner::DUP_DIR));
  if (at == parts.rend()) return std::nullopt;
  const auto first = std::prev(at.base());
  fs::path base;
  for (auto it = parts.begin(); it != first; ++it) base /= *it;
  return std::pair{base, std::vector<std::string>(first, parts.end())};
}

}  // namespace

void _cleanup_empty_dirs(std::span<const Move> moves) {
  for (const Move& m : moves) {
    const auto place = dup_dir_folders(m.dst);
    if (!place) continue;
    const auto& [base, parts] = *place;
    // Each folder opened below the one above it without following a link, and removed relative to
    // it: a folder swapped for a link meanwhile is neither followed out of the library nor removed.
    std::vector<platform::Fd> dirs;
    dirs.push_back(platform::open_at(AT_FDCWD, base.empty() ? "." : base.string(), O_RDONLY | O_DIRECTORY));
    for (const auto& part : parts) {
      if (!dirs.back().valid()) break;
      dirs.push_back(platform::open_real_folder_at(dirs.back().get(), part));
    }
    if (!dirs.back().valid()) continue;  // a folder on the way is missing, or no real folder
    fs::path shown = base;
    for (const auto& part : parts) shown /= part;
    for (std::size_t i = parts.size(); i-- > 0; shown = shown.parent_path()) {
      if (platform::remove_folder_at(dirs[i].get(), parts[i])) continue;
      if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR || errno == ENOENT) break;
      throw fs::filesystem_error("cannot remove folder", shown,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

}  // namespace tonwart::duplicates
