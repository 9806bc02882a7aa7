#include "library/text_search.h"

#include <set>
#include <vector>

#include "common/strings.h"

namespace tonwart::text_search {

namespace {

// The highest id the table holds: every file up to it is in the table, the files above are not.
constexpr std::string_view INDEXED_UP_TO =
    "coalesce((SELECT rowid FROM file_search ORDER BY rowid DESC LIMIT 1), -9223372036854775807 - 1)";

constexpr std::int64_t CATCH_UP_ROWS = 10'000;

// A longer text asks no more of the index than this many of its runs; the pattern checks the rest.
constexpr std::size_t MAX_TRIGRAMS = 16;

bool starts_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
}

// Every run of three characters inside the stretches of the folded text between wildcards, each as
// a quoted string of the index's query language (a quote inside is doubled), all required.
std::string trigram_query(const std::string& folded) {
  std::set<std::string> seen;
  std::string query;
  std::size_t start = 0;
  while (start <= folded.size() && seen.size() < MAX_TRIGRAMS) {
    std::size_t end = folded.find_first_of("%_", start);
    if (end == std::string::npos) end = folded.size();
    // The byte offsets of the stretch's characters.
    std::vector<std::size_t> chars;
    for (std::size_t i = start; i < end; ++i)
      if (starts_character(folded[i])) chars.push_back(i);
    chars.push_back(end);
    for (std::size_t c = 0; c + 3 < chars.size() && seen.size() < MAX_TRIGRAMS; ++c) {
      const std::string trigram = folded.substr(chars[c], chars[c + 3] - chars[c]);
      // A NUL would end the query early; the pattern still checks it.
      if (trigram.find('\0') != std::string::npos || !seen.insert(trigram).second) continue;
      if (!query.empty()) query += " AND ";
      query += '"';
      for (const char ch : trigram) query += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      query += '"';
    }
    start = end + 1;
  }
  return query;
}

}  // namespace

void catch_up(db::Connection& conn) {
  // In id order, so that a stop between commits leaves the table holding every file up to its
  // highest id.
  static const std::string sql =
      "INSERT INTO file_search (rowid, path, artist, title) SELECT id, search_fold(path), "
      "search_fold(artist), "
      "search_fold(title) FROM files WHERE id > " +
      std::string(INDEXED_UP_TO) + " ORDER BY id LIMIT ?";
  while (conn.execute(sql, {CATCH_UP_ROWS}) > 0) conn.commit();
  conn.commit();
}

FileFilter::FileFilter(std::string_view text) {
  const std::string folded = strings::fold_for_search(text);
  pattern_ = "%" + folded + "%";
  match_ = trigram_query(folded);
}

std::int64_t FileFilter::candidates(db::Connection& conn, std::int64_t cap) const {
  if (match_.empty()) return cap + 1;
  static const std::string sql =
      "SELECT (SELECT count(*) FROM (SELECT rowid FROM file_search WHERE file_search MATCH ?1 LIMIT ?2)) + "
      "(SELECT count(*) FROM (SELECT id FROM files WHERE id > " +
      std::string(INDEXED_UP_TO) + " LIMIT ?2))";
  return conn.scalar(sql, {match_, cap + 1}).as_int();
}

bool FileFilter::narrows(db::Connection& conn) const {
  return candidates(conn, FEW_FILES) <= FEW_FILES;
}

std::string FileFilter::ids_sql(db::Params& params, bool narrows) const {
  // The pattern, on the stored folded texts, decides; the index only names the files that hold
  // every run of the text.
  std::string sql = "SELECT rowid FROM file_search WHERE ";
  if (narrows && !match_.empty()) {
    sql += "file_search MATCH ? AND ";
    params.emplace_back(match_);
  }
  params.insert(params.end(), {pattern_, pattern_, pattern_});
  // The files the table does not hold yet are read and folded.
  sql += "(path LIKE ? OR artist LIKE ? OR title LIKE ?) UNION ALL SELECT id FROM files f WHERE id > ";
  sql += INDEXED_UP_TO;
  return sql + " AND " + row_condition("f", params);
}

std::string FileFilter::row_condition(std::string_view alias, db::Params& params) const {
  params.insert(params.end(), {pattern_, pattern_, pattern_});
  const std::string a(alias);
  return "(search_fold(" + a + ".path) LIKE ? OR search_fold(" + a + ".artist) LIKE ? OR search_fold(" + a +
         ".title) LIKE ?)";
}

}  // namespace tonwart::text_search
