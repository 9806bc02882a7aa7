/*
 * Takes the pending files from the database one by one and stores on each what the services know
 * of it. run reads pages of rows in id order, hands each row to lookup_file and writes the result.
 * lookup_file settles on a recording id, fetches that recording and passes it to the evaluation
 * functions. An error that escapes lookup_file leaves the file's row unchanged, and run decides
 * whether to go on.
 */
#include "lookup/lookup.h"

#include <unicode/unistr.h>

#include <filesystem>
#include <limits>

#include "common/log.h"
#include "common/strings.h"
#include "lookup/lookup_internal.h"
#include "text/normalize.h"

namespace tonwart::lookup {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("lookup");
  return l;
}

namespace {

// Without surrounding white space (strings::trim_unicode), with any invalid UTF-8 (a file name may
// hold some) as U+FFFD.
std::string trim(const std::string& s) {
  const std::string_view kept = strings::trim_unicode(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())))
      .toUTF8String(out);
  return out;
}

}  // namespace

LookupResult lookup_file(Client& client, const db::Row& row) {
  const std::optional<double> duration = row["duration"].opt_real();
  auto [mbid, score] = client.acoustid(row["fp_str"].opt_text(), duration);
  if (!mbid) {
    std::string artist = row["artist"].opt_text().value_or("");
    std::string title = row["title"].opt_text().value_or("");
    // One empty tag discards the other as well, so artist and title come from the same place.
    if (artist.empty() || title.empty()) {
      std::string path = row["path"].opt_text().value_or("");
      auto [a, t] = normalize::_from_filename(std::filesystem::path(path).filename().string());
      artist = trim(a);
      title = trim(t);
    }
    if (!artist.empty() && !title.empty()) {
      SearchPick pick = client.search(artist, title, duration);
      mbid = pick.id;
      score = !pick.id ? 0.0 : pick.exact ? 0.6 : 0.3;
    }
  }
  LookupResult result;
  result.mbid = mbid;
  result.ac_score = score;
  if (!mbid) return result;

  Json rec;
  try {
    // A recording the service does not know becomes an empty object: the result keeps its id and
    // score but gets no year, genre or language.
    rec = client.recording(*mbid).value_or(Json::object());
  } catch (const OversizedAnswer& e) {
    logger()->warn("{}; {} counted as no match", e.what(), row["path"].opt_text().value_or(""));
    // A fresh result, not the one begun above, so that the id and score already set there are
    // dropped too.
    return LookupResult{};
  }
  std::vector<Json> sources{array_of(rec, "genres")};
  auto genre = pick_genre(sources);
  if (genre.second < 2) {
    if (auto rg = _album_release_group(rec)) sources.push_back(client.release_group_genres(*rg));
    const Json& credit = array_of(rec, "artist-credit");
    if (!credit.empty()) {
      std::string artist_id = text_of(object_of(credit[0], "artist"), "id");
      // A credit without an artist id has nothing to ask for.
      if (!artist_id.empty()) sources.push_back(client.artist_genres(artist_id));
    }
    // Counts from the start again with the recording's own votes included. The order of sources is
    // their priority: the artist's genres count only if no name has 2 votes before them.
    genre = pick_genre(sources);
  }
  result.lk_year = extract_year(rec);
  result.lk_genre = genre.first;
  result.lk_genre_votes = genre.second;
  result.lk_lang = extract_lang(rec);
  return result;
}

void run(db::Connection& conn, Client& client, const Progress& progress, const StopFlag* stop,
         std::size_t page_rows) {
  const auto total = static_cast<long long>(
      conn.scalar("SELECT count(*) FROM files WHERE error IS NULL AND lookup_done = 0").as_int());
  logger()->info("lookup of {} files", total);
  int failures = 0;
  long long position = 0;
  client.watch(stop);
  // The files counted above, a page at a time after the last one taken; a file skipped for a
  // network failure keeps lookup_done 0 and is not taken again.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  // A page size of 0 is raised to 1, since LIMIT 0 would return no rows and end the loop with
  // files still pending.
  auto next_page = [&] {
    return conn.query(
        "SELECT id, path, duration, artist, title, fp_str FROM files WHERE error IS NULL AND lookup_done = 0 "
        "AND id > ? ORDER BY id LIMIT ?",
        {after, static_cast<std::int64_t>(std::max<std::size_t>(page_rows, 1))});
  };
  for (auto rows = next_page(); !rows.empty() && position < total; rows = next_page())
    for (const auto& row : rows) {
      after = row["id"].as_int();
      // Rows added while the phase runs can exceed the count taken at the start; position must not
      // pass total.
      if (position == total) break;
      ++position;
      if (stop && stop->is_set()) return;
      LookupResult r;
      try {
        r = lookup_file(client, row);
      } catch (const Stopped&) {
        logger()->info("lookup stopped during {}", row["path"].as_text());
        return;
      } catch (const NetworkError& e) {
        ++failures;
        logger()->warn("lookup of {} failed ({} in a row): {}", row["path"].as_text(), failures, e.what());
        if (failures >= 5) throw;
        continue;
      }
      // Only failures in a row count: four, a success and four more do not end the phase.
      failures = 0;
      // The values and lookup_done change in one statement. A result without a match is stored as
      // well, so the next run does not ask about that file again.
      conn.execute(
          "UPDATE files SET mbid = ?, ac_score = ?, lk_year = ?, lk_genre = ?, lk_genre_votes = ?, lk_lang = "
          "?, "
          "lookup_done = 1 WHERE id = ?",
          {r.mbid, r.ac_score, r.lk_year, r.lk_genre, r.lk_genre_votes, r.lk_lang, row["id"]});
      conn.commit();
      if (progress) progress(position, total);
    }
}

}  // namespace tonwart::lookup
