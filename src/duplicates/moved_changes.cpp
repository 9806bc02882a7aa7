// The applied changes of a file that lies in the duplicates folder: its row goes with the move, so
// its applied and undone proposals wait under the move record (table moved_proposals) and go back
// to its row when the move is undone. A tag write on the moved file (an undo of those changes)
// renews the move's snapshot, so that the row comes back as the file now is.
#include "duplicates/moves_internal.h"
#include "library/scanner.h"
#include "library/tags.h"

namespace tonwart::duplicates {

void park_changes(db::Connection& conn, std::int64_t file_id, std::int64_t move_id) {
  conn.execute(
      "INSERT INTO moved_proposals (id, move_id, field, old, new, source, confidence, note, status) "
      "SELECT id, ?, field, old, new, source, confidence, note, status FROM proposals "
      "WHERE file_id = ? AND status IN ('applied', 'undone')",
      {move_id, file_id});
}

void unpark_changes(db::Connection& conn, std::int64_t move_id, std::int64_t file_id) {
  // A row that stood at the path before (whose file had gone) may hold pending proposals for the
  // same fields: what the file really carries wins.
  conn.execute(
      "DELETE FROM proposals WHERE file_id = ? AND field IN (SELECT field FROM moved_proposals WHERE "
      "move_id = ?)",
      {file_id, move_id});
  conn.execute(
      "INSERT INTO proposals (id, file_id, field, old, new, source, confidence, note, status) "
      "SELECT id, ?, field, old, new, source, confidence, note, status FROM moved_proposals WHERE move_id = "
      "?",
      {file_id, move_id});
  conn.execute("DELETE FROM moved_proposals WHERE move_id = ?", {move_id});
}

void refresh_moved_file(db::Connection& conn, const std::string& dst) {
  const auto move = conn.query_one(
      "SELECT id, snapshot FROM moves WHERE dst = ? AND undone = 0 ORDER BY id DESC LIMIT 1", {dst});
  if (!move || !(*move)[1].is_blob()) return;
  auto cols = read_snapshot((*move)[1].as_blob());
  const scanner::FileStatus st = scanner::file_status(dst);
  const tags::TagSet t = tags::read(dst);
  set_column(cols, "size", st.size);
  set_column(cols, "mtime", st.mtime);
  set_column(cols, "hash", scanner::file_hash(dst, static_cast<std::uintmax_t>(st.size)));
  for (const char* field : {"artist", "title", "album", "genre", "year", "comment"})
    set_column(cols, field, db::Value(t[field]));
  conn.execute("UPDATE moves SET snapshot = ? WHERE id = ?", {snapshot_of(cols), (*move)[0].as_int()});
}

}  // namespace tonwart::duplicates
