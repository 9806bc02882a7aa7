#include <algorithm>

#include "common/log.h"
#include "library/file_turns.h"
#include "library/tags.h"
#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

namespace {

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

}  // namespace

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

namespace {

// The fields of `values` that have no captured entries: backed up before the entries were kept, or
// fields that are no tag field; they are written back by their old value.
tags::Changes plain_values(const tags::Entries& entries, const tags::Changes& values) {
  tags::Changes plain;
  for (const auto& [field, value] : values)
    if (!entry_of(entries, field)) plain.emplace_back(field, value);
  return plain;
}

}  // namespace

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

namespace {

using file_turns::FileTurn;

}  // namespace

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
