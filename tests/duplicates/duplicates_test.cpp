/*
 * Checks the search for duplicates from its pure steps up to real files. The first tests feed
 * hand-built input to union-find, the ratio and the three edge makers (hash, fingerprint, name);
 * the random ones compare a fast method with a plain reference. GroupTest writes rows into a fresh
 * database and reads back the groups find_groups stored. MoveTest works on audio made by ffmpeg:
 * put lays a file into the library, index gives it a row, move_files takes it to the duplicates
 * folder and undo_moves brings it back. Later tests disturb that sequence with triggers, links and
 * swapped folders.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/moves_internal.h"
#include "duplicates/ratio.h"
#include "library/scanner.h"
#include "platform/platform.h"
#include "support/folder_swapper.h"
#include "support/process.h"
#include "text/normalize.h"

namespace fs = std::filesystem;
using namespace tonwart;
using namespace tonwart::duplicates;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// ---- helpers -----------------------------------------------------------------------------------

FileRecord rec(std::int64_t id, std::string path = "") {
  // Without a path the record gets one made from its id, so records with different ids never share
  // a path by accident.
  FileRecord r;
  r.id = id;
  r.path = path.empty() ? "/m/" + std::to_string(id) + ".mp3" : std::move(path);
  return r;
}

// The same size and seed give the same values on every run, so a case can call this twice for two
// identical fingerprints, as random_raw(200, 9) does below. Different seeds stand for unrelated
// recordings.
fingerprint::Raw random_raw(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  fingerprint::Raw raw(n);
  for (auto& v : raw) v = static_cast<std::uint32_t>(rng());
  return raw;
}

// The plain dynamic-programming LCS, the reference for the bit-parallel one.
std::size_t lcs_reference(const std::string& a, const std::string& b) {
  // prev is the row for the first i - 1 characters of a, cur the one being filled. Index 0 means
  // an empty prefix of b and stays 0 in both, so the rows can be swapped without clearing. For
  // "ab" and "ba" the rows end as 0 0 1 and 0 1 1, which gives a length of 1.
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. With an empty a the loop never ran and the zeros
  // of the start are the answer.
  return prev[b.size()];
}

// Looks at the entry itself and does not follow a link, so a dangling link counts as present,
// where fs::exists on the path would say no. A failed query gives false instead of an exception.
bool lexists_for_test(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether text is well-formed UTF-8 (no character split by a cut).
bool icu_valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte tell the length: 0xC3 shifted right by 5 is 6, so "ä" (C3 A4)
    // takes two bytes. A stray A4 fits none of the patterns and gives 0, which ends the check with
    // false. A name cut after the C3 fails because its second byte would lie past the end.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A library database with hand-built rows.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override { conn.emplace(db::connect(tmp.path() / "t.db")); }

  // The cases fill this with designated initialisers, which C++ accepts only in the order of
  // declaration: a new field has to stand where the cases name it. Fields left out stay empty
  // optionals.
  struct Spec {
    std::string path{};
    std::optional<std::string> hash{}, artist{}, title{};
    std::optional<double> duration{};
    std::optional<std::int64_t> bitrate{}, lossless{};
    std::optional<std::string> album{}, genre{}, year{}, error{};
    std::optional<fingerprint::Raw> fp{};
  };
  // Stores one row and returns its id. An absent lossless becomes 0 through coalesce, and fp_done
  // is 1 exactly when a fingerprint is given. The commit leaves no transaction open for the code
  // under test.
  std::int64_t add(const Spec& s) {
    db::Value fp;
    if (s.fp) fp = fingerprint::to_blob(*s.fp);
    conn->execute(
        "INSERT INTO files (path, hash, artist, title, duration, bitrate, lossless, album, genre, year, "
        "error, fp_raw, fp_done) VALUES (?, ?, ?, ?, ?, ?, coalesce(?, 0), ?, ?, ?, ?, ?, ?)",
        {s.path, s.hash, s.artist, s.title, s.duration, s.bitrate, s.lossless, s.album, s.genre, s.year,
         s.error, fp, s.fp ? 1 : 0});
    conn->commit();
    return conn->last_insert_rowid();
  }

  // Every group as (id, kind, [(file, role)...]) in id order.
  struct Group {
    std::int64_t id;
    std::string kind;
    std::vector<std::pair<std::int64_t, std::string>> members;
    bool operator==(const Group&) const = default;
    // GoogleTest finds this function by argument-dependent lookup and prints a failed comparison
    // with it, for example "{1 exact: 1/keep 2/dup}" instead of raw bytes.
    friend void PrintTo(const Group& g, std::ostream* os) {
      *os << "{" << g.id << " " << g.kind << ":";
      for (auto& [f, r] : g.members) *os << " " << f << "/" << r;
      *os << "}";
    }
  };
  // Both queries state their order because SQL promises none otherwise, and the tests compare the
  // result as a plain vector.
  std::vector<Group> groups() {
    std::vector<Group> out;
    for (auto& g : conn->query("SELECT id, kind FROM dup_groups ORDER BY id")) {
      Group x{g[0].as_int(), g[1].as_text(), {}};
      for (auto& m :
           conn->query("SELECT file_id, role FROM dup_members WHERE group_id = ? ORDER BY file_id", {x.id}))
        x.members.emplace_back(m[0].as_int(), m[1].as_text());
      out.push_back(std::move(x));
    }
    return out;
  }

  // Has to stay declared before conn: members are destroyed in reverse order, so the connection is
  // closed before the destructor of the folder that holds its database runs.
  tonwart::testing::TempDir tmp;
  std::optional<db::Connection> conn;
};

}  // namespace

// ---- union-find --------------------------------------------------------------------------------

TEST(UnionFind, FindAddsHalvesPathsAndUnionHangsSecondRootBelowFirst) {
  // An id that find has not met becomes its own root, so ids need no registration before they are
  // used in an edge.
  UnionFind uf;
  EXPECT_EQ(uf.find(7), 7);
  EXPECT_EQ(uf.parent, (std::unordered_map<std::int64_t, std::int64_t>{{7, 7}}));

  // A chain of five with root 5. find(1) points 1 at its grandparent 3 and goes on from there,
  // then points 3 at 5 and stops. 2 and 4 are jumped over and keep their parents, which is why the
  // expected map changes in two places only.
  uf.parent = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 5}};
  EXPECT_EQ(uf.find(1), 5);
  // Path halving: every other node on the path now points at its grandparent.
  EXPECT_EQ(uf.parent,
            (std::unordered_map<std::int64_t, std::int64_t>{{1, 3}, {2, 3}, {3, 5}, {4, 5}, {5, 5}}));

  UnionFind u;
  u.union_(10, 20);
  EXPECT_EQ(u.parent.at(20), 10);  // root of b below root of a
  // The root of 20 is 10, so it is 10 that goes below 30, although its tree is the larger one.
  // Sizes play no part: the root of the first argument stays the root.
  u.union_(30, 20);
  EXPECT_EQ(u.parent.at(10), 30);
  EXPECT_EQ(u.find(20), 30);
  u.union_(20, 10);  // already one tree: nothing changes
  EXPECT_EQ(u.parent.at(30), 30);
}

// ---- fuzzy ratio -------------------------------------------------------------------------------

TEST(Ratio, KnownValues) {
  // The ratio is 200 times the length of the longest common subsequence, divided by the sum of
  // both lengths. The first pair has 25 and 24 characters with 24 in common, so 4800 / 49; "ab"
  // and "ba" share one character, so 200 / 4 = 50. Two empty texts would divide by zero and are
  // defined as 100.
  struct Case {
    std::string a, b;
    double expected;
  } cases[] = {
      {"queen - bohemian rhapsody", "queen - bohemian rapsody", 100.0 * 48 / 49},        // about 97.96
      {"queen - bohemian rhapsody", "queen - bohemian rhapsody live", 100.0 * 50 / 55},  // about 90.91
      {"", "", 100.0},
      {"abc", "", 0.0},
      {"abc", "abc", 100.0},
      {"abc", "xyz", 0.0},
      {"ab", "ba", 50.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_DOUBLE_EQ(ratio(c.a, c.b), c.expected);
    // Swapping the arguments must not change the value, since the order in which two files meet
    // depends on how their records are sorted.
    EXPECT_DOUBLE_EQ(ratio(c.b, c.a), c.expected);
  }
  EXPECT_NEAR(ratio("queen - bohemian rhapsody", "queen - bohemian rapsody"), 97.96, 0.005);
  EXPECT_NEAR(ratio("queen - bohemian rhapsody", "queen - bohemian rhapsody live"), 90.91, 0.005);
  // One added word is not enough to push a pair below the threshold. What keeps a live version out
  // of a duplicate group is therefore its marker and not the ratio.
  EXPECT_GE(ratio("queen - bohemian rhapsody", "queen - bohemian rhapsody live"), NAME_THRESHOLD);
}

TEST(Ratio, BitParallelLcsMatchesDynamicProgrammingAtEveryWordBoundary) {
  std::mt19937 rng(42);
  // Small alphabets give long common subsequences; lengths cross 64 and 128 (several words).
  for (int round = 0; round < 400; ++round) {
    // Lengths run from 0 to 199, so empty texts occur too. The generator has a fixed seed, which
    // makes a failing round repeat on the next run.
    const std::size_t la = rng() % 200, lb = rng() % 200;
    const int alphabet = 2 + static_cast<int>(rng() % 6);
    std::string a(la, 'a'), b(lb, 'a');
    for (auto& c : a) c = static_cast<char>('a' + rng() % alphabet);
    for (auto& c : b) c = static_cast<char>('a' + rng() % alphabet);
    ASSERT_EQ(lcs_length(a, b), lcs_reference(a, b)) << a << " | " << b;
  }
  // The lengths lie just below, on and just above the first two multiples of 64, and 300 needs
  // five words of 64 bits. A carry lost between two words would make the result for equal texts
  // smaller than n.
  for (std::size_t n : {63, 64, 65, 127, 128, 129, 300}) {
    std::string a(n, 'x');
    EXPECT_EQ(lcs_length(a, a), n);
    EXPECT_EQ(lcs_length(a, a + "y"), n);
    // Where char is signed this byte is negative, so a table indexed by character works only after
    // a conversion to unsigned char.
    EXPECT_EQ(lcs_length(std::string(n, '\xff'), std::string(n, '\xff')), n);  // bytes above 127
  }
}

// ---- hash edges --------------------------------------------------------------------------------

TEST(HashEdges, StarFromFirstIdPerHashInOrderOfFirstRecord) {
  std::vector<FileRecord> rows;
  // h2 is held by records 1, 4 and 7 and gives the edges 1-4 and 1-7. The edge 4-7 is left out
  // because union-find joins all three without it. h2 comes before h1 since its first record does,
  // and "solo" has no partner.
  const char* hashes[] = {"h2", "h1", "", "h2", "solo", "h1", "h2"};
  for (int k = 0; k < 7; ++k) {
    rows.push_back(rec(k + 1));
    // The empty entry leaves record 3 without a hash. Together with record 8 there are two records
    // lacking one, and they must not be linked as if their hashes were equal.
    if (*hashes[k]) rows.back().hash = hashes[k];
  }
  rows.push_back(rec(8));  // null hash
  EXPECT_THAT(_hash_edges(rows), ElementsAre(Edge{1, 4}, Edge{1, 7}, Edge{2, 6}));
  EXPECT_THAT(_hash_edges({}), IsEmpty());
}

// ---- fingerprint edges -------------------------------------------------------------------------

namespace {

FileRecord fp_rec(std::int64_t id, const fingerprint::Raw& raw, double duration) {
  FileRecord r = rec(id);
  r.fp_raw = fingerprint::to_blob(raw);
  r.duration = duration;
  return r;
}

// A copy of raw in which every slice item but the first `keep` (and every item after the slice)
// has one bit flipped: the copy stays very similar but shares exactly `keep` index values.
fingerprint::Raw sharing(const fingerprint::Raw& raw, std::size_t keep) {
  // With keep = 4 the first four items of the slice stay equal and each later one differs in a
  // single bit, which is enough to make it another index value while 31 of its 32 bits still
  // agree. The position of the flipped bit moves on with k.
  fingerprint::Raw out = raw;
  for (std::size_t k = INDEX_SLICE.begin + keep; k < out.size(); ++k) out[k] ^= 1u << (k % 32);
  return out;
}

}  // namespace

TEST(FingerprintEdges, SharedValuesDurationToleranceAndSimilarity) {
  const auto a = random_raw(300, 1);
  struct Case {
    const char* what;
    std::vector<FileRecord> rows;
    std::vector<Edge> edges;
  } cases[] = {
      {"identical", {fp_rec(1, a, 200), fp_rec(2, a, 200)}, {{1, 2}}},
      {"four shared values are enough", {fp_rec(1, a, 200), fp_rec(2, sharing(a, 4), 200)}, {{1, 2}}},
      {"three are not", {fp_rec(1, a, 200), fp_rec(2, sharing(a, 3), 200)}, {}},
      {"shared values but unlike",
       {fp_rec(1, a, 200), fp_rec(
                               2,
                               [&] {
                                 // Copies ten items from a, more than the four shared values that
                                 // suffice, into an otherwise unrelated fingerprint. The pair thus
                                 // becomes a candidate, and only the comparison of the whole
                                 // fingerprints can turn it down: random items agree in about half
                                 // of their bits.
                                 auto b = random_raw(300, 2);
                                 std::copy_n(a.begin() + 8, 10, b.begin() + 8);
                                 return b;
                               }(),
                               200)},
       {}},
      // The tolerance is 2 % of the duration of the file with the smaller id, at least 3 s.
      {"smaller id shorter: 3.0 s tolerance", {fp_rec(1, a, 150.00), fp_rec(2, a, 153.05)}, {}},
      {"smaller id longer: 3.061 s tolerance", {fp_rec(1, a, 153.05), fp_rec(2, a, 150.00)}, {{1, 2}}},
      {"null duration counts as 0", {fp_rec(1, a, 0), fp_rec(2, a, 2.9)}, {{1, 2}}},
      {"one file", {fp_rec(1, a, 200)}, {}},
      {"eight items are never indexed",
       {fp_rec(1, random_raw(8, 3), 200), fp_rec(2, random_raw(8, 3), 200)},
       {}},
  };
  // fp_rec takes a plain number, so the null duration is made here. 6 is the position of the "null
  // duration" case and 8, used below, that of the eight items; a case inserted before them shifts
  // both. Read as 0, the missing duration is 2.9 s from its partner, inside the minimum of 3 s.
  cases[6].rows[0].duration.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_fingerprint_edges(c.rows), c.edges);
  }
  FingerprintStats st;
  _fingerprint_edges(cases[8].rows, &st);
  // The missing edge alone would not tell whether the two equal fingerprints were compared and
  // rejected. The counters show that no value entered the index and no pair was looked at.
  EXPECT_EQ(st.compared, 0u);
  EXPECT_EQ(st.index_values, 0u);
}

TEST(FingerprintEdges, ValueHeldByMoreThanMaxPostingFilesCountsForNothing) {
  // 1 and 2 share exactly four slice values; one of them is also held by `others` more files.
  const auto a = random_raw(300, 7);
  const auto b = sharing(a, 4);
  // Files 1 and 2 hold the value as well, so it has MAX_POSTING holders in the first round and one
  // more in the second. At the limit it still counts and the pair has its four shared values;
  // above it the value is dropped, and three are too few.
  for (std::size_t others : {MAX_POSTING - 2, MAX_POSTING - 1}) {
    SCOPED_TRACE(others);
    std::vector<FileRecord> rows{fp_rec(1, a, 200), fp_rec(2, b, 200)};
    for (std::size_t k = 0; k < others; ++k) {
      // Each further file has a seed of its own and takes over only item 8 of a. It shares one
      // value with the others, too few for an edge, so the expected result names 1 and 2 alone.
      auto raw = random_raw(300, 100 + static_cast<unsigned>(k));
      raw[8] = a[8];
      rows.push_back(fp_rec(static_cast<std::int64_t>(3 + k), raw, 200));
    }
    const auto edges = _fingerprint_edges(rows);
    if (others + 2 <= MAX_POSTING)
      EXPECT_EQ(edges, (std::vector<Edge>{{1, 2}}));
    else
      EXPECT_THAT(edges, IsEmpty());  // held by 51 files: three shared values remain
  }
}

TEST(FingerprintEdges, PairsInOrderOfFirstThenSecondFile) {
  const auto a = random_raw(300, 11), b = random_raw(300, 12);
  // Files 2, 5 and 10 hold b; 3, 8 and 9 hold a, the last one with changes after its first 20
  // slice items. Unlike the hash edges, each trio gives all three of its pairs, and the pairs of
  // both trios come out interleaved, sorted by the first id and then the second.
  std::vector<FileRecord> rows{fp_rec(2, b, 100),
                               fp_rec(3, a, 100),
                               fp_rec(5, b, 100),
                               fp_rec(8, a, 100),
                               fp_rec(9, sharing(a, 20), 100),
                               fp_rec(10, b, 100)};
  // Goes between 3 and 5 so that the ids stay in ascending order.
  rows.insert(rows.begin() + 2, rec(4));  // no fingerprint: takes no part
  EXPECT_THAT(_fingerprint_edges(rows),
              ElementsAre(Edge{2, 5}, Edge{2, 10}, Edge{3, 8}, Edge{3, 9}, Edge{5, 10}, Edge{8, 9}));
}

TEST(FingerprintEdges, BlobOfOddLengthFails) {
  std::vector<FileRecord> rows{fp_rec(1, random_raw(20, 1), 100), rec(2)};
  // A fingerprint item has 32 bits, so five bytes are no whole number of items. Damaged data has
  // to end in an error and must not pass for a file without a fingerprint.
  rows[1].fp_raw = {1, 2, 3, 4, 5};
  EXPECT_THROW(_fingerprint_edges(rows), tonwart::Error);
}

// ---- name edges --------------------------------------------------------------------------------

namespace {

FileRecord named(std::int64_t id, std::optional<std::string> artist, std::optional<std::string> title,
                 std::optional<double> duration, std::string file = "") {
  FileRecord r = rec(id, "/m/" + (file.empty() ? "f" + std::to_string(id) + ".mp3" : file));
  r.artist = std::move(artist);
  r.title = std::move(title);
  r.duration = duration;
  return r;
}

}  // namespace

// The flag of a NameEdge is true when the marker sets differ. In file 6 the bracket leaves the key
// but its "Live" still gives a marker, so its key equals that of 1 and 4; in files 3 and 5 the
// word stays in the key. The key pass links equal keys with different markers at any distance: 1
// and 6 are 30 s apart. 1 and 4 have equal markers too and get no edge from it.
TEST(NameEdges, WindowPassInSortedOrderThenKeyPass) {
  std::vector<FileRecord> rows{
      named(1, "Queen", "Bohemian Rhapsody", 300),
      named(2, "Queen", "Bohemian Rapsody", 301),          // ratio 97.96 with 1
      named(3, "Queen", "Bohemian Rhapsody Live", 299),    // marker live
      named(4, "Queen", "Bohemian Rhapsody", 303.5),       // 3.5 s after 1: outside its window; 2.5 s after 2
      named(5, "Queen", "Bohemian Rhapsody Live", 320),    // key of 3, same markers: never linked to 3
      named(6, "Queen", "Bohemian Rhapsody (Live)", 330),  // key of 1 and 4, marker live: key pass
      named(7, "Queen", "Radio Gaga", 300),
  };
  // Sorted: 3 (299), 1 (300), 7 (300; "radio" after "bohemian"), 2 (301), 4 (303.5), 5 (320), 6 (330).
  const auto edges = _name_edges(rows);
  // 3 and 2 are 2 s apart, but 24 against 30 characters can reach at most 88.9.
  EXPECT_THAT(edges, ElementsAre(NameEdge{3, 1, true}, NameEdge{1, 2, false}, NameEdge{2, 4, false},
                                 // key pass: key "queen - bohemian rhapsody" = 1, 4, 6 (sorted order)
                                 NameEdge{1, 6, true}, NameEdge{4, 6, true}));
}

// Cyrillic letters fold to spaces, so both keys of the first two files are just " - ". Treated as
// equal names, they would join every such title of about the same length. A missing duration
// counts as 0, and a distance of exactly 3.0 s still links.
TEST(NameEdges, EmptyTitlePartAndMissingDurations) {
  std::vector<FileRecord> rows{
      named(1, "Кино", "Группа крови", 200),
      named(2, "Кино", "Группа крови", 200),  // key " - "
      named(3, "A", "Song", std::nullopt),
      named(4, "A", "Song", 3.0),
      named(5, "A", "Song", 3.5),
  };
  // 3 (0 s) links with 4 (3.0 s) but not with 5; 4 and 5 are 0.5 s apart.
  EXPECT_THAT(_name_edges(rows), ElementsAre(NameEdge{3, 4, false}, NameEdge{4, 5, false}));
}

TEST(NameEdges, PruningNeverDropsAnEdgeTheExactRatioWouldKeep) {
  // Keys from a small vocabulary with random edits, all in one duration window: compare with the
  // plain quadratic pass over every pair.
  std::mt19937 rng(5);
  const char* words[] = {"love", "night", "blue", "dance", "the", "a", "you", "heart", "fire", "rain"};
  std::vector<FileRecord> rows;
  for (int k = 0; k < 300; ++k) {
    std::string title;
    for (int w = 0, n = 1 + static_cast<int>(rng() % 4); w < n; ++w)
      title += std::string(words[rng() % 10]) + " ";
    // The title has at least one word and a space behind it, so its size is never 0 and the
    // remainder is defined.
    if (rng() % 3 == 0) title.erase(rng() % title.size(), 1);
    if (rng() % 10 == 0) title += std::string(300, 'z');  // beyond the counted length
    // Durations are whole seconds from 0 to 3, so no two files are further apart than the window
    // allows and the names alone decide.
    rows.push_back(named(k + 1, "Band", title, static_cast<double>(rng() % 4)));
  }
  NameStats st;
  const auto edges = _name_edges(rows, &st);
  std::set<std::pair<std::int64_t, std::int64_t>> got;
  // An edge names its files in sorted order, by duration first, so a may have the larger id. The
  // reference below collects pairs with the smaller id first, hence the reordering.
  for (auto& e : edges) got.emplace(std::min(e.a, e.b), std::max(e.a, e.b));
  std::set<std::pair<std::int64_t, std::int64_t>> want;
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      auto ki = normalize::norm_key(*rows[i].artist, *rows[i].title, "x.mp3");
      auto kj = normalize::norm_key(*rows[j].artist, *rows[j].title, "x.mp3");
      // A title "a " whose letter was erased folds to nothing and gives the key "band - ". The
      // reference has to leave out such keys as _name_edges does, or two of them would count as
      // equal names.
      if (ki.ends_with(" - ") || kj.ends_with(" - ")) continue;
      if (std::abs(rows[i].dur() - rows[j].dur()) <= MAX_DURATION_DIFF && ratio(ki, kj) >= NAME_THRESHOLD)
        want.emplace(rows[i].id, rows[j].id);
    }
  EXPECT_EQ(got, want);
  // Without a single pruned pair the comparison above would say nothing about the pruning.
  EXPECT_GT(st.length_pruned + st.count_pruned, 0u);
  // n entries in one window make n(n - 1) / 2 pairs, so pairs must be counted before the pruning
  // drops them.
  EXPECT_EQ(st.window_pairs, st.entries * (st.entries - 1) / 2);  // one window holds them all
}

// ---- find_groups -------------------------------------------------------------------------------

TEST_F(GroupTest, EdgeCasesOfGrouping) {
  using G = Group;
  // The kind of a group follows from the edges that joined something in it: hash edges alone give
  // "exact", a fingerprint edge that joins makes it "fingerprint", a name edge that joins makes it
  // "name". An edge between files already in one group changes nothing. Version groups ("similar")
  // are formed apart from these, have no file to keep, and may overlap with a duplicate group.
  struct Case {
    const char* what;
    std::vector<Spec> files;
    std::vector<G> groups;
  } cases[] = {
      {"same hash only: exact",
       {{.path = "/m/a.mp3", .hash = "h"}, {.path = "/m/bb.mp3", .hash = "h"}},
       {{1, "exact", {{1, "keep"}, {2, "dup"}}}}},
      {"three with one hash: one group",
       {{.path = "/m/a.mp3", .hash = "h"},
        {.path = "/m/b.mp3", .hash = "h"},
        {.path = "/m/c.mp3", .hash = "h"}},
       {{1, "exact", {{1, "keep"}, {2, "dup"}, {3, "dup"}}}}},
      {"hash A-B and name B-C: one name group",
       {{.path = "/m/a.mp3", .hash = "h", .artist = "X", .title = "One", .duration = 100},
        {.path = "/m/b.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200},
        {.path = "/m/c.mp3", .artist = "Q", .title = "Two", .duration = 201}},
       {{1, "name", {{1, "keep"}, {2, "dup"}, {3, "dup"}}}}},
      {"hash and name on one pair: exact",
       {{.path = "/m/a.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200},
        {.path = "/m/b.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200}},
       {{1, "exact", {{1, "keep"}, {2, "dup"}}}}},
      {"equal keys and markers 10 s apart: nothing",
       {{.path = "/m/a.mp3", .artist = "Q", .title = "Two", .duration = 200},
        {.path = "/m/b.mp3", .artist = "Q", .title = "Two", .duration = 210}},
       {}},
      {"equal keys, live and none, 10 s apart: version group",
       {{.path = "/m/a.mp3", .artist = "Q", .title = "Two (Live)", .duration = 200},
        {.path = "/m/b.mp3", .artist = "Q", .title = "Two", .duration = 210}},
       {{1, "similar", {{1, "similar"}, {2, "similar"}}}}},
      {"alike keys 2 s apart, markers differ: version group only",
       {{.path = "/m/a.mp3", .artist = "Queen", .title = "Bohemian Rhapsody", .duration = 300},
        {.path = "/m/b.mp3", .artist = "Queen", .title = "Bohemian Rhapsody Live", .duration = 302}},
       {{1, "similar", {{1, "similar"}, {2, "similar"}}}}},
      {"variant edge inside one duplicate group: no version group",
       {{.path = "/m/a.mp3", .hash = "h", .artist = "Q", .title = "Two (Live)", .duration = 200},
        {.path = "/m/b.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200}},
       {{1, "exact", {{1, "keep"}, {2, "dup"}}}}},
      {"title folding to nothing: no name edge",
       {{.path = "/m/a.mp3", .artist = "Кино", .title = "Группа крови", .duration = 200},
        {.path = "/m/b.mp3", .artist = "Кино", .title = "Группа крови", .duration = 200}},
       {}},
      {"rows with an error take no part",
       {{.path = "/m/a.mp3", .hash = "h"}, {.path = "/m/b.mp3", .hash = "h", .error = "kaputt"}},
       {}},
      {"keep by best_of; version group may hold members of a duplicate group",
       {{.path = "/m/a.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200, .bitrate = 128},
        {.path = "/m/b.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200, .bitrate = 320},
        {.path = "/m/c.mp3", .artist = "Q", .title = "Two (Live)", .duration = 230}},
       {{1, "exact", {{1, "dup"}, {2, "keep"}}},
        {2, "similar", {{1, "similar"}, {2, "similar"}, {3, "similar"}}}}},
      {"groups in order of their first edge: hash, fingerprint, name",
       {{.path = "/m/a.mp3", .artist = "Q", .title = "Two", .duration = 200},
        {.path = "/m/b.mp3", .artist = "Q", .title = "Two", .duration = 200.5},
        {.path = "/m/c.mp3", .duration = 100, .fp = random_raw(200, 9)},
        {.path = "/m/d.mp3", .duration = 100, .fp = random_raw(200, 9)},
        {.path = "/m/e.mp3", .hash = "h"},
        {.path = "/m/f.mp3", .hash = "h"}},
       {{1, "exact", {{5, "keep"}, {6, "dup"}}},
        {2, "fingerprint", {{3, "keep"}, {4, "dup"}}},
        {3, "name", {{1, "keep"}, {2, "dup"}}}}},
      {"fingerprint and name in one component: name",
       {{.path = "/m/a.mp3", .artist = "P", .title = "Zero", .duration = 100, .fp = random_raw(200, 9)},
        {.path = "/m/b.mp3", .artist = "Q", .title = "Two", .duration = 100, .fp = random_raw(200, 9)},
        {.path = "/m/c.mp3", .artist = "Q", .title = "Two", .duration = 101}},
       {{1, "name", {{1, "keep"}, {2, "dup"}, {3, "dup"}}}}},
      {"three byte-identical copies, also alike by name: exact (the name edges join nothing new)",
       {{.path = "/m/a.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200},
        {.path = "/m/b.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200},
        {.path = "/m/c.mp3", .hash = "h", .artist = "Q", .title = "Two", .duration = 200}},
       {{1, "exact", {{1, "keep"}, {2, "dup"}, {3, "dup"}}}}},
      {"alike names, clearly different fingerprints: two songs, no group",
       {{.path = "/m/a.mp3",
         .artist = "X",
         .title = "Tanz mit mir",
         .duration = 200,
         .fp = random_raw(300, 1)},
        {.path = "/m/b.mp3",
         .artist = "X",
         .title = "Tanz mit dir",
         .duration = 200,
         .fp = random_raw(300, 2)}},
       {}},
      {"alike names, one fingerprint unknown: name group",
       {{.path = "/m/a.mp3",
         .artist = "X",
         .title = "Tanz mit mir",
         .duration = 200,
         .fp = random_raw(300, 1)},
        {.path = "/m/b.mp3", .artist = "X", .title = "Tanz mit mir", .duration = 201}},
       {{1, "name", {{1, "keep"}, {2, "dup"}}}}},
      {"versions keep their version group whatever the fingerprints",
       {{.path = "/m/a.mp3", .artist = "X", .title = "Two (Live)", .duration = 200, .fp = random_raw(300, 1)},
        {.path = "/m/b.mp3", .artist = "X", .title = "Two", .duration = 200, .fp = random_raw(300, 2)}},
       {{1, "similar", {{1, "similar"}, {2, "similar"}}}}},
      {"empty library", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the table of files is emptied by hand. Replacing the groups of the previous case is
    // left to find_groups, also in the last case, where an empty library must end with no group at
    // all.
    conn->execute("DELETE FROM files");
    conn->commit();
    // Ids start at 1 for each case: the table is empty, so plain row ids are numbered afresh.
    for (const auto& f : c.files) add(f);
    EXPECT_EQ(find_groups(*conn), static_cast<std::int64_t>(c.groups.size()));
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(groups(), c.groups);
  }
}

TEST_F(GroupTest, RebuildReplacesGroupsAndStartsIdsAtOne) {
  add({.path = "/m/a.mp3", .hash = "h"});
  add({.path = "/m/b.mp3", .hash = "h"});
  add({.path = "/m/c.mp3", .hash = "g"});
  add({.path = "/m/d.mp3", .hash = "g"});
  EXPECT_EQ(find_groups(*conn), 2);
  // Takes file 4 out of the second pair, so one group is left. It has to get id 1 again; numbering
  // that went on after the old groups would give 3.
  conn->execute("UPDATE files SET hash = 'x' WHERE id = 4");
  conn->commit();
  EXPECT_EQ(find_groups(*conn), 1);
  EXPECT_EQ(groups(), (std::vector<Group>{{1, "exact", {{1, "keep"}, {2, "dup"}}}}));
}

TEST_F(GroupTest, FailureCommitsNothingAndKeepsThePreviousGroups) {
  add({.path = "/m/a.mp3", .hash = "h"});
  add({.path = "/m/b.mp3", .hash = "h"});
  find_groups(*conn);
  const auto before = groups();
  // The three-byte blob is no whole number of four-byte items and makes find_groups throw. The
  // other one holds exactly one item and is well formed.
  conn->execute("INSERT INTO files (path, fp_raw) VALUES ('/m/c.mp3', ?), ('/m/d.mp3', ?)",
                {db::Blob{1, 2, 3}, db::Blob{1, 2, 3, 4}});
  conn->commit();
  EXPECT_THROW(find_groups(*conn), tonwart::Error);
  conn->rollback();  // what the caller does by closing without commit
  EXPECT_EQ(groups(), before);
}

// A file moved away by another request between the grouping's reading and its writing: the
// groups it writes hold only files that are still there.
TEST_F(GroupTest, AFileGoneBeforeTheGroupsAreWrittenIsLeftOut) {
  add({.path = "/m/a.mp3", .hash = "h"});
  add({.path = "/m/b.mp3", .hash = "h"});
  add({.path = "/m/c.mp3", .hash = "h"});
  // The hook below is a lambda without captures, so whatever it uses must have static storage.
  // Both variables are set anew before the hook goes in, because a static keeps its value when the
  // test is repeated in one process.
  static fs::path db_file;
  static int calls;
  db_file = tmp.path() / "t.db";
  calls = 0;
  // Runs after the records were read and before the groups are written. Its second connection can
  // commit there only while find_groups holds no write lock, since SQLite admits one writer at a
  // time. The result must therefore be checked against the files again once writing starts.
  test_seam::before_write = [] {
    if (++calls > 1) return;
    auto other = db::connect(db_file);
    other.execute("DELETE FROM files WHERE path = '/m/c.mp3'");
    other.commit();
  };
  EXPECT_EQ(find_groups(*conn), 1);
  // The hook is global: left in place, it would also run in the grouping of later tests, with a
  // path from this one.
  test_seam::before_write = nullptr;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(groups(), (std::vector<Group>{{1, "exact", {{1, "keep"}, {2, "dup"}}}}));
}

// ---- moving: helpers ---------------------------------------------------------------------------

TEST(FreeTarget, TakenNamesGetANumberBeforeTheExtension) {
  tonwart::testing::TempDir tmp;
  const fs::path d = tmp.path();
  // The number starts at 2 and goes before the last extension only, so "mix.tar.gz" becomes
  // "mix.tar (2).gz". A dot at the very start or end of the name begins no extension, and the
  // number then goes to the end: ".hidden (2)" and "name. (2)".
  struct Case {
    std::vector<std::string> existing;
    std::string wanted, got;
  } cases[] = {
      {{}, "song.mp3", "song.mp3"},
      {{"song.mp3"}, "song.mp3", "song (2).mp3"},
      {{"song.mp3", "song (2).mp3"}, "song.mp3", "song (3).mp3"},
      {{"mix.tar.gz"}, "mix.tar.gz", "mix.tar (2).gz"},
      {{"README"}, "README", "README (2)"},
      {{".hidden"}, ".hidden", ".hidden (2)"},
      {{"name."}, "name.", "name. (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    fs::remove_all(d / "c");
    fs::create_directories(d / "c");
    for (const auto& e : c.existing) tonwart::testing::write_text(d / "c" / e, "x");
    EXPECT_EQ(_free_target(d / "c" / c.wanted), d / "c" / c.got);
  }
  fs::create_symlink(d / "nowhere", d / "c" / "link.mp3");  // a dangling link takes the name
  EXPECT_EQ(_free_target(d / "c" / "link.mp3"), d / "c" / "link (2).mp3");
}

TEST(Snapshot, GivesBackEveryValueWithItsTypeAndExactContent) {
  auto cols = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"id", "path", "size", "mtime", "duration", "zero", "tiny", "neg", "big",
                               "blob", "none", "empty", "whole"});
  const double mtime = 1712345678.123456789;
  // Values that a careless encoding would change: 4'000'000'000 exceeds 32 bits, 0.1 + 0.2 has no
  // short decimal form, -0.0 compares equal to 0.0, 4.9e-324 is the smallest positive double, the
  // blob contains zero bytes, an empty text is not null, and 240.0 must not come back as the
  // integer 240.
  std::vector<db::Value> values{
      7,
      std::string("/m/\xff\xfe odd \xc3\xa4.mp3"),  // not valid UTF-8: kept byte for byte
      4'000'000'000LL,
      mtime,
      0.1 + 0.2,
      -0.0,
      4.9e-324,
      -17,
      std::numeric_limits<std::int64_t>::min(),
      db::Blob{0, 1, 2, 255, 0},
      db::Value(),
      std::string(),
      240.0,
  };
  const db::Row row(cols, values);
  const auto back = read_snapshot(snapshot(row));
  // The id is left out because a restored row is inserted anew and may get another one.
  ASSERT_EQ(back.size(), cols->size() - 1);  // everything but the id, in column order
  for (std::size_t k = 1; k < cols->size(); ++k) {
    SCOPED_TRACE((*cols)[k]);
    EXPECT_EQ(back[k - 1].first, (*cols)[k]);
    // Compares the kind of value first, so that an integer returned for a real is noticed. Reals
    // are then compared by their bits, since == would take -0.0 and 0.0 for the same.
    EXPECT_EQ(back[k - 1].second.variant().index(), values[k].variant().index());
    if (values[k].is_real())
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back[k - 1].second.as_real()),
                std::bit_cast<std::uint64_t>(values[k].as_real()));
    else
      EXPECT_EQ(back[k - 1].second, values[k]);
  }
  EXPECT_THROW(read_snapshot(db::Blob{0xff, 0x00}), tonwart::Error);
}

TEST(CopyThenDelete, KeepsContentPermissionsAndTimes) {
  tonwart::testing::TempDir tmp;
  const fs::path from = tmp.path() / "a.bin", to = tmp.path() / "b.bin";
  // The odd 17 bytes make the size no multiple of a usual buffer, so a copy made in blocks ends
  // with a short one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(3);
  for (auto& c : content) c = static_cast<char>(rng());
  tonwart::testing::write_text(from, content);
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. They differ in seconds
  // and nanoseconds, so a swap of the two or a loss of precision would show below.
  const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'500'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  EXPECT_TRUE(copy_then_delete(from, to));
  EXPECT_FALSE(fs::exists(from));
  struct stat st;
  ASSERT_EQ(::stat(to.c_str(), &st), 0);  // before reading it, which may touch the access time
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(tonwart::testing::read_text(to), content);

  // A taken target is refused and both files stay as they were.
  tonwart::testing::write_text(from, "new");
  EXPECT_FALSE(copy_then_delete(from, to));
  EXPECT_EQ(tonwart::testing::read_text(from), "new");
  EXPECT_EQ(tonwart::testing::read_text(to), content);
  // A taken target is an answer, false, while a missing source is an error. The failed call must
  // not leave an empty target file behind either.
  EXPECT_THROW(copy_then_delete(tmp.path() / "missing", tmp.path() / "c"), tonwart::Error);
  EXPECT_FALSE(fs::exists(tmp.path() / "c"));
}

TEST(MoveFile, AcrossFileSystemsByCopy) {
  tonwart::testing::TempDir tmp;
  const fs::path shm = "/dev/shm";
  struct stat a, b;
  // rename works only within one file system, so the copying way is reached only when the two
  // folders are on different devices. Where there is no such second place the test is skipped, not
  // failed.
  if (::stat(shm.c_str(), &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev ||
      ::access(shm.c_str(), W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  // /dev/shm is shared by the whole machine; the process id keeps test runs at the same time from
  // taking each other's name.
  const fs::path from = tmp.path() / "x.mp3", to = shm / ("tonwart-dup-test-" + std::to_string(::getpid()));
  tonwart::testing::write_text(from, "audio");
  EXPECT_TRUE(move_file(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(tonwart::testing::read_text(to), "audio");
  // Across file systems too, a taken place is never replaced.
  tonwart::testing::write_text(from, "other");
  EXPECT_FALSE(move_file(to, from));
  EXPECT_EQ(tonwart::testing::read_text(from), "other");
  fs::remove(from);
  EXPECT_TRUE(move_file(to, from));
  EXPECT_EQ(tonwart::testing::read_text(from), "audio");
  EXPECT_FALSE(fs::exists(to));
  // A link goes over as a link that points where it did.
  const fs::path link = tmp.path() / "link.mp3";
  // The target is an absolute path, so the link still resolves after it has gone to another
  // folder.
  fs::create_symlink(from, link);
  EXPECT_TRUE(move_file(link, to));
  EXPECT_FALSE(lexists_for_test(link));
  EXPECT_TRUE(fs::is_symlink(to));
  EXPECT_EQ(fs::read_symlink(to), from);
  EXPECT_EQ(tonwart::testing::read_text(from), "audio");
  // This file lies outside the test's own folder, so it has to be removed by hand.
  fs::remove(to);
}

TEST(MoveFile, NeverReplacesWhatLiesAtTheTarget) {
  tonwart::testing::TempDir tmp;
  const fs::path a = tmp.path() / "a.mp3", b = tmp.path() / "b.mp3", dangling = tmp.path() / "d.mp3";
  tonwart::testing::write_text(a, "A");
  tonwart::testing::write_text(b, "B");
  fs::create_symlink(tmp.path() / "nowhere", dangling);
  // A plain rename would silently replace either target, the dangling link included. Both calls
  // have to answer false, and the file stays at its old place.
  EXPECT_FALSE(move_file(a, b));
  EXPECT_FALSE(move_file(a, dangling));
  EXPECT_EQ(tonwart::testing::read_text(a), "A");
  EXPECT_EQ(tonwart::testing::read_text(b), "B");
  EXPECT_TRUE(fs::is_symlink(dangling));
}

// ---- moving and undo on real files -------------------------------------------------------------

namespace {

// Real audio, made once per run: pink noise of its own seed and length (4 + seed seconds), tagged.
fs::path audio(int seed) {
  // The folder lives as long as the process, so ffmpeg runs once for each seed. Files put with one
  // seed are copies of the same bytes and get the same content hash; different seeds also differ
  // in length, for example 5 s for seed 1 and 6 s for seed 2.
  static tonwart::testing::TempDir dir;
  fs::path out = dir.path() / ("s" + std::to_string(seed) + ".mp3");
  if (!fs::exists(out)) {
    auto r = platform::run_process(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "anoisesrc=c=pink:a=0.3:seed=" + std::to_string(seed) + ":d=" + std::to_string(4 + seed),
         "-metadata", "title=Song " + std::to_string(seed), "-metadata", "artist=Band", out.string()},
        std::chrono::seconds(60));
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
  }
  return out;
}

class MoveTest : public ::testing::Test {
 protected:
  // The database lies beside the library folder, not inside it. Its own folder "db" is not created
  // here; that is left to db::connect.
  void SetUp() override {
    root = (tmp.path() / "music").string();
    fs::create_directories(root);
    conn.emplace(db::connect(tmp.path() / "db" / "t.db"));
  }

  std::string put(const std::string& rel, int seed) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(audio(seed), p, fs::copy_options::overwrite_existing);
    return p.string();
  }
  // Indexes the file as a scan does and returns its id.
  std::int64_t index(const std::string& path) {
    scanner::index_file(*conn, path);
    conn->commit();
    return id_of(path).value();
  }
  std::optional<std::int64_t> id_of(const std::string& path) {
    auto v = conn->scalar("SELECT id FROM files WHERE path = ?", {path});
    return v.is_null() ? std::nullopt : std::optional(v.as_int());
  }
  // Where a file of the library goes when it is moved: the same subfolders below "Duplikate", so
  // "A/B/x.mp3" belongs at "Duplikate/A/B/x.mp3".
  std::string dup(const std::string& rel) { return (fs::path(root) / "Duplikate" / rel).string(); }
  // Counts the moves still in force. An undo marks its record and keeps it, so the number of rows
  // alone would not tell.
  std::int64_t standing() { return conn->scalar("SELECT count(*) FROM moves WHERE undone = 0").as_int(); }

  tonwart::testing::TempDir tmp;
  std::string root;
  std::optional<db::Connection> conn;
};

}  // namespace

TEST_F(MoveTest, TargetsKeepSubfoldersAndFreeNames) {
  const auto a = put("A/B/x.mp3", 1);
  const auto b = put("C/x.mp3", 2);
  const auto outside = (tmp.path() / "elsewhere" / "x.mp3").string();
  fs::create_directories(fs::path(outside).parent_path());
  fs::copy_file(audio(3), outside);
  fs::create_directories(dup("A/B"));
  tonwart::testing::write_text(dup("A/B/x.mp3"), "taken");  // name taken in the target folder

  const auto ia = index(a), ib = index(b), io = index(outside);
  MoveCounts counts;
  const auto moves = move_files(*conn, root, std::vector<std::int64_t>{ia, 999, ib, io, ia}, &counts);
  ASSERT_EQ(moves.size(), 2u);  // 999 has no row; the second ia has none any more
  EXPECT_FALSE(conn->in_transaction());
  // A row from an earlier root stays where it is: where it belongs below the duplicates folder is unknown.
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(id_of(outside) == io);
  EXPECT_FALSE(fs::exists(dup("x.mp3")));

  auto rows = conn->query("SELECT id, file_id, src, dst, undone, ts, snapshot FROM moves ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // Both files are called x.mp3, but each keeps its subfolder, so they do not compete for one
  // name. Only the place in A/B was taken beforehand, hence "x (2).mp3" there and the plain name
  // in C.
  struct Want {
    std::int64_t file;
    std::string src, dst;
  } want[] = {{ia, a, dup("A/B/x (2).mp3")}, {ib, b, dup("C/x.mp3")}};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rows[k][0].as_int(), moves[k]);
    EXPECT_EQ(rows[k][1].as_int(), want[k].file);
    EXPECT_EQ(rows[k][2].as_text(), want[k].src);
    EXPECT_EQ(rows[k][3].as_text(), want[k].dst);
    EXPECT_EQ(rows[k][4].as_int(), 0);
    EXPECT_NEAR(rows[k][5].as_real(), static_cast<double>(std::time(nullptr)), 60);
    EXPECT_TRUE(rows[k][6].is_blob());
    EXPECT_FALSE(fs::exists(want[k].src));
    EXPECT_TRUE(fs::exists(want[k].dst));
    EXPECT_FALSE(id_of(want[k].src));
  }
  EXPECT_EQ(tonwart::testing::read_text(dup("A/B/x.mp3")), "taken");
}

TEST_F(MoveTest, MovingDeletesTheRowWithItsGroupsAndProposals) {
  const auto a = put("a.mp3", 1), b = put("b.mp3", 1);
  const auto ia = index(a), ib = index(b);
  ASSERT_EQ(find_groups(*conn), 1);  // same content hash
  conn->execute("INSERT INTO proposals (file_id, field, new) VALUES (?, 'genre', 'Rock')", {ib});
  conn->commit();
  move_files(*conn, root, std::vector<std::int64_t>{ib});
  // Rows that outlived the file would later belong to a stranger: SQLite gives a plain row id out
  // again once the highest one is free, and b, indexed last, had the highest.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM dup_members WHERE file_id = ?", {ib}).as_int(), 0);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM proposals").as_int(), 0);
  EXPECT_TRUE(id_of(a) == ia);
}

TEST_F(MoveTest, UndoRestoresTheRowFromTheSnapshot) {
  const auto a = put("Sub/Deep/a.mp3", 1);
  const auto ia = index(a);
  // Results of later phases, as the fingerprint (a real fpcalc run when the tool works), lookup
  // and language phases leave them.
  fingerprint::run(*conn);
  // Indexing the file alone cannot produce these values. Finding them again after the undo proves
  // that the row came from the snapshot and was not read anew from the file.
  conn->execute(
      "UPDATE files SET mbid = 'm-1', ac_score = 0.1, lk_year = '1999', lk_genre = 'Pop', lk_genre_votes = "
      "3, "
      "lk_lang = 'deu', lookup_done = 1, lang_code = 'de', lang_prob = 0.987654321, lang_src = 'whisper', "
      "lang_done = 1, seen = 5, comment = NULL, bandwidth = 16715.5, cliff = 1 WHERE id = ?",
      {ia});
  conn->commit();
  const db::Row before = *conn->query_one("SELECT * FROM files WHERE id = ?", {ia});
  // Without the tool the test goes on with empty fingerprint columns and checks the remaining
  // ones.
  if (before["fp_done"].as_int() != 1)
    std::cerr << "fpcalc unavailable: the fingerprint columns stay empty\n";

  move_files(*conn, root, std::vector<std::int64_t>{ia});
  EXPECT_EQ(undo_moves(*conn), 1);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(standing(), 0);
  const auto id = id_of(a);
  ASSERT_TRUE(id);
  const db::Row after = *conn->query_one("SELECT * FROM files WHERE id = ?", {*id});
  ASSERT_EQ(after.keys(), before.keys());
  // Walks over whatever SELECT * returns, so a column added to the table later is checked without
  // a change here.
  for (std::size_t k = 0; k < before.size(); ++k) {
    const std::string& col = before.keys()[k];
    SCOPED_TRACE(col);
    // The undo inserts the row anew, so the id may differ while everything else must be the same.
    if (col == "id") continue;
    EXPECT_EQ(after[k].variant().index(), before[k].variant().index());
    if (before[k].is_real())
      EXPECT_EQ(std::bit_cast<std::uint64_t>(after[k].as_real()),
                std::bit_cast<std::uint64_t>(before[k].as_real()));
    else
      EXPECT_EQ(after[k], before[k]);
  }
  // The folders the move made are gone again, and so is the emptied duplicates folder.
  EXPECT_FALSE(fs::exists(fs::path(root) / "Duplikate"));
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(MoveTest, UndoIndexesAnewWhenTheFileChangedOrThereIsNoSnapshot) {
  const auto a = put("a.mp3", 1), b = put("b.mp3", 2), c = put("c.mp3", 4);
  const auto ia = index(a), ib = index(b), ic = index(c);
  // Marks all three rows as finished by the later phases. Restored from a snapshot they would
  // carry these marks back; indexed anew they start with 0 and null, which is what the loop below
  // expects.
  conn->execute("UPDATE files SET fp_done = 1, fp_raw = x'01020304', lookup_done = 1, lang_done = 1");
  conn->commit();
  const auto moves = move_files(*conn, root, std::vector<std::int64_t>{ia, ib, ic});
  ASSERT_EQ(moves.size(), 3u);
  // a grows while it lies in the duplicates folder (same audio, one more tag); b's record lost its
  // snapshot; c is replaced by another file of exactly its size (only its time tells).
  fs::copy_file(audio(3), dup("a.mp3"), fs::copy_options::overwrite_existing);
  conn->execute("UPDATE moves SET snapshot = NULL WHERE id = ?", {moves[1]});
  conn->commit();
  {
    // Seed 5 gives 9 s of audio and c holds the 8 s of seed 4, so the text is long enough to be
    // cut to exactly c's size. A comparison of sizes alone would then take the file for the old
    // one.
    std::string other = tonwart::testing::read_text(audio(5));  // longer: cut to c's size
    other.resize(fs::file_size(dup("c.mp3")));
    fs::remove(dup("c.mp3"));
    tonwart::testing::write_text(dup("c.mp3"), other);
  }
  EXPECT_EQ(undo_moves(*conn), 3);
  for (const auto& p : {a, b, c}) {
    SCOPED_TRACE(p);
    auto r = conn->query_one(
        "SELECT fp_done, fp_raw, lookup_done, lang_done, size, title FROM files WHERE path = ?", {p});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].as_int(), 0);
    EXPECT_TRUE((*r)[1].is_null());
    EXPECT_EQ((*r)[2].as_int(), 0);
    EXPECT_EQ((*r)[3].as_int(), 0);
    EXPECT_EQ((*r)[4].as_int(), static_cast<std::int64_t>(fs::file_size(p)));
  }
  EXPECT_EQ(conn->scalar("SELECT title FROM files WHERE path = ?", {a}).as_text(), "Song 3");
  // ffmpeg writes the ID3v2 tag at the front of an MP3 file, so the title survives the cut at the
  // end and shows which file was indexed.
  EXPECT_EQ(conn->scalar("SELECT title FROM files WHERE path = ?", {c}).as_text(), "Song 5");
}

TEST_F(MoveTest, UndoSkipsMovesThatCannotGoBack) {
  const auto a = put("a.mp3", 1), b = put("b.mp3", 2);
  const auto moves = move_files(*conn, root, std::vector<std::int64_t>{index(a), index(b)});
  tonwart::testing::write_text(a, "someone else");  // old path occupied
  fs::remove(dup("b.mp3"));                         // vanished from the duplicates folder
  EXPECT_EQ(undo_moves(*conn), 0);
  // A skipped move keeps its record unmarked, which is what allows a later call to try it again.
  EXPECT_EQ(standing(), 2);
  EXPECT_EQ(tonwart::testing::read_text(a), "someone else");
  EXPECT_TRUE(fs::exists(dup("a.mp3")));
  // Once the way is free, a later undo takes it; only the given ids are handled.
  fs::remove(a);
  // moves[1] belongs to b, whose file is gone, so nothing comes back. The way for a is free by
  // now, but its id was not given and it has to stay.
  EXPECT_EQ(undo_moves(*conn, std::vector<std::int64_t>{moves[1]}), 0);
  EXPECT_EQ(undo_moves(*conn, std::vector<std::int64_t>{moves[0], 12345}), 1);
  EXPECT_EQ(standing(), 1);
  EXPECT_EQ(undo_moves(*conn, std::vector<std::int64_t>{moves[0]}), 0);  // undone moves are not touched again
}

TEST_F(MoveTest, TwoMovesFromOnePathRestoreTheNewerOne) {
  const auto a = put("a.mp3", 1);
  move_files(*conn, root, std::vector<std::int64_t>{index(a)});
  put("a.mp3", 2);
  move_files(*conn, root, std::vector<std::int64_t>{index(a)});
  ASSERT_TRUE(fs::exists(dup("a (2).mp3")));
  // The undo goes from the newest move to the oldest. "a (2).mp3" returns to a.mp3 first; the
  // older move then finds that path occupied and is skipped. In the opposite order the older
  // recording would come back.
  EXPECT_EQ(undo_moves(*conn), 1);
  EXPECT_EQ(conn->scalar("SELECT title FROM files WHERE path = ?", {a}).as_text(), "Song 2");
  EXPECT_EQ(standing(), 1);
  EXPECT_TRUE(fs::exists(dup("a.mp3")));
}

TEST_F(MoveTest, CleanupRemovesEmptiedFoldersUpToTheDuplicatesFolderOnly) {
  const auto a = put("X/Y/a.mp3", 1), b = put("X/b.mp3", 2), c = put("Z/c.mp3", 3);
  move_files(*conn, root, std::vector<std::int64_t>{index(a), index(b), index(c)});
  tonwart::testing::write_text(dup("Z/.keep"), "");  // a hidden entry keeps its folder
  // The folders X/Y and X lose their last entry and go. Z keeps its hidden file, and so the
  // duplicates folder above it is not empty and stays too.
  EXPECT_EQ(undo_moves(*conn), 3);
  EXPECT_FALSE(fs::exists(dup("X")));
  EXPECT_TRUE(fs::exists(dup("Z/.keep")));
  EXPECT_TRUE(fs::exists(root));

  // The walk stops after the duplicates folder even when the folder above is empty.
  tonwart::testing::TempDir t2;
  const fs::path d = t2.path() / "r" / "Duplikate" / "q";
  fs::create_directories(d);
  // Only dst is set, and no such file exists, as is the case once an undo has taken it back. The
  // second path lies in a folder that does not exist, which must be passed over without an error.
  std::vector<Move> ms{{.dst = (d / "f.mp3").string()}, {.dst = (t2.path() / "gone" / "f.mp3").string()}};
  _cleanup_empty_dirs(ms);
  EXPECT_FALSE(fs::exists(t2.path() / "r" / "Duplikate"));
  EXPECT_TRUE(fs::exists(t2.path() / "r"));

  // A folder on the way swapped for a link to another place: nothing there is removed.
  const fs::path elsewhere = t2.path() / "elsewhere";
  // q is empty on purpose: a walk that followed the link p would find it removable and delete a
  // folder outside the library.
  fs::create_directories(elsewhere / "q");
  fs::create_directories(t2.path() / "r" / "Duplikate");
  fs::create_directory_symlink(elsewhere, t2.path() / "r" / "Duplikate" / "p");
  _cleanup_empty_dirs(
      std::vector<Move>{{.dst = (t2.path() / "r" / "Duplikate" / "p" / "q" / "f.mp3").string()}});
  EXPECT_TRUE(fs::is_directory(elsewhere / "q"));
  EXPECT_TRUE(fs::is_symlink(t2.path() / "r" / "Duplikate" / "p"));
}

// ---- a file's turn is whole: injected failures -------------------------------------------------

TEST_F(MoveTest, DatabaseFailureDuringMovePutsTheFileBack) {
  const auto a = put("A/a.mp3", 1), b = put("b.mp3", 2);
  const auto ia = index(a), ib = index(b);
  // Fails the second file's move record.
  conn->execute_script("CREATE TEMP TRIGGER fail_move BEFORE INSERT ON main.moves WHEN NEW.file_id = " +
                       std::to_string(ib) + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Something the caller staged before stays staged (and is not committed by the failing turn).
  conn->execute("INSERT INTO settings (key, value) VALUES ('root', 'r')");
  // Each file's turn is committed before the next one begins. The exception therefore undoes only
  // the turn of b, while a stays moved with its record.
  EXPECT_THROW(move_files(*conn, root, std::vector<std::int64_t>{ia, ib}), db::DbError);
  EXPECT_FALSE(fs::exists(a));  // the first file's turn was committed
  EXPECT_TRUE(id_of(a) == std::nullopt);
  EXPECT_TRUE(fs::exists(b));  // the failing one is back with its row and no record
  EXPECT_FALSE(fs::exists(dup("b.mp3")));
  EXPECT_TRUE(id_of(b) == ib);
  EXPECT_EQ(standing(), 1);
  EXPECT_FALSE(conn->in_transaction());  // the first turn's commit took the caller's change along

  // Failure on the first file with the caller's change staged: that change survives.
  conn->execute("INSERT INTO settings (key, value) VALUES ('ui_lang', 'it')");
  // This time no turn was committed before the failure, so the caller's insert is still pending.
  // Rolling back the whole transaction would lose it: the turn has to take back just its own
  // changes, as a savepoint in SQLite allows, and leave the transaction open.
  EXPECT_THROW(move_files(*conn, root, std::vector<std::int64_t>{ib}), db::DbError);
  EXPECT_TRUE(conn->in_transaction());
  EXPECT_EQ(conn->scalar("SELECT value FROM settings WHERE key = 'ui_lang'").as_text(), "it");
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(id_of(b) == ib);
  conn->rollback();
}

TEST_F(MoveTest, UnreadableFileDuringUndoGoesBackToTheDuplicatesFolder) {
  const auto a = put("a.mp3", 1), b = put("b.mp3", 2);
  move_files(*conn, root, std::vector<std::int64_t>{index(a), index(b)});
  // b changes size while away and is no audio any more: indexing it anew fails.
  tonwart::testing::write_text(dup("b.mp3"), "no audio at all");
  // The two files need different ways back. a is unchanged and gets its row from the snapshot,
  // while b has another size and must be indexed. An unreadable file ends only its own turn,
  // whereas the database error further down ends the whole call.
  EXPECT_EQ(undo_moves(*conn), 1);  // b's failure is logged; a still comes back
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(tonwart::testing::read_text(dup("b.mp3")), "no audio at all");
  EXPECT_FALSE(id_of(b));
  EXPECT_EQ(standing(), 1);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_TRUE(id_of(a));

  // A database failure while marking the move undone ends the call, the file back in the
  // duplicates folder.
  fs::remove(dup("b.mp3"));
  // b's file is gone by now, so its old record is skipped in the undo calls that follow, and the
  // trigger is met by the new move of a alone.
  move_files(*conn, root, std::vector<std::int64_t>{*id_of(a)});
  conn->execute_script(
      "CREATE TEMP TRIGGER fail_undo BEFORE UPDATE ON main.moves BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_THROW(undo_moves(*conn), db::DbError);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(dup("a.mp3")));
  EXPECT_FALSE(id_of(a));
  // The old record of b and the new one of a: the failed undo left both unmarked.
  EXPECT_EQ(standing(), 2);
  EXPECT_FALSE(conn->in_transaction());
  conn->execute_script("DROP TRIGGER fail_undo");
  // The same undo works once the trigger is gone, so the failure left nothing half done that would
  // stand in its way.
  EXPECT_EQ(undo_moves(*conn), 1);
  EXPECT_TRUE(id_of(a));
}

TEST_F(MoveTest, LinksMoveAsLinksAndComeBackWhateverTheOrder) {
  // A relative link points nowhere once it lies in the duplicates folder; the undo takes it back
  // all the same, before or after its target.
  for (bool link_first : {true, false}) {
    SCOPED_TRACE(link_first);
    const auto target = put("Album/t.mp3", 1);
    const std::string link = (fs::path(root) / "Fav" / "t.mp3").string();
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink("../Album/t.mp3", link);
    const auto it = index(target), il = index(link);
    // Both ids go into one call. The target alone would be left where it is while a link that
    // stays points at it, as a later test shows; here the link goes as well, even when its turn
    // comes second.
    const auto order = link_first ? std::vector<std::int64_t>{il, it} : std::vector<std::int64_t>{it, il};
    ASSERT_EQ(move_files(*conn, root, order).size(), 2u);
    EXPECT_TRUE(fs::is_symlink(dup("Fav/t.mp3")));
    EXPECT_EQ(undo_moves(*conn), 2);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(link));  // resolves again
    EXPECT_TRUE(id_of(link));
    EXPECT_TRUE(id_of(target));
    EXPECT_EQ(standing(), 0);
    fs::remove(link);
    fs::remove(target);
    // The second round puts files at the same paths, so the rows of the first have to go with the
    // files.
    conn->execute("DELETE FROM files");
    conn->commit();
  }
}

// What a process killed between moving a file and committing leaves, and how the next start settles
// it: the file ends where the database has it, and a copy cut short is removed, but never a file that
// is not a copy of the one being moved.
TEST_F(MoveTest, InterruptedMovesAreSettledAtTheNextStart) {
  // Each case describes what a kill left on disk. Expected is that the file ends at its old path
  // wherever it still exists, and that the target is removed only if it holds the beginning of
  // that same file.
  struct Case {
    std::string name;
    bool at_from, at_to;      // where the file lies after the kill
    bool to_is_partial_copy;  // with at_from and at_to: the first half of the file's bytes
    bool expect_from, expect_to;
  };
  const std::vector<Case> cases = {
      {"killed before the rename", true, false, false, true, false},
      {"killed after the rename", false, true, false, true, false},
      {"killed in a copy to another disk", true, true, true, true, false},
      {"another file took the free name meanwhile", true, true, false, true, true},
      {"the file vanished", false, false, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string from = put("in/" + std::to_string(n) + ".mp3", n),
                      to = dup("in/" + std::to_string(n) + ".mp3");
    const std::string bytes = tonwart::testing::read_text(from);
    fs::create_directories(fs::path(to).parent_path());
    // put has laid the file at its old path, and these branches turn that into the state of the
    // case. Half of the bytes stands for a copy cut short; "another file" is no beginning of the
    // original and must survive. With only at_to set the file is renamed, with neither it is
    // removed.
    if (c.at_to && c.at_from)
      tonwart::testing::write_text(to,
                                   c.to_is_partial_copy ? bytes.substr(0, bytes.size() / 2) : "another file");
    else if (c.at_to)
      fs::rename(from, to);
    if (!c.at_from && !c.at_to) fs::remove(from);
    // An open journal entry is the second trace of a killed move, besides the files on disk. It
    // names both paths, so recover_moves can settle the move without any record in moves.
    db::journal_open(*conn, "move", from, to, "");

    recover_moves(*conn);
    EXPECT_EQ(fs::exists(from), c.expect_from) << c.name;
    EXPECT_EQ(fs::exists(to), c.expect_to) << c.name;
    if (c.expect_from) {
      EXPECT_EQ(tonwart::testing::read_text(from), bytes) << c.name;
    }
    // The entry has to go in every case, also when the file has vanished, or each later start
    // would try to settle it again.
    EXPECT_EQ(conn->scalar("SELECT count(*) FROM journal").as_int(), 0) << c.name;
    EXPECT_FALSE(conn->in_transaction()) << c.name;
  }
}

// ---- only ever the indexed file, only ever into the library ------------------------------------

TEST_F(MoveTest, ATargetThatAStayingLinkPointsAtStays) {
  const auto target = put("Artist/Album/01-T.mp3", 1);
  const std::string link = (fs::path(root) / "Fav" / "T.mp3").string();
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink("../Artist/Album/01-T.mp3", link);
  const auto it = index(target), il = index(link);
  EXPECT_EQ(conn->scalar("SELECT is_link FROM files WHERE id = ?", {il}).as_int(), 1);
  EXPECT_EQ(conn->scalar("SELECT is_link FROM files WHERE id = ?", {it}).as_int(), 0);
  // Same bytes: one exact group, and the real file is kept over the link with the shorter path.
  ASSERT_EQ(find_groups(*conn), 1);
  // The link has the shorter path, yet the real file must be the one to keep. If it were moved as
  // the duplicate, the link left in the library would lead nowhere.
  EXPECT_EQ(conn->scalar("SELECT file_id FROM dup_members WHERE role = 'keep'").as_int(), it);

  // Asked to move the target alone, the move leaves it: the link would point nowhere.
  MoveCounts counts;
  EXPECT_THAT(move_files(*conn, root, std::vector<std::int64_t>{it}, &counts), IsEmpty());
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(link));

  // A database written before links were marked: the disk tells.
  conn->execute("UPDATE files SET is_link = NULL");
  conn->commit();
  // Cleared so that the 1 expected below comes from this call alone.
  counts = {};
  EXPECT_THAT(move_files(*conn, root, std::vector<std::int64_t>{it}, &counts), IsEmpty());
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(MoveTest, ADuplicatesFolderThatIsALinkIsRefusedAndNeverRemoved) {
  const auto a = put("a.mp3", 1), b = put("Sub/b.mp3", 2);
  const auto ia = index(a), ib = index(b);
  const fs::path outside = tmp.path() / "private";
  fs::create_directories(outside);
  const fs::path dup_dir = fs::path(root) / "Duplikate";
  fs::create_directory_symlink(outside, dup_dir);
  // With the whole duplicates folder being a link, every file would land outside the library. The
  // call therefore ends with an exception before the first file is touched, and no record is
  // written.
  EXPECT_THROW(move_files(*conn, root, std::vector<std::int64_t>{ia, ib}), NotARealFolder);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(standing(), 0);

  // A real duplicates folder with a link inside: that file fails, the others go on.
  fs::remove(dup_dir);
  fs::create_directories(dup_dir);
  fs::create_directory_symlink(outside, dup("Sub"));
  MoveCounts counts;
  // The file that fails comes first in the list, which shows that the turn after it still takes
  // place.
  EXPECT_EQ(move_files(*conn, root, std::vector<std::int64_t>{ib, ia}, &counts).size(), 1u);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::exists(dup("a.mp3")));

  // The clean-up after an undo removes real empty folders only, never a link.
  EXPECT_EQ(undo_moves(*conn), 1);
  // Sub is still an entry of the duplicates folder, so that folder is not empty and stays along
  // with the link.
  EXPECT_TRUE(fs::is_symlink(dup("Sub")));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(MoveTest, OnlyTheIndexedFileIsMovedOrElseItsTurnFails) {
  const fs::path private_dir = tmp.path() / "private";
  fs::create_directories(private_dir);
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;  // after indexing, before the move
  };
  const std::vector<Case> cases = {
      {"a folder on the way swapped for a link to a private folder",
       [&](const std::string& path) {
         // The private folder gets a copy under the same name before it takes the folder's place.
         // The path still leads to a regular file with the right bytes, so a look at the path
         // alone would not reveal that the folders on the way have changed.
         const fs::path folder = fs::path(path).parent_path();
         fs::copy_file(path, private_dir / fs::path(path).filename(), fs::copy_options::overwrite_existing);
         fs::remove_all(folder);
         fs::create_directory_symlink(private_dir, folder);
       }},
      {"a pipe in place of the file",
       [](const std::string& path) {
         // Opening a pipe for reading normally waits until someone writes to it, so a check that
         // simply opened the path would hang here.
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"the file swapped for a link",
       [&](const std::string& path) {
         // A rename keeps size and times, so whoever follows the link sees exactly the indexed
         // file. Only the entry itself tells that it is now a link.
         fs::rename(path, private_dir / "swapped.mp3");
         fs::create_symlink(private_dir / "swapped.mp3", path);
       }},
      {"another file of the same size",
       [](const std::string& path) {
         // Stands for a replacement of equal size: the access time is left alone through
         // UTIME_OMIT and only the modification time changes, so the time is what must give the
         // file away.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const auto victim = put("F" + std::to_string(n) + "/x.mp3", 1);
    const auto other = put("G" + std::to_string(n) + "/y.mp3", 2);
    const auto iv = index(victim), io = index(other);
    c.change(victim);
    MoveCounts counts;
    // The changed file is first in the list, so its failure comes before the turn of the other
    // one, which must not suffer from it.
    const auto moves = move_files(*conn, root, std::vector<std::int64_t>{iv, io}, &counts);
    EXPECT_EQ(moves.size(), 1u);  // the other file still goes
    EXPECT_EQ(counts.failed, 1);
    EXPECT_TRUE(id_of(victim) == iv);  // the row stays: nothing was moved
    EXPECT_FALSE(lexists_for_test(dup("F" + std::to_string(n) + "/x.mp3")));
  }
  EXPECT_TRUE(fs::exists(private_dir / "x.mp3"));  // the private file stayed where it was
}

TEST_F(MoveTest, LongNamesMoveUnderAShortenedFreeName) {
  // A file name may have 255 bytes on the usual Linux file systems. At that length " (2)" and
  // ".mp3" leave at most 247 bytes for the stem. Of its 125 two-byte letters and one "x", 247
  // bytes would end in the middle of a letter, so the cut has to go back to 246 or further.
  for (std::size_t length : {240u, 255u}) {
    SCOPED_TRACE(length);
    // A multi-byte name: shortening must never split a character.
    std::string stem;
    while (stem.size() + 2 + 4 <= length) stem += "ä";
    while (stem.size() + 4 < length) stem += "x";
    const std::string name = stem + ".mp3";
    ASSERT_EQ(name.size(), length);
    const auto a = put("L" + std::to_string(length) + "/" + name, 1);
    fs::create_directories(dup("L" + std::to_string(length)));
    tonwart::testing::write_text(dup("L" + std::to_string(length) + "/" + name), "taken");
    const auto ia = index(a);
    MoveCounts counts;
    const auto moves = move_files(*conn, root, std::vector<std::int64_t>{ia}, &counts);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(counts.failed, 0);
    const std::string dst = conn->scalar("SELECT dst FROM moves WHERE id = ?", {moves[0]}).as_text();
    const std::string got = fs::path(dst).filename().string();
    EXPECT_LE(got.size(), 255u);
    EXPECT_TRUE(got.ends_with(" (2).mp3")) << got;
    EXPECT_TRUE(icu_valid_utf8(got)) << got;
    EXPECT_TRUE(fs::exists(dst));
    // The record keeps the full old path in src, so the file returns under its long name whatever
    // was cut from the new one.
    EXPECT_EQ(undo_moves(*conn), 1);
    EXPECT_TRUE(fs::exists(a));
  }
}

// Another program swaps a folder of the library for a link to a folder outside it, holding files of
// the same names, and back, over and over, while files are moved and moved back: no file outside
// the library is ever moved, and every record names where its file really went.
#ifndef HOLD_US
#define HOLD_US 100
#endif
TEST_F(MoveTest, AFolderSwappedForALinkMeanwhileNeverMovesAFileFromOutside) {
  const fs::path outside = tmp.path() / "privat", parked = tmp.path() / "geparkt",
                 folder = fs::path(root) / "S";
  fs::create_directories(outside);
  // Identifies a file whatever its name: a rename within one file system keeps the inode number.
  // lstat does not follow a link at the last place, and 0 stands for an entry that is not there.
  auto inode = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  std::map<std::string, ino_t> library, private_files;
  for (int i = 0; i < 60; ++i) {
    const std::string name = std::to_string(i) + ".mp3";
    // Every library file holds the same audio, so their contents could not show a mix-up among
    // them; the inode numbers noted here can.
    const auto path = put("S/" + name, 1);
    index(path);
    library[name] = inode(path);
    tonwart::testing::write_text(outside / name, "privat " + name);
    private_files[name] = inode(outside / name);
  }

  // Swaps the folder from here until stop(), so each step of the moves and undos below may meet
  // either the real folder or the link.
  tonwart::testing::FolderSwapper swapper(folder, parked, outside, std::chrono::microseconds(40));
  for (int round = 0; round < 8; ++round) {
    std::vector<std::int64_t> ids;
    // Asks for the rows anew in each round: a file whose undo failed has no row in files and takes
    // no part until a later undo brings it back.
    for (const auto& r : conn->query("SELECT id FROM files WHERE path LIKE ?", {(folder / "%").string()}))
      ids.push_back(r[0].as_int());
    // The results are not looked at, because any single turn may fail when it meets the link. What
    // counts is the state at the end.
    move_files(*conn, root, ids);
    undo_moves(*conn);
  }
  // If not one swap had taken place, the checks below would pass without having tested anything.
  ASSERT_GT(swapper.stop(), 0);
  // The checks read the library files through this path, so the real folder must be back in its
  // place and not the link.
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder)));

  for (const auto& [name, ino] : private_files) {
    EXPECT_EQ(inode(outside / name), ino) << name << " left the private folder";
    EXPECT_TRUE(lexists_for_test(outside / name) &&
                tonwart::testing::read_text(outside / name) == "privat " + name)
        << name << " is not the private file";
  }
  std::size_t in_dup_dir = 0;
  if (fs::exists(dup("")))
    for (const auto& e : fs::recursive_directory_iterator(dup(""))) in_dup_dir += e.is_regular_file() ? 1 : 0;
  std::size_t standing_moves = 0;
  for (const auto& [name, ino] : library) {
    SCOPED_TRACE(name);
    const std::string src = (folder / name).string();
    const auto moved = conn->query("SELECT dst FROM moves WHERE undone = 0 AND src = ?", {src});
    ASSERT_LE(moved.size(), 1u);
    // Without a standing record the file has to be at its old path, otherwise at the recorded
    // target and nowhere else. The inode number proves in both cases that it is the same file and
    // not one of the private ones.
    if (moved.empty()) {
      EXPECT_EQ(inode(src), ino);
    } else {
      ++standing_moves;
      EXPECT_EQ(inode(moved[0][0].as_text()), ino);
      EXPECT_FALSE(lexists_for_test(src));
    }
  }
  EXPECT_EQ(standing(), static_cast<std::int64_t>(standing_moves));
  // Counted on disk on one side and through the records on the other. Equal numbers mean that no
  // file lies in the duplicates folder without a record.
  EXPECT_EQ(in_dup_dir, standing_moves);
}
