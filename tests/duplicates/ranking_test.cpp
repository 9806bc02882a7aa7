/*
 * Checks how duplicate files are ranked and which one is kept. Short case descriptions become
 * FileRecords, whose pointers go, with a Standing for each where a case needs it, to best_of for
 * the winner's id and to rank_keys and rank_reason for the criterion that decided. Further tests
 * cover what feeds that ranking: bandwidth tiers, the folder names that count as passing, the
 * place PlaceIndex gives a file from its neighbours, and the count of filled tags.
 */
#include "duplicates/ranking.h"

#include <gtest/gtest.h>

namespace tonwart::duplicates {
namespace {

// One member as a case describes it.
struct M {
  // The cases set these fields with designated initializers, which C++ accepts only in declaration
  // order, so moving a field here stops them from compiling.
  std::int64_t id = 0;
  std::string path;
  int lossless = 0;
  std::int64_t bitrate = 0;
  // Left empty, this means not measured, which ranks below any measured value.
  std::optional<double> bandwidth;
  std::optional<int> cliff;
  int filled = 0;
  std::optional<double> mtime;
  std::int64_t size = 0;
  bool link = false;
  bool reference = false;
  // Given directly by the case, so the ranking is tested without a PlaceIndex.
  Placement place = Placement::loose;
  bool outside = false;
};

FileRecord record(const M& m) {
  FileRecord r;
  r.id = m.id;
  // Default paths of one-digit ids have equal length, such as /m/1.mp3 and /m/2.mp3, so the path
  // criterion stays a tie unless a case sets its own paths.
  r.path = m.path.empty() ? "/m/" + std::to_string(m.id) + ".mp3" : m.path;
  r.lossless = m.lossless;
  r.bitrate = m.bitrate;
  r.bandwidth = m.bandwidth;
  r.cliff = m.cliff;
  std::optional<std::string>* f[] = {&r.artist, &r.title, &r.album, &r.genre, &r.year};
  // Fills the first tags in the order of the array: 2 sets artist and title only. The value must
  // not exceed 5, the length of the array.
  for (int k = 0; k < m.filled; ++k) *f[k] = "x";
  r.mtime = m.mtime;
  r.size = m.size;
  r.is_link = m.link;
  return r;
}

// Many cases give the loser the advantage in a later criterion, which proves the order and not
// just the criterion. In the age case file 1 has five tags and file 2 none, yet file 2 wins with
// mtime 10 against 20.
TEST(KeepRule, CriteriaInOrderWithTheReasonTheyGive) {
  struct Case {
    const char* what;
    std::vector<M> members;
    // The id of the expected winner, not its position in members.
    std::int64_t keep;
    std::string_view reason;  // why the kept one leads the best of the others
  } cases[] = {
      {"a file in the library beats a better one outside it",
       {{.id = 1, .lossless = 1, .reference = true, .outside = true}, {.id = 2, .bitrate = 128}},
       2,
       "library"},
      {"a reference file beats a lossless one",
       {{.id = 1, .lossless = 1, .bandwidth = 22000, .cliff = 0},
        {.id = 2, .bandwidth = 16000, .reference = true}},
       2,
       "reference"},
      {"lossless beats a higher bit rate",
       {{.id = 1, .bitrate = 320, .bandwidth = 20000, .cliff = 1},
        {.id = 2, .lossless = 1, .bandwidth = 21000, .cliff = 0}},
       2,
       "lossless"},
      // A FLAC made from an Ogg holds the Ogg's sound: then the Ogg in its album wins by place.
      {"a lossless file with a lossy cliff counts as lossy",
       {{.id = 1, .lossless = 1, .bitrate = 900, .bandwidth = 16050, .cliff = 1, .place = Placement::passing},
        {.id = 2, .bitrate = 112, .bandwidth = 16000, .cliff = 1, .place = Placement::album}},
       2,
       "place"},
      {"more bandwidth beats a higher bit rate (an MP3 made from an Opus)",
       {{.id = 1, .bitrate = 128, .bandwidth = 16500, .cliff = 1},
        {.id = 2, .bitrate = 48, .bandwidth = 20000, .cliff = 1}},
       2,
       "bandwidth"},
      {"within one tier the bit rate does not count, the older file wins",
       {{.id = 1, .bitrate = 192, .bandwidth = 19100, .cliff = 1, .mtime = 2000},
        {.id = 2, .bitrate = 160, .bandwidth = 19500, .cliff = 1, .mtime = 1000}},
       2,
       "age"},
      {"above what is heard more bandwidth does not count (an Opus and an MP3 of one master)",
       {{.id = 1, .bitrate = 136, .bandwidth = 20200, .cliff = 1, .mtime = 20, .place = Placement::loose},
        {.id = 2, .bitrate = 192, .bandwidth = 18780, .cliff = 1, .mtime = 10, .place = Placement::album}},
       2,
       "place"},
      {"a measured file beats an unmeasured one",
       {{.id = 1, .bitrate = 320}, {.id = 2, .bitrate = 128, .bandwidth = 15000}},
       2,
       "bandwidth"},
      {"unmeasured files: the higher bit rate",
       {{.id = 1, .bitrate = 128}, {.id = 2, .bitrate = 192}},
       2,
       "bitrate"},
      {"a file beats a link", {{.id = 1, .link = true, .place = Placement::album}, {.id = 2}}, 2, "file"},
      {"with its album beats loose",
       {{.id = 1, .mtime = 1, .place = Placement::loose}, {.id = 2, .mtime = 9, .place = Placement::album}},
       2,
       "place"},
      {"loose beats a download folder",
       {{.id = 1, .place = Placement::passing}, {.id = 2, .place = Placement::loose}},
       2,
       "place"},
      {"the older file beats more tags",
       {{.id = 1, .filled = 5, .mtime = 20}, {.id = 2, .filled = 0, .mtime = 10}},
       2,
       "age"},
      {"a known age beats an unknown one", {{.id = 1}, {.id = 2, .mtime = 10}}, 2, "age"},
      {"more tags beat a larger file",
       {{.id = 1, .size = 900}, {.id = 2, .filled = 2, .size = 10}},
       2,
       "tags"},
      {"the larger file beats a shorter path",
       {{.id = 1, .path = "/a", .size = 10}, {.id = 2, .path = "/long/a", .size = 20}},
       2,
       "size"},
      {"the shorter path in characters", {{.id = 1, .path = "/äää"}, {.id = 2, .path = "/abcd"}}, 1, "path"},
      {"a complete tie: the first given", {{.id = 5, .path = "/x"}, {.id = 3, .path = "/y"}}, 5, "tie"},
  };
  for (const auto& c : cases) {
    std::vector<FileRecord> recs;
    std::vector<Standing> standing;
    for (const M& m : c.members) {
      recs.push_back(record(m));
      // Pushed in step with recs, since a Standing belongs to the row at the same index.
      standing.push_back({m.reference, m.place, m.outside});
    }
    std::vector<const FileRecord*> rows;
    // The pointers are taken only once recs is complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    for (const FileRecord& r : recs) rows.push_back(&r);
    EXPECT_EQ(best_of(rows, standing), c.keep) << c.what;
    const auto keys = rank_keys(rows, standing);
    // Works only for cases with exactly two members: the kept one is at 0 or 1 and 1 - kept is its
    // rival. In the tie case id 5 is first, so kept is 0.
    const std::size_t kept = c.keep == recs[0].id ? 0 : 1;
    EXPECT_EQ(rank_reason(keys[kept], keys[1 - kept]), c.reason) << c.what;
  }
  // With no rows there is no id to return, so an empty span throws.
  EXPECT_THROW(best_of(std::span<const FileRecord>{}), std::invalid_argument);
}

TEST(KeepRule, BandwidthTiersChainNearNeighbours) {
  // 16.0 and 16.6 kHz share a tier, 17.5 is a tier above; every one of them is above the unmeasured.
  std::vector<FileRecord> recs;
  // The gaps decide: 600 Hz between the first two joins them, 900 Hz up to the third starts a new
  // tier.
  for (auto [id, bw] : std::vector<std::pair<int, std::optional<double>>>{
           {1, 16000}, {2, 16600}, {3, 17500}, {4, std::nullopt}}) {
    recs.push_back(record({.id = id, .bandwidth = bw}));
  }
  std::vector<const FileRecord*> rows;
  for (const FileRecord& r : recs) rows.push_back(&r);
  const auto keys = rank_keys(rows);
  // Element 3 of a key is the bandwidth tier, and a larger value is better. A criterion added
  // before it would shift this index.
  EXPECT_EQ(std::get<3>(keys[0]), std::get<3>(keys[1]));
  EXPECT_GT(std::get<3>(keys[2]), std::get<3>(keys[1]));
  EXPECT_GT(std::get<3>(keys[0]), std::get<3>(keys[3]));
}

TEST(KeepRule, FoldersForThingsInPassing) {
  // Case does not matter, and the telling word may stand beside others, split off by a space, a
  // hyphen or an underscore as in backup_2019.
  for (const char* name :
       {"Downloads", "download", "Heruntergeladen", "Scaricati", "Kopie von Musik", "Musik - Kopie", "copia",
        "Copies", "backup_2019", "Sicherung", "TMP", "Temporär", "temporanei", "Incoming"})
    EXPECT_TRUE(passing_folder(name)) << name;
  // A shared beginning is not enough: Copycat starts like Copies and Tempest like temporanei, but
  // neither is such a word.
  for (const char* name : {"Album", "Copycat", "Temple of Love", "Back in Black", "Kopf", "Tempest"})
    EXPECT_FALSE(passing_folder(name)) << name;
}

TEST(KeepRule, APlaceWithItsAlbumNeedsOtherFilesOfTheAlbumOrArtist) {
  auto file = [](std::int64_t id, std::string path, std::string artist, std::string album) {
    FileRecord r;
    r.id = id;
    r.path = std::move(path);
    // Assigning a string makes the optional hold a value even when it is empty, so "" here is an
    // empty tag, not a null one.
    r.artist = std::move(artist);
    r.album = std::move(album);
    return r;
  };
  const std::vector<FileRecord> lib = {
      file(1, "/lib/Band/Album/01.ogg", "Band", "Album"),
      file(2, "/lib/Band/Album/02.ogg", "Band", "Album"),
      file(3, "/lib/Song.ogg", "Band", "Album"),
      file(4, "/lib/Song copy.ogg", "Band", "Album"),
      file(5, "/lib/Downloads/Band/01.ogg", "Band", "Album"),
      file(6, "/lib/Downloads/Band/02.ogg", "Band", "Album"),
      file(7, "/lib/Mix/a.ogg", "Other", "Mix"),
      file(8, "/lib/Mix/b.ogg", "OTHER", ""),
  };
  PlaceIndex places("/lib/");
  // Every file goes in before the first question, since a place depends on the other files in the
  // folder.
  for (const FileRecord& r : lib) places.add(r);
  // Both m and group are positions in lib, one less than the ids: place(6, ...) asks about file 7.
  // The group includes the file itself.
  const auto place = [&](std::size_t m, std::vector<std::size_t> group) {
    std::vector<const FileRecord*> rows;
    for (std::size_t g : group) rows.push_back(&lib[g]);
    return places.place_of(lib[m], rows);
  };
  EXPECT_EQ(place(0, {0, 2}), Placement::album);     // 02.ogg is its album mate
  EXPECT_EQ(place(2, {0, 2, 3}), Placement::loose);  // its only mate in the root is a member of its group
  // 02.ogg beside it would be an album mate, but Downloads higher up in the path decides first.
  EXPECT_EQ(place(4, {4, 0}), Placement::passing);   // a download folder, mates or not
  // b.ogg has an empty album, so only the artist can make it a mate: OTHER matches Other.
  EXPECT_EQ(place(6, {6, 0}), Placement::album);     // the same artist, whatever the case
  // The library folder itself may have any name.
  PlaceIndex in_downloads("/home/u/Downloads");
  const FileRecord a = file(9, "/home/u/Downloads/Song.ogg", "", "");
  in_downloads.add(a);
  // Only folders below the root are judged by name, so this is not passing; with no other file
  // beside it, it is loose and not album.
  EXPECT_EQ(in_downloads.place_of(a, std::vector<const FileRecord*>{&a}), Placement::loose);
}

TEST(KeepRule, FilledCountsFieldsThatAreNeitherNullNorEmpty) {
  FileRecord x;
  EXPECT_EQ(_filled(x), 0);
  x.artist = "";
  x.title = "T";
  x.album = " ";
  x.year = "1999";
  // Title, album and year count. The empty artist does not, while the album of a single space
  // does, as blanks are not trimmed.
  EXPECT_EQ(_filled(x), 3);
}

}  // namespace
}  // namespace tonwart::duplicates
