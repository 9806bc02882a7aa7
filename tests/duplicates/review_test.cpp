// What the review shows and asks about groups: the user's own file to keep, each member's rank and
// evidence, filtered and sorted pages, and what a move would free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/moves.h"
#include "library/settings.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using namespace tonwart::duplicates;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;

namespace {

// Every test gets its own temporary database. Rows go straight into files through add, so most
// tests need no audio on disk; find_groups then builds the groups, and the results are read either
// from dup_members or through the listing calls.
class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override { conn.emplace(db::connect(tmp.path() / "t.db")); }

  // The defaults let two rows with the same artist and title differ in one named field only: equal
  // duration, bit rate and size leave the remaining fields to decide how they group and rank.
  struct Spec {
    std::string path{};
    std::optional<std::string> hash{}, artist{}, title{};
    double duration = 200;
    std::int64_t bitrate = 128, lossless = 0, size = 1000;
    std::optional<fingerprint::Raw> fp{};
    int is_link = 0;
  };
  // Returns the new row's id, which the tests use to name files. fp_done is 1 only when a
  // fingerprint is given; otherwise fp stays a default Value.
  std::int64_t add(const Spec& s) {
    db::Value fp;
    if (s.fp) fp = fingerprint::to_blob(*s.fp);
    conn->execute(
        "INSERT INTO files (path, hash, artist, title, duration, bitrate, lossless, size, fp_raw, fp_done, "
        "is_link) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {s.path, s.hash, s.artist, s.title, s.duration, s.bitrate, s.lossless, s.size, fp, s.fp ? 1 : 0,
         s.is_link});
    // Each row is committed at once, so a later rollback in a test undoes only what that test did
    // afterwards.
    conn->commit();
    return conn->last_insert_rowid();
  }
  // Finds the group through the given file's row (m), then the row with the role 'keep' in the
  // same group (k). This works from any member, the kept file included.
  std::int64_t keep_of_group_with(std::int64_t file) {
    return conn
        ->scalar(
            "SELECT k.file_id FROM dup_members m JOIN dup_members k ON k.group_id = m.group_id "
            "AND k.role = 'keep' WHERE m.file_id = ?",
            {file})
        .as_int();
  }
  // Group ids change with each grouping, so tests ask again after find_groups instead of holding
  // on to an id.
  std::int64_t group_of(std::int64_t file) {
    return conn->scalar("SELECT group_id FROM dup_members WHERE file_id = ?", {file}).as_int();
  }
  json page(GroupQuery q) { return list_groups(*conn, q); }
  // Names each group by the id of its first listed member, in page order. File ids outlive a new
  // grouping, which group ids do not.
  std::vector<std::int64_t> first_ids(const json& page) {
    std::vector<std::int64_t> out;
    for (const auto& g : page["groups"]) out.push_back(g["members"][0]["id"].get<std::int64_t>());
    return out;
  }

  // Declared before conn on purpose: members are destroyed in reverse order, so the connection
  // closes before its directory is removed.
  tonwart::testing::TempDir tmp;
  std::optional<db::Connection> conn;
};

// Makes a repeatable fingerprint: the same seed gives the same 900 values. With flip_every = 9,
// the values at 0, 9, ... 891 get their low 16 bits inverted, which is 100 values or 1,600 of
// 28,800 bits, leaving about 94 percent of the bits equal.
fingerprint::Raw raw_of(unsigned seed, std::size_t flip_every = 0) {
  fingerprint::Raw raw(900);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : raw) v = (x = x * 1664525u + 1013904223u);
  // Zero means an unchanged fingerprint; without this check the loop below would step by zero and
  // never end.
  if (flip_every)
    for (std::size_t i = 0; i < raw.size(); i += flip_every) raw[i] ^= 0xFFFFu;
  return raw;
}

}  // namespace

// The choice has to outlive the group's id, but not a change in its members. Both files share a
// hash, and the rules prefer 320 over 128, so keeping album can only come from the user's choice.
TEST_F(ReviewTest, TheUsersKeepWinsWhileTheGroupHasTheSameMembers) {
  const auto mp3 =
      add({.path = "/m/Unsortiert/a.mp3", .hash = "h", .artist = "A", .title = "T", .bitrate = 320});
  const auto album =
      add({.path = "/m/Album/01 a.mp3", .hash = "h", .artist = "A", .title = "T", .bitrate = 128});
  find_groups(*conn);
  ASSERT_EQ(keep_of_group_with(album), mp3);  // the higher bit rate, by the rules

  ASSERT_EQ(choose_keep(*conn, group_of(album), album), KeepOutcome::done);
  EXPECT_EQ(keep_of_group_with(album), album);
  find_groups(*conn);  // a later grouping, new group ids: the choice still holds
  EXPECT_EQ(keep_of_group_with(album), album);
  const json listed = page({});
  EXPECT_EQ(listed["groups"][0]["user_choice"], true);
  EXPECT_EQ(listed["groups"][0]["members"][0]["id"], album);
  EXPECT_EQ(listed["groups"][0]["members"][0]["reason"], "user");

  // A third copy joins: the group is another one now, and the rules choose again.
  add({.path = "/m/Downloads/a.flac",
       .hash = "h",
       .artist = "A",
       .title = "T",
       .bitrate = 900,
       .lossless = 1});
  find_groups(*conn);
  EXPECT_NE(keep_of_group_with(album), album);
  EXPECT_EQ(page({})["groups"][0]["user_choice"], false);

  // Refused: a file that is not a member, a group that does not exist or only holds versions.
  const auto loose = add({.path = "/m/other.mp3", .artist = "X", .title = "Y"});
  EXPECT_EQ(choose_keep(*conn, group_of(album), loose), KeepOutcome::not_member);
  // 999 is an id no group has here, so the answer is no_group even though album is a member of
  // another group.
  EXPECT_EQ(choose_keep(*conn, 999, album), KeepOutcome::no_group);
  // Written by hand to get a group with no 'keep' row. Because loose really is a member of it, the
  // refusal below must come from the kind of group and not from membership.
  conn->execute("INSERT INTO dup_groups (id, kind) VALUES (50, 'similar')");
  conn->execute("INSERT INTO dup_members (group_id, file_id, role) VALUES (50, ?, 'similar')", {loose});
  conn->commit();
  EXPECT_EQ(choose_keep(*conn, 50, loose), KeepOutcome::no_group);
}

TEST_F(ReviewTest, AChoiceInAGroupWithANameThatIsNotUtf8StillGroupsAndLists) {
  // The byte E9 followed by a dot is not valid UTF-8. The row is stored with these raw bytes, so
  // they reach both the grouping and the listing.
  const auto odd = add({.path = "/m/Caf\xe9.mp3", .hash = "h", .artist = "A", .title = "T", .bitrate = 320});
  const auto other = add({.path = "/m/Cafe.mp3", .hash = "h", .artist = "A", .title = "T", .bitrate = 128});
  find_groups(*conn);
  ASSERT_EQ(choose_keep(*conn, group_of(other), other), KeepOutcome::done);
  ASSERT_NO_THROW(find_groups(*conn));
  EXPECT_EQ(keep_of_group_with(odd), other);
  // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead. This
  // checks that the page can be built and written out with such a path in it.
  EXPECT_NO_THROW(page({}).dump(-1, ' ', false, json::error_handler_t::replace));
}

TEST_F(ReviewTest, MembersSayWhyTheyRankWhereTheyDoAndWhatJoinsThem) {
  const auto raw = raw_of(1);
  const auto flac = add({.path = "/m/a.flac",
                         .hash = "h1",
                         .artist = "Band",
                         .title = "Song",
                         .bitrate = 900,
                         .lossless = 1,
                         .fp = raw});
  const auto hi = add({.path = "/m/b.mp3",
                       .hash = "h2",
                       .artist = "Band",
                       .title = "Song",
                       .bitrate = 320,
                       .fp = raw_of(1, 9)});
  const auto copy =
      add({.path = "/m/c.mp3", .hash = "h2", .artist = "Band", .title = "Song", .bitrate = 320});
  const auto longer =
      add({.path = "/m/longer/c.mp3", .hash = "h2", .artist = "Band", .title = "Song", .bitrate = 320});
  find_groups(*conn);
  const json members = page({})["groups"][0]["members"];
  std::map<std::int64_t, json> by_id;
  for (const auto& m : members) by_id[m["id"].get<std::int64_t>()] = m;
  EXPECT_EQ(by_id[flac]["rank"], 1);
  EXPECT_EQ(by_id[flac]["reason"], "lossless");  // ahead of the second because it is lossless
  EXPECT_EQ(by_id[hi]["rank"], 2);
  EXPECT_EQ(by_id[hi]["reason"], "lossless");
  EXPECT_EQ(by_id[copy]["reason"], "tie");  // same bit rate, tags, size, path length as the one above
  EXPECT_EQ(by_id[longer]["reason"], "path");
  // Evidence against the kept file: content and fingerprint likeness, the name key.
  EXPECT_EQ(by_id[copy]["same_content"], false);
  EXPECT_GT(by_id[hi]["similarity"].get<int>(), 80);
  EXPECT_LT(by_id[hi]["similarity"].get<int>(), 100);
  EXPECT_FALSE(by_id[copy].contains("similarity"));
  EXPECT_EQ(by_id[copy]["key"], "band - song");
  EXPECT_EQ(by_id[copy]["is_link"], false);

  // What the spectrum told, as the grouping's records and the page get it: a measure, a failed
  // measure (stored as −1) and none yet.
  conn->execute("UPDATE files SET bandwidth = 16715, cliff = 1 WHERE id = ?", {hi});
  conn->execute("UPDATE files SET bandwidth = -1 WHERE id = ?", {copy});
  conn->commit();
  const json sounds = page({})["groups"][0]["members"];
  for (const auto& m : sounds) by_id[m["id"].get<std::int64_t>()] = m;
  EXPECT_EQ(by_id[hi]["bandwidth"], 16715.0);
  EXPECT_EQ(by_id[hi]["cliff"], true);
  for (const auto id : {copy, flac}) {
    EXPECT_TRUE(by_id[id]["bandwidth"].is_null()) << id;
    EXPECT_TRUE(by_id[id]["cliff"].is_null()) << id;
  }
  for (const FileRecord& r : read_records(*conn)) {
    EXPECT_EQ(r.bandwidth, r.id == hi ? std::optional<double>(16715) : std::nullopt) << r.id;
    EXPECT_EQ(r.cliff, r.id == hi ? std::optional<int>(1) : std::nullopt) << r.id;
  }

  // Versions name the marker that sets them apart.
  add({.path = "/m/v1.mp3", .artist = "Other", .title = "Tune (Live)", .duration = 100});
  add({.path = "/m/v2.mp3", .artist = "Other", .title = "Tune", .duration = 100});
  GroupQuery versions;
  versions.similar = true;
  find_groups(*conn);
  const json v = page(versions)["groups"][0]["members"];
  EXPECT_EQ(v[0]["markers"], json::array({"live"}));
  EXPECT_EQ(v[1]["markers"], json::array());
}

TEST_F(ReviewTest, PagesFilterByKindFolderAndFoldedTextAndSortEitherWay) {
  const auto a =
      add({.path = "/m/Rock/Ärzte/x.mp3", .hash = "a", .artist = "Die Ärzte", .title = "Zoë", .size = 10});
  add({.path = "/m/Rock/Ärzte/y.mp3", .hash = "a", .artist = "Die Ärzte", .title = "Zoë", .size = 10});
  // No hash on this pair: only artist and title join them, with durations of 200 and 201 seconds.
  // That makes it the one group of kind "name", and it lists after the exact groups although it
  // was added before c.
  const auto b = add({.path = "/m/Pop/b1.mp3", .artist = "Band", .title = "Hit", .size = 500});
  add({.path = "/m/Pop/b2.mp3", .artist = "Band", .title = "Hit", .duration = 201, .size = 500});
  // Rockabilly starts with the same letters as Rock, so a folder filter that compared plain
  // prefixes would wrongly return this group too.
  const auto c =
      add({.path = "/m/Rockabilly/c1.mp3", .hash = "c", .artist = "Cats", .title = "Cool", .size = 90});
  add({.path = "/m/Rockabilly/c2.mp3", .hash = "c", .artist = "Cats", .title = "Cool", .size = 90});
  find_groups(*conn);

  struct Case {
    const char* what;
    GroupQuery q;
    std::vector<std::int64_t> firsts;
  };
  // Starts from a default query and lets the given function change it, so each case below shows
  // only the fields that matter to it.
  auto q = [](auto&& set) {
    GroupQuery g;
    set(g);
    return g;
  };
  // The "title" order is b, c, a although Cool sorts before Hit: it follows the artists Band,
  // Cats, Die Ärzte. By size the groups rise a (10), c (90), b (500), so the window of one at
  // offset 1 holds c.
  const std::vector<Case> cases = {
      {"all by id (exact groups come first)", {}, {a, c, b}},
      {"kind", q([](auto& g) { g.kind = "name"; }), {b}},
      {"folder, not a name that starts alike", q([](auto& g) { g.folder = "/m/Rock/"; }), {a}},
      {"a folder with an umlaut", q([](auto& g) { g.folder = "/m/Rock/Ärzte"; }), {a}},
      {"folded text", q([](auto& g) { g.search = "ÄRZTE"; }), {a}},
      {"composed text finds the stored one", q([](auto& g) { g.search = "zoe\u0308"; }), {a}},
      {"a text only a member not shown first holds", q([](auto& g) { g.search = "Y.MP3"; }), {a}},
      {"a wildcard", q([](auto& g) { g.search = "b_.mp3"; }), {b}},
      {"a wildcard never reaches from one text to the next", q([](auto& g) { g.search = "ärzte%zoë"; }), {}},
      {"title", q([](auto& g) { g.sort = "title"; }), {b, c, a}},
      {"size, largest first", q([](auto& g) { g.sort = "size", g.descending = true; }), {b, c, a}},
      {"a window", q([](auto& g) { g.sort = "size", g.limit = 1, g.offset = 1; }), {c}},
  };
  for (const Case& k : cases) {
    const json p = page(k.q);
    EXPECT_EQ(first_ids(p), k.firsts) << k.what;
    // The same, looking at each group as a text that many files hold is looked for.
    const json each = _list_groups(*conn, k.q, -1);
    EXPECT_EQ(first_ids(each), k.firsts) << k.what << ", group by group";
    // The total must agree as well, since it is counted over all matches and not over the rows on
    // the page.
    EXPECT_EQ(each["total"], p["total"]) << k.what << ", group by group";
  }
  EXPECT_EQ(page(q([](auto& g) { g.folder = "/m/Rock"; }))["total"], 1);
  // The limit cuts the page but not the total: one group is returned, three are counted.
  EXPECT_EQ(page(q([](auto& g) { g.limit = 1; }))["total"], 3);
  // A sort name that is not known is refused with an exception instead of falling back to a
  // default order.
  EXPECT_THROW(page(q([](auto& g) { g.sort = "id; DROP TABLE files"; })), std::invalid_argument);
}

// The orders are read from stored keys: they follow the user's choice of the file to keep, members
// that leave (a move deletes the row), and a database from before the keys were stored.
TEST_F(ReviewTest, OrdersFollowTheKeptFileLeavingMembersAndAnOlderDatabase) {
  // Two files with equal content but different titles: the group sorts under the title of
  // whichever is kept. At 320 against the default 128, Zulu is kept first.
  const auto zulu =
      add({.path = "/m/x1.mp3", .hash = "x", .artist = "A", .title = "Zulu", .bitrate = 320, .size = 10});
  const auto alpha = add({.path = "/m/x2.mp3", .hash = "x", .artist = "A", .title = "Alpha", .size = 10});
  const auto mitte = add({.path = "/m/y1.mp3", .hash = "y", .artist = "A", .title = "Mitte", .size = 150});
  add({.path = "/m/y2.mp3", .hash = "y", .artist = "A", .title = "Mitte", .size = 150});
  const auto p1 = add({.path = "/m/z1.mp3", .hash = "z", .artist = "A", .title = "Nu", .size = 100});
  const auto p2 = add({.path = "/m/z2.mp3", .hash = "z", .artist = "A", .title = "Nu", .size = 100});
  add({.path = "/m/z3.mp3", .hash = "z", .artist = "A", .title = "Nu", .size = 100});
  find_groups(*conn);
  GroupQuery by_title;
  by_title.sort = "title";
  GroupQuery by_size;
  by_size.sort = "size";
  by_size.descending = true;
  EXPECT_EQ(first_ids(page(by_title)), (std::vector<std::int64_t>{mitte, p1, zulu}));
  // Counting only the files beside the kept one, z holds 200, y 150 and x 10, which gives this
  // order. Full sums would tie z and y at 300.
  EXPECT_EQ(first_ids(page(by_size)), (std::vector<std::int64_t>{p1, mitte, zulu}));

  ASSERT_EQ(choose_keep(*conn, group_of(alpha), alpha), KeepOutcome::done);
  // Keeping alpha moves its group from last to first without a new grouping, so choose_keep itself
  // must refresh the stored key.
  EXPECT_EQ(first_ids(page(by_title)), (std::vector<std::int64_t>{alpha, mitte, p1}));

  conn->execute("DELETE FROM files WHERE id = ?", {p2});  // as a move does
  // The z group still has two members and stays, but its size key must shrink: 100 beside the kept
  // file now ranks below the 150 of y.
  drop_small_groups(*conn);
  EXPECT_EQ(first_ids(page(by_size)), (std::vector<std::int64_t>{mitte, p1, alpha}));

  // A group without its keys (written by another way than the grouping) is still listed, first.
  conn->execute("DELETE FROM dup_order WHERE group_id = ?", {group_of(p1)});
  EXPECT_EQ(first_ids(page(by_title)), (std::vector<std::int64_t>{p1, alpha, mitte}));
  // Brings back the deleted key only. The size order expected at the end still lacks p2, so its
  // removal was already committed by then.
  conn->rollback();

  // A database whose groups were written before the keys: they are made when it is opened.
  conn->execute("DELETE FROM dup_order");
  // The next connection opens while this one still exists, so the emptied table must be committed
  // for it to be seen there.
  conn->commit();
  // Resets the stored schema version, so that connect treats the file as an older database and
  // runs its upgrade steps again.
  conn->execute_script("PRAGMA user_version = 0");
  conn.emplace(db::connect(tmp.path() / "t.db"));
  // One key row for each of the three groups, made by connect alone; find_groups is not called
  // again.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM dup_order").as_int(), 3);
  EXPECT_EQ(first_ids(page(by_title)), (std::vector<std::int64_t>{alpha, mitte, p1}));
  EXPECT_EQ(first_ids(page(by_size)), (std::vector<std::int64_t>{mitte, p1, alpha}));
}

// A text filter that looks at each group reads the members' texts kept with the group; a change of
// a member's texts or a member that leaves (its row deleted, as a move does) is never missed.
TEST_F(ReviewTest, AFilterOverEveryGroupFollowsChangedTextsAndLeavingMembers) {
  const auto a1 = add({.path = "/m/a1.mp3", .hash = "a", .artist = "Anna", .title = "Lied"});
  add({.path = "/m/a2.mp3", .hash = "a", .artist = "Anna", .title = "Lied"});
  const auto b1 = add({.path = "/m/b1.mp3", .hash = "b", .artist = "Bert", .title = "Tanz"});
  add({.path = "/m/b2.mp3", .hash = "b", .artist = "Bert", .title = "Tanz"});
  // The only member with this title, so a search for it shows whether texts beyond the first
  // member's are read, and whether they vanish when this file leaves.
  const auto b3 = add({.path = "/m/b3.mp3", .hash = "b", .artist = "Bert", .title = "Walzer"});
  find_groups(*conn);
  ASSERT_EQ(conn->scalar("SELECT count(*) FROM dup_texts").as_int(), 2);
  GroupQuery q;
  // Searches with -1, the group by group way, and returns the matching groups by their first
  // member. Only the search text of the shared query changes between calls.
  auto found = [&](const std::string& text) {
    q.search = text;
    return first_ids(_list_groups(*conn, q, -1));
  };
  EXPECT_EQ(found("walzer"), std::vector<std::int64_t>{b1});
  EXPECT_EQ(found("lied"), std::vector<std::int64_t>{a1});

  conn->execute("UPDATE files SET title = 'Walzer' WHERE hash = 'a'");  // a rescan read new tags
  conn->execute("DELETE FROM files WHERE id = ?", {b3});                // as a move does
  conn->commit();
  // Nothing was regrouped since the two changes, so the texts stored at grouping time are out of
  // date here. The match must move from group b to group a all the same.
  EXPECT_EQ(found("walzer"), std::vector<std::int64_t>{a1});
  EXPECT_EQ(found("lied"), std::vector<std::int64_t>{});
  EXPECT_EQ(found("b3.mp3"), std::vector<std::int64_t>{});
  // Tidying after the move writes the group's texts again.
  drop_small_groups(*conn);
  // One row for two remaining groups: a group may be without stored texts between groupings.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM dup_texts").as_int(), 1);
  EXPECT_EQ(found("tanz"), std::vector<std::int64_t>{b1});
  EXPECT_EQ(found("b3.mp3"), std::vector<std::int64_t>{});
}

// Uses real files, since symbolic and hard links exist only in the file system. The rows mirror
// them, and plan_moves has to bring both together.
TEST_F(ReviewTest, APlanCountsWhatAMoveWouldReallyFree) {
  const fs::path root = tmp.path() / "music";
  fs::create_directories(root / "Album");
  fs::create_directories(root / "Sprachen");
  // The temporary stream is closed at the end of its statement, so the full size is on disk before
  // the path is returned.
  auto file = [&](const fs::path& p, std::size_t bytes) {
    std::ofstream(p) << std::string(bytes, 'x');
    return p.string();
  };
  const auto real = file(root / "Album" / "a.mp3", 1000);
  const auto other = file(root / "Album" / "b.mp3", 300);
  const auto link = (root / "Sprachen" / "a.mp3").string();
  // A relative target is resolved from the link's own folder: Sprachen/../Album/a.mp3.
  fs::create_symlink("../Album/a.mp3", link);
  const auto hard1 = file(root / "Album" / "h.mp3", 700);
  const auto hard2 = (root / "Sprachen" / "h.mp3").string();
  // Two names for the same data: each row says 700 bytes, but space is freed only when the last
  // name goes.
  fs::create_hard_link(hard1, hard2);
  const auto outside = file(tmp.path() / "elsewhere.mp3", 50);
  const auto id = [&](const std::string& p, std::int64_t size, int is_link) {
    return add({.path = p, .size = size, .is_link = is_link});
  };
  const auto i_real = id(real, 1000, 0), i_other = id(other, 300, 0), i_link = id(link, 1000, 1),
             i_hard1 = id(hard1, 700, 0), i_hard2 = id(hard2, 700, 0), i_out = id(outside, 50, 0);

  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
    std::int64_t files, links, folders, bytes, freed, stay_linked, outside;
  };
  // Moving the file with its link counts 1000 twice in bytes but frees 1000 once. Naming i_hard2
  // twice still counts two files, 1400 bytes and 700 freed. The id 9999 has no row and is skipped
  // without being counted as outside.
  const std::vector<Case> cases = {
      {"a plain file", {i_other}, 1, 0, 1, 300, 300, 0, 0},
      {"a link frees nothing", {i_link}, 1, 1, 1, 1000, 0, 0, 0},
      {"a file a staying link points at stays", {i_real}, 0, 0, 0, 0, 0, 1, 0},
      {"the file and its link together", {i_real, i_link}, 2, 1, 2, 2000, 1000, 0, 0},
      {"one name of a hard-linked file", {i_hard1}, 1, 0, 1, 700, 0, 0, 0},
      {"both names", {i_hard1, i_hard2, i_hard2}, 2, 0, 2, 1400, 700, 0, 0},
      {"outside the root, and no row", {i_out, 9999}, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const Case& k : cases) {
    const MovePlan p = plan_moves(*conn, root.string(), k.ids);
    // Compared as one list so that a failure shows all seven numbers together; both lists must
    // keep the same order.
    EXPECT_EQ(
        std::vector<std::int64_t>({p.files, p.links, p.folders, p.bytes, p.freed, p.stay_linked, p.outside}),
        std::vector<std::int64_t>({k.files, k.links, k.folders, k.bytes, k.freed, k.stay_linked, k.outside}))
        << k.what;
    // The target folder is filled in for every case, even when the plan moves nothing.
    EXPECT_EQ(p.target, (root / "Duplikate").string());
  }
}

TEST_F(ReviewTest, FilesSetApartStayInDifferentGroupsEvenWhenAThirdFileLinksThem) {
  // Byte copies under other names: set the first two apart, and a third joins only one of them.
  const auto a = add({.path = "/m/A/alpha.mp3", .hash = "h"});
  const auto b = add({.path = "/m/B/bravo.mp3", .hash = "h"});
  find_groups(*conn);
  ASSERT_EQ(set_apart(*conn, group_of(a), std::nullopt), ApartOutcome::done);
  find_groups(*conn);
  EXPECT_EQ(group_counts(*conn).dup_groups, 0);
  const auto c = add({.path = "/m/C/charlie.mp3", .hash = "h"});
  find_groups(*conn);
  EXPECT_EQ(group_counts(*conn).dup_groups, 1);
  const auto members = conn->query("SELECT file_id FROM dup_members ORDER BY file_id");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(members[0][0].as_int() == a || members[0][0].as_int() == b);
  EXPECT_EQ(members[1][0].as_int(), c);

  // One file set apart from the others of its group leaves it; the others stay together.
  const auto d = add({.path = "/m/D/delta.mp3", .hash = "h"});
  find_groups(*conn);
  ASSERT_EQ(set_apart(*conn, group_of(d), d), ApartOutcome::done);
  find_groups(*conn);
  EXPECT_TRUE(conn->query("SELECT 1 FROM dup_members WHERE file_id = ?", {d}).empty());
  // Taken back, everything that is alike is one group again.
  for (const auto& choice : apart_choices(*conn)) forget_apart(*conn, choice["id"].get<std::int64_t>());
  find_groups(*conn);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM dup_members").as_int(), 4);
  EXPECT_EQ(set_apart(*conn, 999, std::nullopt), ApartOutcome::no_group);
  EXPECT_EQ(set_apart(*conn, group_of(a), 999), ApartOutcome::not_member);
}

TEST_F(ReviewTest, AReferenceFolderWinsAndItsOtherFilesAreProtectedEvenFromTheUsersChoice) {
  const auto album = add({.path = "/m/Band/Album/x.flac", .hash = "h", .lossless = 1});
  const auto ref = add({.path = "/m/Ref/x.flac", .hash = "h", .lossless = 1});
  const auto ref2 = add({.path = "/m/Ref/More/x.flac", .hash = "h", .lossless = 1});
  settings::set_reference_folders(*conn, {"/m/Ref"});
  find_groups(*conn);
  const auto role = [&](std::int64_t id) {
    return conn->scalar("SELECT role FROM dup_members WHERE file_id = ?", {id}).as_text();
  };
  EXPECT_EQ(role(ref), "keep");  // the shorter path of the two reference files
  EXPECT_EQ(role(ref2), "protected");
  EXPECT_EQ(role(album), "dup");
  EXPECT_EQ(conn->scalar("SELECT group_concat(file_id) FROM dup_members WHERE role = 'dup'").as_text(),
            std::to_string(album));
  // The user keeps the album file: both reference files stay protected, and no move takes them.
  ASSERT_EQ(choose_keep(*conn, group_of(album), album), KeepOutcome::done);
  EXPECT_EQ(role(ref), "protected");
  EXPECT_EQ(role(ref2), "protected");
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM dup_members WHERE role = 'dup'").as_int(), 0);
  fs::create_directories(tmp.path() / "lib");
  MoveCounts counts;
  EXPECT_TRUE(move_files(*conn, "/m", std::vector<std::int64_t>{ref, ref2}, &counts).empty());
  EXPECT_EQ(counts.skipped, 2);
}

// The ticked members of the listed duplicate groups by id (the file to keep has none).
std::map<std::int64_t, bool> ticks_of(const json& page) {
  std::map<std::int64_t, bool> out;
  for (const auto& g : page["groups"])
    for (const auto& m : g["members"])
      if (m.contains("ticked")) out[m["id"].get<std::int64_t>()] = m["ticked"].get<bool>();
  return out;
}

TEST_F(ReviewTest, AnUntickHoldsWhileItsGroupHasTheSameMembers) {
  db::set_setting(*conn, "root", "/m");
  const auto keep = add({.path = "/m/a.mp3", .hash = "h", .bitrate = 320});
  const auto b = add({.path = "/m/b.mp3", .hash = "h"});
  const auto c = add({.path = "/m/c.mp3", .hash = "h"});
  find_groups(*conn);
  using Ticks = std::map<std::int64_t, bool>;
  EXPECT_EQ(ticks_of(page({})), (Ticks{{b, true}, {c, true}}));

  EXPECT_EQ(set_ticks(*conn, std::vector<std::int64_t>{b}, Tick::off, {}, "/m"), 1);
  EXPECT_EQ(ticks_of(page({})), (Ticks{{b, false}, {c, true}}));
  find_groups(*conn);  // a rescan groups anew, with new group ids
  EXPECT_EQ(ticks_of(page({})), (Ticks{{b, false}, {c, true}}));
  const ShownDups shown = shown_dups(*conn, {}, "/m");
  EXPECT_EQ(shown.groups, 1);
  EXPECT_THAT(shown.ticked, ElementsAre(c));
  EXPECT_THAT(shown.unticked, ElementsAre(b));

  // A new copy joins: the group is another one, and the untick lapses; it holds again once the
  // group is as it was.
  const auto d = add({.path = "/m/d.mp3", .hash = "h"});
  find_groups(*conn);
  EXPECT_EQ(ticks_of(page({})), (Ticks{{b, true}, {c, true}, {d, true}}));
  EXPECT_EQ(unticked_count(*conn, "/m"), 0);
  conn->execute("DELETE FROM files WHERE id = ?", {d});
  conn->commit();
  find_groups(*conn);
  EXPECT_EQ(unticked_count(*conn, "/m"), 1);

  // Ticking forgets the untick; inverting turns every shown one; the file to keep and an unknown
  // id are passed over.
  EXPECT_EQ(set_ticks(*conn, std::vector<std::int64_t>{b}, Tick::on, {}, "/m"), 0);
  find_groups(*conn);
  EXPECT_EQ(ticks_of(page({})), (Ticks{{b, true}, {c, true}}));
  EXPECT_EQ(set_ticks(*conn, std::vector<std::int64_t>{c}, Tick::invert, {}, "/m"), 1);
  EXPECT_EQ(set_ticks(*conn, std::nullopt, Tick::invert, {}, "/m"), 1);
  EXPECT_EQ(ticks_of(page({})), (Ticks{{b, false}, {c, true}}));
  EXPECT_EQ(set_ticks(*conn, std::vector<std::int64_t>{keep, 999}, Tick::off, {}, "/m"), 1);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM dup_unticks WHERE path = '/m/a.mp3'").as_int(), 0);
}

TEST_F(ReviewTest, FilesOutsideTheLibraryAreNeverTickedNorCountedAndFiltersNarrowTheTicks) {
  db::set_setting(*conn, "root", "/m/lib");
  const auto a = add({.path = "/m/lib/a.mp3", .hash = "h", .bitrate = 320, .size = 100});
  const auto inside = add({.path = "/m/lib/b.mp3", .hash = "h", .size = 100});
  const auto outside = add({.path = "/m/old/b.mp3", .hash = "h", .size = 5000});
  const auto x = add({.path = "/m/lib/x.mp3", .hash = "x", .bitrate = 320, .size = 10});
  const auto y = add({.path = "/m/lib/y.mp3", .hash = "x", .size = 300});
  find_groups(*conn);
  std::map<std::int64_t, json> by_id;
  const json listed = page({});
  for (const auto& g : listed["groups"])
    for (const auto& m : g["members"]) by_id[m["id"].get<std::int64_t>()] = m;
  EXPECT_EQ(by_id[outside]["outside"], true);
  EXPECT_EQ(by_id[outside]["ticked"], false);
  EXPECT_EQ(by_id[inside]["outside"], false);
  EXPECT_EQ(by_id[inside]["ticked"], true);

  // The size of a group's duplicates leaves out the one outside: 100 against 300, not 5100. So do
  // the orders renewed from the rows.
  GroupQuery by_size;
  by_size.sort = "size";
  by_size.descending = true;
  EXPECT_EQ(first_ids(page(by_size)), (std::vector<std::int64_t>{x, a}));
  EXPECT_EQ(conn->scalar("SELECT sum(size) FROM dup_order").as_real(), 400.0);
  db::renew_dup_order(*conn);
  EXPECT_EQ(conn->scalar("SELECT sum(size) FROM dup_order").as_real(), 400.0);

  ShownDups shown = shown_dups(*conn, {}, "/m/lib");
  EXPECT_THAT(shown.ticked, ElementsAre(inside, y));
  EXPECT_THAT(shown.outside, ElementsAre(outside));
  // Unticking every shown file leaves the one outside alone.
  EXPECT_EQ(set_ticks(*conn, std::nullopt, Tick::off, {}, "/m/lib"), 2);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM dup_unticks WHERE path = '/m/old/b.mp3'").as_int(), 0);

  // With a filter only the groups it shows are ticked again, over every page.
  GroupQuery only_y;
  only_y.search = "y.mp3";
  only_y.limit = 0;
  EXPECT_EQ(set_ticks(*conn, std::nullopt, Tick::on, only_y, "/m/lib"), 1);
  shown = shown_dups(*conn, only_y, "/m/lib");
  EXPECT_EQ(shown.groups, 1);
  EXPECT_THAT(shown.ticked, ElementsAre(y));
  EXPECT_THAT(shown_dups(*conn, {}, "/m/lib").unticked, ElementsAre(inside));
}
