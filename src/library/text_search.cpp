#include "library/text_search.h"

#include <algorithm>
#include <vector>

#include "common/strings.h"

namespace tonwart::text_search {

namespace {

// The highest id the tables hold: every file up to it is in them, the files above are not.
constexpr std::string_view INDEXED_UP_TO =
    "coalesce((SELECT max(id) FROM file_texts), -9223372036854775807 - 1)";

constexpr std::int64_t CATCH_UP_ROWS = 10'000;

// A stretch longer than this asks the index for its first characters only; the pattern checks it.
constexpr std::size_t MAX_PHRASE_CHARS = 32;

bool starts_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
}

}  // namespace

// Every stretch of at least three characters between the wildcards of the folded text becomes a
// phrase of the index's query language (a quote inside doubled), all of them required. A phrase
// is the stretch's runs of three characters one after the other in one text, which is exactly the
// stretch standing in that text: a text without wildcards needs nothing more than its phrase.
FileFilter::FileFilter(std::string_view text) {
  const std::string folded = strings::fold_for_search(text);
  pattern_ = "%" + folded + "%";
  bool whole = true;  // whether the phrases say all that the pattern says
  std::size_t start = 0;
  while (start <= folded.size()) {
    std::size_t end = folded.find_first_of("%_", start);
    if (end == std::string::npos) end = folded.size();
    if (end != folded.size()) whole = false;
    std::vector<std::size_t> chars;  // the byte offsets of the stretch's characters, and its end
    for (std::size_t i = start; i < end; ++i)
      if (starts_character(folded[i])) chars.push_back(i);
    chars.push_back(end);
    const std::size_t count = chars.size() - 1;
    const std::string phrase = folded.substr(start, chars[std::min(count, MAX_PHRASE_CHARS)] - start);
    // A NUL would end the query early.
    if (count < 3 || count > MAX_PHRASE_CHARS || phrase.find('\0') != std::string::npos) whole = false;
    if (count >= 3 && phrase.find('\0') == std::string::npos) {
      if (!match_.empty()) match_ += " AND ";
      match_ += '"';
      for (const char ch : phrase) match_ += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      match_ += '"';
    }
    start = end + 1;
  }
  exact_ = whole && !match_.empty();
  literal_ = folded.find_first_of(std::string_view("%_\n\0", 4)) == std::string::npos;
}

void catch_up(db::Connection& conn) {
  // In id order, so that a stop between commits leaves the tables holding every file up to their
  // highest id.
  static const std::string texts =
      "INSERT INTO file_texts (id, path, artist, title) "
      "SELECT id, search_fold(path), search_fold(artist), search_fold(title) FROM files WHERE id > ? "
      "ORDER BY id LIMIT ?";
  static const std::string index =
      "INSERT INTO file_search (rowid, path, artist, title) SELECT id, path, artist, title FROM file_texts "
      "WHERE id > ?";
  const std::string up_to = "SELECT " + std::string(INDEXED_UP_TO);
  for (;;) {
    // The highest id is read under the write lock, so that a catch-up of another connection
    // cannot take the same files meanwhile.
    if (!conn.in_transaction()) conn.execute_script("BEGIN IMMEDIATE");
    const std::int64_t after = conn.scalar(up_to).as_int();
    const bool more = conn.execute(texts, {after, CATCH_UP_ROWS}) > 0;
    if (more) conn.execute(index, {after});
    conn.commit();
    if (!more) break;
  }
}

std::int64_t FileFilter::candidates(db::Connection& conn, std::int64_t cap) const {
  if (match_.empty()) return cap + 1;
  static const std::string sql =
      "SELECT (SELECT count(*) FROM (SELECT rowid FROM file_search WHERE file_search MATCH ?1 LIMIT ?2)) + "
      "(SELECT count(*) FROM (SELECT id FROM files WHERE id > " +
      std::string(INDEXED_UP_TO) + " LIMIT ?2))";
  return conn.scalar(sql, {match_, cap + 1}).as_int();
}

std::string FileFilter::ids_sql(db::Params& params) const {
  // The pattern, on the stored folded texts, decides, unless the phrases alone say it all.
  std::string sql;
  if (exact_) {
    sql = "SELECT rowid FROM file_search WHERE file_search MATCH ?";
    params.emplace_back(match_);
  } else {
    sql = "SELECT t.id FROM ";
    if (!match_.empty()) {
      sql += "file_search CROSS JOIN file_texts t ON t.id = file_search.rowid WHERE file_search MATCH ? AND ";
      params.emplace_back(match_);
    } else {
      sql += "file_texts t WHERE ";
    }
    sql += "(t.path LIKE ? OR t.artist LIKE ? OR t.title LIKE ?)";
    params.insert(params.end(), {pattern_, pattern_, pattern_});
  }
  // The files the tables do not hold yet are read and folded.
  sql += " UNION ALL SELECT id FROM files f WHERE id > ";
  sql += INDEXED_UP_TO;
  return sql + " AND " + row_condition("f", params);
}

std::string FileFilter::file_condition(std::string_view id, db::Params& params) const {
  params.insert(params.end(), {pattern_, pattern_, pattern_});
  const std::string i(id);
  // Aliases of their own, which no caller's query uses for its rows.
  std::string sql =
      "(EXISTS (SELECT 1 FROM file_texts kept_texts WHERE kept_texts.id = " + i +
      " AND (kept_texts.path LIKE ? OR kept_texts.artist LIKE ? OR kept_texts.title LIKE ?)) OR (" + i +
      " > ";
  sql += INDEXED_UP_TO;
  return sql + " AND EXISTS (SELECT 1 FROM files unindexed_row WHERE unindexed_row.id = " + i + " AND " +
         row_condition("unindexed_row", params) + ")))";
}

std::string FileFilter::row_condition(std::string_view alias, db::Params& params) const {
  params.insert(params.end(), {pattern_, pattern_, pattern_});
  const std::string a(alias);
  return "(search_fold(" + a + ".path) LIKE ? OR search_fold(" + a + ".artist) LIKE ? OR search_fold(" + a +
         ".title) LIKE ?)";
}

std::optional<std::string> FileFilter::literal() const {
  if (!literal_) return std::nullopt;
  return pattern_.substr(1, pattern_.size() - 2);
}

}  // namespace tonwart::text_search
