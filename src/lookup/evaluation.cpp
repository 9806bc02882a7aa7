/*
 * Turns the JSON of one recording into genre with votes, year and language, and finds the release
 * group whose genres can back up a thin vote. The functions share no state and depend only on
 * their arguments. Ties in the genre, language and release-group choices end with the earlier
 * entry, so tallies are vectors that keep the order of the input. lookup_file calls pick_genre on
 * the recording's own genres, and again with further sources when fewer than 2 votes came out.
 */
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "common/strings.h"
#include "lookup/lookup_internal.h"
#include "text/normalize.h"

namespace tonwart::lookup {

std::string pretty_genre(std::string_view name) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  std::string lowered;
  // toLower works in place, hence the copy: u keeps the given spelling for the code below. "EDM"
  // and "Edm" both find "edm".
  icu::UnicodeString(u).toLower().toUTF8String(lowered);
  std::string out;
  if (std::find(UPPER.begin(), UPPER.end(), lowered) != UPPER.end()) {
    icu::UnicodeString(u).toUpper().toUTF8String(out);
    return out;
  }
  // Every character at the start of the name or after a hyphen or a blank begins a word.
  icu::UnicodeString result;
  bool word_start = true;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    // Moves by a whole code point, one or two UTF-16 units, so a surrogate pair is not split.
    int32_t next = u.moveIndex32(i, 1);
    icu::UnicodeString ch(u, i, next - i);
    // The rest of a word keeps its case. Upper-casing may lengthen the piece ("ß" becomes "SS"),
    // which is harmless because the index follows u, not result.
    if (word_start && c != '-' && c != ' ') ch.toUpper();
    result += ch;
    word_start = c == '-' || c == ' ';
    i = next;
  }
  result.toUTF8String(out);
  return out;
}

std::pair<std::optional<std::string>, std::int64_t> pick_genre(const std::vector<Json>& sources) {
  std::vector<std::pair<std::string, std::int64_t>> tally;  // in order of first appearance
  for (const Json& source : sources) {
    if (!source.is_array()) continue;
    for (const Json& entry : source) {
      std::string name = text_of(entry, "name");
      if (name.empty()) continue;
      const Json* count = member(entry, "count");
      // Bounded before the conversion, so that no answer's number overflows the tally.
      const double counted = count && count->is_number() ? std::clamp(count->get<double>(), -1e12, 1e12) : 0;
      std::int64_t votes = static_cast<std::int64_t>(counted);
      // The cast cuts towards zero, so a count of 0.7 also arrives here as 0 and gets one vote; a
      // negative count stays negative.
      if (votes == 0) votes = 1;
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == name; });
      if (it == tally.end())
        tally.emplace_back(name, votes);
      else
        it->second += votes;
    }
    // Tested only after a whole source is added, on the sums so far: "rock" with 1 vote in each of
    // the first two sources reaches 2 and keeps the third out.
    bool decided = std::any_of(tally.begin(), tally.end(), [](const auto& t) { return t.second >= 2; });
    if (decided) break;
  }
  if (tally.empty()) return {std::nullopt, 0};
  // Length in characters: "forró" is as short as "metal".
  const auto* best = &tally[0];
  for (const auto& t : tally) {
    if (t.second > best->second ||
        (t.second == best->second && strings::utf8_length(t.first) < strings::utf8_length(best->first)))
      best = &t;
  }
  return {pretty_genre(best->first), best->second};
}

bool _is_compilation(const Json& release) {
  for (const auto& t : array_of(object_of(release, "release-group"), "secondary-types"))
    if (t.is_string() && t.get<std::string>() == "Compilation") return true;
  return false;
}

std::optional<std::string> extract_year(const Json& rec) {
  std::string first = text_of(rec, "first-release-date");
  if (!first.empty()) return std::string(strings::utf8_prefix_chars(first, 4));
  std::optional<std::string> smallest;
  for (const auto& release : array_of(rec, "releases")) {
    std::string date = text_of(release, "date");
    // Year-month-day dates sort correctly as text, with "1987" before "1987-05". Compilations take
    // part here too.
    if (!date.empty() && (!smallest || date < *smallest)) smallest = date;
  }
  if (!smallest) return std::nullopt;
  return std::string(strings::utf8_prefix_chars(*smallest, 4));
}

std::optional<std::string> extract_lang(const Json& rec) {
  for (const auto& relation : array_of(rec, "relations")) {
    const Json& work = object_of(relation, "work");
    std::vector<std::string> languages;
    const Json& many = array_of(work, "languages");
    if (!many.empty()) {
      // An entry that is not a string still takes a place, so ["eng", null] has size 2 and does
      // not pass for a work in one language.
      for (const auto& l : many) languages.push_back(l.is_string() ? l.get<std::string>() : std::string());
    } else if (std::string one = text_of(work, "language"); !one.empty()) {
      languages.push_back(one);
    }
    if (languages.size() == 1 && !languages[0].empty() && languages[0] != "mul") return languages[0];
  }
  std::vector<std::pair<std::string, int>> votes;  // in order of the first vote
  for (const auto& release : array_of(rec, "releases")) {
    if (_is_compilation(release)) continue;
    std::string lang = text_of(object_of(release, "text-representation"), "language");
    if (lang.empty() || lang == "mul") continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == lang; });
    if (it == votes.end())
      votes.emplace_back(lang, 1);
    else
      ++it->second;
  }
  if (votes.empty()) return std::nullopt;
  const auto* best = &votes[0];
  for (const auto& v : votes)
    if (v.second > best->second) best = &v;
  return best->first;
}

std::optional<std::string> _album_release_group(const Json& rec) {
  struct Candidate {
    std::string id;
    bool album;
    std::string date;
  };
  std::vector<Candidate> groups;
  for (const auto& release : array_of(rec, "releases")) {
    if (_is_compilation(release)) continue;
    const Json& rg = object_of(release, "release-group");
    std::string id = text_of(rg, "id");
    if (id.empty()) continue;
    std::string date = text_of(rg, "first-release-date");
    groups.push_back({id, text_of(rg, "primary-type") == "Album", date.empty() ? "9999" : date});
  }
  // Albums come first, then the earlier date, with "9999" putting undated groups last within their
  // kind: a single of 1990, an album of 1995 and an undated album give the album of 1995.
  std::stable_sort(groups.begin(), groups.end(), [](const Candidate& a, const Candidate& b) {
    if (a.album != b.album) return a.album;
    return a.date < b.date;
  });
  if (groups.empty()) return std::nullopt;
  return groups[0].id;
}

}  // namespace tonwart::lookup
