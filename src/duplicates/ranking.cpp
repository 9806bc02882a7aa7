// Choosing the file to keep: the places of files, the tiers of bandwidth, and the rank keys.
#include "duplicates/ranking.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include "common/strings.h"
#include "library/scanner.h"

namespace tonwart::duplicates {

namespace {

// Words of folder names for things in passing, folded.
const std::unordered_set<std::string_view> PASSING_WORDS = {
    // English
    "download", "downloads", "downloaded", "copy", "copies", "backup", "backups", "bak", "temp", "tmp",
    "temporary", "incoming",
    // German
    "heruntergeladen", "kopie", "kopien", "sicherung", "sicherungen", "datensicherung", "temporär",
    "temporaer", "eingang",
    // Italian
    "scaricati", "scaricate", "scaricato", "copia", "copie", "temporanei", "temporanee", "temporaneo",
    "temporanea"};

bool word_char(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

std::string folded(const std::optional<std::string>& s) {
  if (!s) return {};
  return strings::fold_for_search(strings::trim_unicode(*s));
}

// Whether a folder between the library root (the file system's root when the file lies outside
// it) and the file marks a place in passing.
bool in_passing_folder(const std::string& path, const std::string& root) {
  std::vector<std::string> rest;
  if (!scanner::below_root(path, root, &rest) && !scanner::below_root(path, "/", &rest)) return false;
  rest.pop_back();  // the file's own name
  return std::any_of(rest.begin(), rest.end(), [](const std::string& f) { return passing_folder(f); });
}

// Each measured member's tier: chains of heard bandwidths less than BANDWIDTH_TIER_GAP apart share
// one, higher bandwidths a higher one; unmeasured members 0.
std::vector<int> bandwidth_tiers(std::span<const FileRecord* const> rows) {
  const auto heard = [&](std::size_t i) { return std::min(*rows[i]->bandwidth, AUDIBLE_BANDWIDTH); };
  std::vector<std::size_t> measured;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i]->bandwidth) measured.push_back(i);
  std::sort(measured.begin(), measured.end(),
            [&](std::size_t a, std::size_t b) { return heard(a) < heard(b); });
  std::vector<int> tier(rows.size(), 0);
  int t = 0;
  for (std::size_t k = 0; k < measured.size(); ++k) {
    if (k == 0 || heard(measured[k]) - heard(measured[k - 1]) >= BANDWIDTH_TIER_GAP) ++t;
    tier[measured[k]] = t;
  }
  return tier;
}

template <std::size_t I = 0>
std::string_view first_difference(const RankKey& better, const RankKey& worse) {
  if constexpr (I == std::tuple_size_v<RankKey>) {
    return "tie";
  } else {
    if (std::get<I>(better) != std::get<I>(worse)) return RANK_REASONS[I];
    return first_difference<I + 1>(better, worse);
  }
}

}  // namespace

bool passing_folder(std::string_view name) {
  const std::string f = strings::fold_for_search(name);
  std::size_t i = 0;
  while (i < f.size()) {
    while (i < f.size() && !word_char(static_cast<unsigned char>(f[i]))) ++i;
    std::size_t end = i;
    while (end < f.size() && word_char(static_cast<unsigned char>(f[end]))) ++end;
    // A word with digits after it ("backup2019", "kopie1") counts as the word.
    std::size_t letters = end;
    while (letters > i && f[letters - 1] >= '0' && f[letters - 1] <= '9') --letters;
    if (letters > i && PASSING_WORDS.contains(std::string_view(f).substr(i, letters - i))) return true;
    i = end;
  }
  return false;
}

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

PlaceIndex::PlaceIndex(std::string root) : root_(std::move(root)) {}

void PlaceIndex::add(const FileRecord& r) {
  Folder& f = folders_[std::string(folder_of(r.path))];
  if (const std::string a = folded(r.album); !a.empty()) ++f.albums[a];
  if (const std::string a = folded(r.artist); !a.empty()) ++f.artists[a];
}

Placement PlaceIndex::place_of(const FileRecord& m, std::span<const FileRecord* const> group) const {
  if (in_passing_folder(m.path, root_)) return Placement::passing;
  const std::string_view folder = folder_of(m.path);
  const auto it = folders_.find(std::string(folder));
  if (it == folders_.end()) return Placement::loose;
  // Files of the same value in the folder, less the group's own members there.
  const auto mates = [&](const std::unordered_map<std::string, int>& counts, const std::string& value,
                         auto field) {
    if (value.empty()) return false;
    const auto c = counts.find(value);
    if (c == counts.end()) return false;
    int own = 0;
    for (const FileRecord* g : group)
      if (folder_of(g->path) == folder && folded(g->*field) == value) ++own;
    return c->second > own;
  };
  if (mates(it->second.albums, folded(m.album), &FileRecord::album) ||
      mates(it->second.artists, folded(m.artist), &FileRecord::artist))
    return Placement::album;
  return Placement::loose;
}

bool below_any(const std::string& path, std::span<const std::string> folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return scanner::below_root(path, f); });
}

int _filled(const FileRecord& row) {
  int n = 0;
  for (const auto* f : {&row.artist, &row.title, &row.album, &row.genre, &row.year})
    if (*f && !(*f)->empty()) ++n;
  return n;
}

bool truly_lossless(const FileRecord& r) {
  return r.lossless.value_or(0) == 1 && r.cliff.value_or(0) != 1;
}

std::vector<RankKey> rank_keys(std::span<const FileRecord* const> rows, std::span<const Standing> standing) {
  if (!standing.empty() && standing.size() != rows.size())
    throw std::invalid_argument("rank_keys: one standing per member");
  const std::vector<int> tiers = bandwidth_tiers(rows);
  std::vector<RankKey> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FileRecord& r = *rows[i];
    const Standing s = standing.empty() ? Standing{} : standing[i];
    keys.emplace_back(s.outside ? 0 : 1, s.reference ? 1 : 0, truly_lossless(r) ? 1 : 0, tiers[i],
                      r.bandwidth ? 0 : r.bitrate.value_or(0), r.is_link ? 0 : 1, static_cast<int>(s.place),
                      r.mtime ? -*r.mtime : -std::numeric_limits<double>::infinity(), _filled(r),
                      r.size.value_or(0), -static_cast<std::int64_t>(strings::utf8_length(r.path)));
  }
  return keys;
}

std::string_view rank_reason(const RankKey& better, const RankKey& worse) {
  return first_difference(better, worse);
}

std::int64_t best_of(std::span<const FileRecord* const> rows, std::span<const Standing> standing) {
  if (rows.empty()) throw std::invalid_argument("best_of: no records");
  const std::vector<RankKey> keys = rank_keys(rows, standing);
  std::size_t best = 0;
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (keys[i] > keys[best]) best = i;  // strictly better: the first of a tie stays
  return rows[best]->id;
}

std::int64_t best_of(std::span<const FileRecord> rows) {
  std::vector<const FileRecord*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  return best_of(ptrs);
}

}  // namespace tonwart::duplicates
