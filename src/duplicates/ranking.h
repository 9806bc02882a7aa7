// The choice of the file to keep in a duplicate group, for the module and its tests: which member a
// user would keep, and the criterion that puts each member behind the one ranked above it.
//
// The rule, criterion by criterion (the first that differs decides):
//   library    a file below the library folder (one outside it never moves, so keeping it would
//              send the library's own copy away);
//   reference  a file in one of the user's reference folders;
//   lossless   a lossless file whose sound was not made from a lossy one (a lossless file whose
//              spectrum ends in a lossy encoder's cliff counts as lossy);
//   bandwidth  more of the sound: the measured bandwidth up to AUDIBLE_BANDWIDTH, in tiers of nearly
//              equal bandwidths (a transcode never holds more than its source, so it lands in the
//              source's tier or below); an unmeasured file ranks below every measured one;
//   bitrate    the higher bit rate, among unmeasured files only: a lossy file never outranks the file
//              it was made from because of its bit rate;
//   file       a regular file before a link (keeping a link and moving its target away would leave it
//              pointing nowhere);
//   place      a file with its album (its folder holds other indexed files of the same album or
//              artist) before a loose one, both before one in a folder for downloads, copies, backups
//              or temporary things;
//   age        the older file (a copy is made after its original);
//   tags       more filled fields of artist, title, album, genre, year;
//   size       the larger file;
//   path       the shorter path in characters.
// On a complete tie the first record given stays first.
//
// Thread-safety: pure functions and a PlaceIndex that is only read may be used on several threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "duplicates/grouping_internal.h"

namespace tonwart::duplicates {

// Where a file lies, as the keep rule ranks it (larger ranks higher).
enum class Placement : int { passing = 0, loose = 1, album = 2 };

// Whether a folder's name marks a place for things in passing: downloads, copies, backups or
// temporary files, in German, Italian or English ("Downloads", "Kopie von Musik", "backup_2019",
// "Scaricati", "tmp"), whatever the case.
bool passing_folder(std::string_view name);

// Two bandwidths closer than this (Hz) lie in one tier; a tier spans the chain of such neighbours.
inline constexpr double BANDWIDTH_TIER_GAP = 750;
// Above this (Hz) more bandwidth is no more sound a listener hears: every encoder of good quality
// reaches it (an MP3 of 192 kbit/s keeps some 18.8 kHz, an Opus of 128 kbit/s some 20 kHz), so
// bandwidths are compared up to it only.
inline constexpr double AUDIBLE_BANDWIDTH = 18500;

// The folders of the library with the albums and artists of the files each holds directly, to tell
// which files sit with their album.
class PlaceIndex {
 public:
  // `root`: the library folder; it and the folders above it are never taken for places in passing.
  explicit PlaceIndex(std::string root = {});
  void add(const FileRecord& r);
  // The place of `m`, a member of `group`: the group's own members are no album mates of each other.
  Placement place_of(const FileRecord& m, std::span<const FileRecord* const> group) const;

 private:
  struct Folder {
    std::unordered_map<std::string, int> albums, artists;  // folded value -> files
  };
  std::string root_;
  std::unordered_map<std::string, Folder> folders_;
};

// What the keep rule knows of a member beyond its row.
struct Standing {
  bool reference = false;  // it lies in a reference folder
  Placement place = Placement::loose;
  bool outside = false;  // it lies outside the library folder
};

// Whether `path` lies below one of `folders` (scanner::below_root).
bool below_any(const std::string& path, std::span<const std::string> folders);

// The folder part of a path: all before its last "/" (empty when there is none).
std::string_view folder_of(std::string_view path);

// What the rule compares, place by place; larger ranks higher in every place. The age is the
// negated modification time, the path the negated length in characters.
using RankKey =
    std::tuple<int, int, int, int, std::int64_t, int, int, double, int, std::int64_t, std::int64_t>;
// The names of the places of RankKey, in order.
inline constexpr std::array<std::string_view, 11> RANK_REASONS = {
    "library", "reference", "lossless", "bandwidth", "bitrate", "file",
    "place",   "age",       "tags",     "size",      "path"};

// How many of artist, title, album, genre and year are neither null nor empty.
int _filled(const FileRecord& row);
// Whether the file counts as lossless for the rule: lossless and not measured as made from a lossy
// file.
bool truly_lossless(const FileRecord& r);

// The keys of a group's members, in the order given; `standing` holds one entry per member (empty:
// none in a reference folder, all loose).
std::vector<RankKey> rank_keys(std::span<const FileRecord* const> rows,
                               std::span<const Standing> standing = {});
// The name of the first place in which `better` ranks above `worse`, or "tie" when none differs.
std::string_view rank_reason(const RankKey& better, const RankKey& worse);

// The id of the record to keep. Throws std::invalid_argument for an empty list.
std::int64_t best_of(std::span<const FileRecord* const> rows, std::span<const Standing> standing = {});
std::int64_t best_of(std::span<const FileRecord> rows);

}  // namespace tonwart::duplicates
