#include "library/text_search.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/strings.h"

namespace tonwart::text_search {

namespace {

// The highest id the tables hold: every file up to it is in them, the files above are not.
constexpr std::string_view INDEXED_UP_TO =
    "coalesce((SELECT max(id) FROM file_texts), -9223372036854775807 - 1)";

// Files per commit of the catch-up: the index writes each commit's files in key order, and a
// larger batch leaves it fewer pieces to merge (a million files of a library scanned folder by
// folder: 35 s at 10,000 per commit), while a commit still takes only a second or two.
constexpr std::int64_t CATCH_UP_ROWS = 50'000;

// The most that the numbers of two new sections lie apart: room for 65,535 sections between them
// when their files grow.
constexpr std::int64_t SECTION_STRIDE = std::int64_t{1} << 16;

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

namespace {

// Whether the tables hold every file.
bool holds_every_file(db::Connection& conn) {
  return conn.scalar("SELECT NOT EXISTS (SELECT 1 FROM files WHERE id > " + std::string(INDEXED_UP_TO) + ")")
             .as_int() != 0;
}

// The number of the section of the path that the SQL expression `path` gives.
std::string section_of(std::string_view path) {
  return "(SELECT n FROM path_sections WHERE start <= " + std::string(path) + " ORDER BY start DESC LIMIT 1)";
}

// Cuts the section from `start` (number `n`) into sections of about `size` files when it holds more
// than twice as many, the files the tables do not hold yet counted too. The new sections take
// numbers between its own and the next one's, as many as there are (when none are left, it stays
// whole: slower to read, never wrong); the files in the tables that now lie in a new section are
// taken out of the index and put in again under their new key.
void split_section(db::Connection& conn, const std::string& start, std::int64_t n, std::int64_t size) {
  const auto next =
      conn.query_one("SELECT start, n FROM path_sections WHERE start > ? ORDER BY start LIMIT 1", {start});
  const std::string below_next = next ? " AND path < ?" : "";
  db::Params range{start};
  if (next) range.push_back((*next)[0]);
  const std::int64_t count =
      conn.scalar("SELECT count(*) FROM files WHERE path >= ?" + below_next, range).as_int();
  if (count <= 2 * size) return;
  const std::int64_t end = next ? (*next)[1].as_int() : SECTIONS_END;
  const std::int64_t cuts = std::min(count / size - 1, end - n - 1);
  if (cuts <= 0) return;  // no number left between this section and the next: it stays whole
  const std::int64_t step = count / (cuts + 1);
  db::Params every = range;
  every.insert(every.end(), {step, cuts});
  // The paths at every step-th place of the section's path order, the first left out.
  const auto starts = conn.query(
      "SELECT path FROM (SELECT path, row_number() OVER (ORDER BY path) - 1 AS place FROM files WHERE path "
      ">= ?" +
          below_next + ") WHERE place > 0 AND place % ? = 0 LIMIT ?",
      every);
  // Evenly between the two numbers, but no further apart than SECTION_STRIDE, so that a library
  // that keeps growing at its end still finds numbers after its last section.
  const std::int64_t stride = std::min((end - n) / (cuts + 1), SECTION_STRIDE);
  for (std::size_t j = 0; j < starts.size(); ++j)
    conn.execute("INSERT INTO path_sections (start, n) VALUES (?, ?)",
                 {starts[j][0], n + static_cast<std::int64_t>(j + 1) * stride});
  if (starts.empty()) return;
  db::Params moved{starts.front()[0]};
  if (next) moved.push_back((*next)[0]);
  const std::string ids = "SELECT id FROM files WHERE path >= ?" + below_next;
  conn.execute(
      "INSERT INTO file_search (file_search, rowid, path, artist, title) "
      "SELECT 'delete', key, path, artist, title FROM file_texts WHERE id IN (" +
          ids + ")",
      moved);
  conn.execute("UPDATE file_texts SET key = (" +
                   section_of("(SELECT path FROM files f WHERE f.id = file_texts.id)") + " << " +
                   std::to_string(ID_BITS) + ") | id WHERE id IN (" + ids + ")",
               moved);
  conn.execute(
      "INSERT INTO file_search (rowid, path, artist, title) SELECT key, path, artist, title FROM file_texts "
      "WHERE id IN (" +
          ids + ") ORDER BY key",
      moved);
}

}  // namespace

void catch_up(db::Connection& conn, std::int64_t section_files) {
  // When there are new files, every section that has grown too large is cut first, so that the
  // files are put in under the keys they keep (a first catch-up of a large library cuts its one
  // section at once). The sections are counted on the paths' index, which is some times faster at
  // a million files than reading the new files' rows for their sections.
  if (!conn.in_transaction()) conn.execute_script("BEGIN IMMEDIATE");
  if (!holds_every_file(conn))
    for (const auto& section : conn.query("SELECT start, n FROM path_sections ORDER BY start"))
      split_section(conn, section[0].as_text(), section[1].as_int(), section_files);
  conn.commit();
  // In id order, so that a stop between commits leaves the tables holding every file up to their
  // highest id.
  static const std::string texts =
      "INSERT INTO file_texts (id, key, path, artist, title) SELECT id, (" + section_of("path") + " << " +
      std::to_string(ID_BITS) +
      ") | id, search_fold(path), search_fold(artist), search_fold(title) FROM files WHERE id > ? "
      "ORDER BY id LIMIT ?";
  // In key order: the index writes what it was given in one piece only while the keys rise, and
  // starts a new piece at each key lower than the last (in id order, the keys of a library
  // scanned folder by folder fall back at nearly every file: a catch-up of a million files took
  // four times as long).
  static const std::string index =
      "INSERT INTO file_search (rowid, path, artist, title) SELECT key, path, artist, title FROM file_texts "
      "WHERE id > ? ORDER BY key";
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

std::string FileFilter::indexed_ids_sql(db::Params& params, std::int64_t from, std::int64_t to) const {
  // The pattern, on the stored folded texts, decides, unless the phrases alone say it all.
  const std::string keys = "file_search.rowid >= ? AND file_search.rowid < ?";
  const std::string id = "(file_search.rowid & " + std::to_string(ID_MASK) + ")";
  if (exact_) {
    params.insert(params.end(), {match_, from, to});
    return "SELECT " + id + " FROM file_search WHERE file_search MATCH ? AND " + keys;
  }
  std::string sql = "SELECT t.id FROM ";
  if (!match_.empty()) {
    sql += "file_search CROSS JOIN file_texts t ON t.id = " + id + " WHERE file_search MATCH ? AND " + keys +
           " AND ";
    params.insert(params.end(), {match_, from, to});
  } else {
    sql += "file_texts t WHERE ";
  }
  sql += "(t.path LIKE ? OR t.artist LIKE ? OR t.title LIKE ?)";
  params.insert(params.end(), {pattern_, pattern_, pattern_});
  return sql;
}

std::string FileFilter::ids_sql(db::Params& params) const {
  std::string sql = indexed_ids_sql(params, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max());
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

PathOrder::PathOrder(db::Connection& conn, const FileFilter& filter) : conn_(conn), filter_(filter) {
  usable_ = !filter.match_.empty() && holds_every_file(conn);
}

std::optional<std::string> PathOrder::next(db::Params& params) {
  if (!usable_ || from_ >= (SECTIONS_END << ID_BITS)) return std::nullopt;
  const auto first = conn_.query_one(
      "SELECT rowid FROM file_search WHERE file_search MATCH ? AND rowid >= ? ORDER BY rowid LIMIT 1",
      {filter_.match_, from_});
  if (!first) {
    from_ = SECTIONS_END << ID_BITS;
    return std::nullopt;
  }
  const std::int64_t section = (*first)[0].as_int() >> ID_BITS;
  const auto end = conn_.query_one("SELECT n FROM path_sections WHERE n > ? ORDER BY n LIMIT 1 OFFSET ?",
                                   {section, width_ - 1});
  const std::int64_t to = (end ? (*end)[0].as_int() : SECTIONS_END) << ID_BITS;
  std::string sql = filter_.indexed_ids_sql(params, section << ID_BITS, to);
  from_ = to;
  taken_ += width_;
  width_ *= 2;
  return sql;
}

std::optional<std::string> PathOrder::rest_from() const {
  if (from_ >= (SECTIONS_END << ID_BITS)) return std::nullopt;
  const auto start =
      conn_.query_one("SELECT start FROM path_sections WHERE n >= ? ORDER BY n LIMIT 1", {from_ >> ID_BITS});
  if (!start) return std::nullopt;
  return (*start)[0].as_text();
}

}  // namespace tonwart::text_search
