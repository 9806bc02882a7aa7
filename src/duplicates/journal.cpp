// The journal of file moves that makes them safe against a killed process, the database half of a
// move, and putting a file back when that half fails.
#include <spdlog/spdlog.h>

#include <fstream>

#include "common/error.h"
#include "common/log.h"
#include "duplicates/moves_internal.h"

namespace tonwart::duplicates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view JOURNAL_KIND = "move";

// Whether `copy` is a regular file whose bytes begin `original`'s: what a copy cut short leaves.
bool is_partial_copy(const fs::path& copy, const fs::path& original) {
  std::error_code ec;
  if (fs::symlink_status(copy, ec).type() != fs::file_type::regular) return false;
  std::ifstream a(copy, std::ios::binary), b(original, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    const auto got = a.gcount();
    if (got == 0) return true;
    b.read(y.data(), got);
    if (b.gcount() != got || !std::equal(x.begin(), x.begin() + got, y.begin())) return false;
  }
}

// Settles one journal entry: the file goes to where the database has it.
void settle(const fs::path& from, const fs::path& to) {
  if (lexists(from)) {
    // The move had not happened, or a copy to another disk was cut short: `to` was free when the
    // entry was written, so what lies there now is that copy.
    if (is_partial_copy(to, from)) {
      fs::remove(to);
      logger()->warn("Removed the incomplete copy {}", to.string());
    }
  } else if (lexists(to)) {
    // The file moved, but the database never learned it: back to where the database has it.
    if (from.has_parent_path()) fs::create_directories(from.parent_path());
    if (move_file(to, from))
      logger()->warn("Moving {} was interrupted; the file is back in its place", from.string());
    else
      logger()->error("Moving {} was interrupted; its place is taken, the file lies at {}", from.string(),
                      to.string());
  } else {
    logger()->error("Interrupted move: neither {} nor {} found", from.string(), to.string());
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("duplicates");
  return l;
}

std::mutex& moves_mutex() {
  static std::mutex m;
  return m;
}

void close_journal(db::Connection& conn, const std::optional<std::int64_t>& entry) noexcept {
  if (!entry) return;
  try {
    db::journal_close(conn, *entry);
    conn.commit();
  } catch (const std::exception& e) {
    logger()->error("Journal entry {} not removed: {}", *entry, e.what());
  }
}

Journaled journaled_move(db::Connection& conn, const Place& from, const Place& to) {
  Journaled out;
  if (!conn.in_transaction())
    out.entry = db::journal_open(conn, JOURNAL_KIND, from.path.string(), to.path.string(), "");
  try {
    out.moved = move_file(from, to);
  } catch (...) {
    close_journal(conn, out.entry);
    throw;
  }
  if (!out.moved) {
    close_journal(conn, out.entry);
    out.entry.reset();
    return out;
  }
  // Descriptors of its own: the caller's may be closed before the file has to go back.
  auto ends = std::make_shared<MoveEnds>();
  ends->from_dir = platform::duplicate(from.dir);
  ends->to_dir = platform::duplicate(to.dir);
  ends->from = {ends->from_dir.get(), from.name, from.path};
  ends->to = {ends->to_dir.get(), to.name, to.path};
  out.ends = std::move(ends);
  return out;
}

void recover_moves(db::Connection& conn) {
  for (const auto& r : conn.query("SELECT id, path, target FROM journal WHERE kind = ? ORDER BY id",
                                  {std::string(JOURNAL_KIND)})) {
    const fs::path from = r[1].as_text(), to = r[2].as_text();
    try {
      settle(from, to);
    } catch (const std::exception& e) {
      logger()->error("Interrupted move of {} cannot be settled: {}", from.string(), e.what());
    }
    db::journal_close(conn, r[0].as_int());
    conn.commit();
  }
}

Turn::Turn(db::Connection& conn) : conn_(conn), nested_(conn.in_transaction()) {
  if (nested_) conn_.execute_script("SAVEPOINT duplicates_turn");
}

void Turn::discard() noexcept {
  try {
    if (!conn_.in_transaction()) return;  // the engine already rolled back
    if (nested_)
      conn_.execute_script("ROLLBACK TO duplicates_turn; RELEASE duplicates_turn");
    else
      conn_.rollback();
  } catch (const std::exception& e) {
    logger()->error("Database rollback failed: {}", e.what());
    try {
      conn_.rollback();
    } catch (...) {
    }
  }
}

void put_back(const Journaled& move, std::exception_ptr failure, const std::function<void()>& back_in_place) {
  if (!move.ends) std::rethrow_exception(failure);  // nothing moved, so nothing goes back
  const Place& now = move.ends->to;
  const Place& before = move.ends->from;
  try {
    if (!move_file(now, before))
      throw tonwart::Error("der alte Platz ist inzwischen belegt: " + before.path.string());
    back_in_place();
  } catch (const std::exception& back) {
    const std::string first = message_of(failure);
    logger()->error("The file could not be put back ({}); it lies at {}", back.what(), now.path.string());
    throw tonwart::Error(first + "; Datei liegt jetzt unter " + now.path.string() + " (" + back.what() + ")");
  }
  std::rethrow_exception(failure);
}

}  // namespace tonwart::duplicates
