// Black-box tests of the library endpoints: the real program, headless, in a temporary HOME, with
// rows put into its database from outside where a test needs a given library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "library/db.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shell/server.h"
#include "support/process.h"

using namespace tonwart;
using namespace tonwart::testing;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh fixture and so its own running program. A test acts on it from two sides:
// over HTTP with the program's token, and through a second connection to the same tonwart.db. Rows
// written directly are visible to the program only once they are committed.
class LibraryApi : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a program
  // that never reported its start. The program's output is attached to the failure.
  void SetUp() override {
    // Web-service calls of a run go nowhere: the lookup phase meets a closed port.
    Program::Options options;
    options.home = home.path();
    options.env = {{"TONWART_MB_URL", "http://127.0.0.1:9"}, {"TONWART_ACOUSTID_URL", "http://127.0.0.1:9"}};
    program = std::make_unique<Program>(options);
    ASSERT_NE(program->start_line(), "") << program->output();
  }
  db::Connection db() { return db::connect(program->support() / "tonwart.db"); }
  std::map<std::string, std::string> auth() const { return {{"x-token", program->token()}}; }
  Response get(const std::string& target) { return http(program->port(), "GET", target, auth()); }
  // The default body is an empty JSON object, so a call without a body still sends valid JSON.
  // Callers pass "" where an empty request is meant.
  Response post(const std::string& target, const std::string& body = "{}") {
    auto h = auth();
    h["Content-Type"] = "application/json";
    return http(program->port(), "POST", target, h, body);
  }
  // A wrong status is recorded but does not stop the test, and the body is still parsed. If it is
  // not JSON, parse throws and ends the test there.
  json get_json(const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body);
  }
  json job() { return get_json("/api/status")["job"]; }
  // Polls every 100 ms, at most 600 times, so about a minute plus the time of the requests.
  // Running out of tries is not reported: callers have to check the state they expect afterwards.
  void wait_idle() {
    for (int i = 0; i < 600 && job()["running"] == true; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Declared before program on purpose of order: members are destroyed in reverse, so the Program
  // object goes first and the folder it works in goes after it.
  TempDir home;
  std::unique_ptr<Program> program;
};

// Returns the detail as JSON text, so a string keeps its quotes: busy comes back as "\"busy\"". A
// body without a detail gives "null"; a body that is not an object makes value() throw.
std::string detail(const Response& r) {
  return json::parse(r.body).value("detail", json()).dump();
}

TEST_F(LibraryApi, SettingsDefaultsStoreTrimmedTextsAndIgnoreOtherNames) {
  EXPECT_EQ(get_json("/api/settings").dump(),
            R"({"acoustid_key":"","comment_lang":"de","ui_lang":"de","use_whisper":"1"})");

  // One request covers several rules: blanks and the newline around the key are trimmed, the
  // unknown name colour is dropped without an error, and values that are not strings are turned
  // into text.
  auto r = post(
      "/api/settings",
      R"({"acoustid_key":"  k3y \n","comment_lang":"it","colour":"red","use_whisper":false,"ui_lang":null})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The null became an empty text and did not fall back to the default "de"; the boolean became
  // the word "false", although the default of this setting is written "1".
  EXPECT_EQ(get_json("/api/settings").dump(),
            R"({"acoustid_key":"k3y","comment_lang":"it","ui_lang":"","use_whisper":"false"})");
  // The settings reply lists known names only, so a look into the database is needed to show that
  // colour was not stored either.
  auto conn = db();
  EXPECT_FALSE(db::get_setting(conn, "colour"));

  // Three of these are valid JSON but not objects, and "{" does not parse. The endpoint gives the
  // same 422 for both cases.
  for (const char* bad : {"[]", "\"de\"", "{", "3"}) EXPECT_EQ(post("/api/settings", bad).status, 422) << bad;
}

TEST_F(LibraryApi, ChangingTheLabelLanguageRebuildsTheProposals) {
  {
    // The inner block ends this connection before the program is asked to write to the same
    // database.
    auto conn = db();
    // A looked-up file whose lookup named a language: the label proposal follows comment_lang.
    conn.execute(
        "INSERT INTO files(id, path, artist, title, lookup_done, lk_lang, mbid, ac_score) "
        "VALUES(1, '/m/a.mp3', 'A', 'T', 1, 'deu', 'x', 0.9)");
    conn.commit();
  }
  ASSERT_EQ(post("/api/settings", R"({"comment_lang":"de"})").status, 200);
  auto conn = db();
  // "de" equals the default: stored, nothing rebuilt.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM proposals").as_int(), 0);
  // Two languages meet here: lk_lang says the song is German, comment_lang says which language the
  // label is written in. With "it" the label is therefore the Italian phrase for German. The query
  // follows the reply directly, so the rebuild must be finished before the endpoint answers.
  ASSERT_EQ(post("/api/settings", R"({"comment_lang":"it"})").status, 200);
  auto label = conn.query_one("SELECT new FROM proposals WHERE field = 'comment'");
  ASSERT_TRUE(label);
  EXPECT_EQ((*label)[0].as_text(), "Lingua: tedesco");
}

TEST_F(LibraryApi, ScanChecksItsFolderAndRefusesASecondRun) {
  // A root that is absent or not a string is a malformed request and gets 422. A well-formed root
  // that names no folder, the empty text included, gets 400 with a detail the page can tell apart.
  EXPECT_EQ(post("/api/scan", "{}").status, 422);
  EXPECT_EQ(post("/api/scan", R"({"root": 5})").status, 422);
  for (const char* missing : {R"({"root":"/no/such/folder"})", R"({"root":""})"}) {
    auto r = post("/api/scan", missing);
    EXPECT_EQ(r.status, 400) << missing;
    EXPECT_EQ(detail(r), "\"folder_missing\"");
  }
  // A plain file is not a folder.
  write_text(home.path() / "file.txt", "x");
  EXPECT_EQ(post("/api/scan", json{{"root", (home.path() / "file.txt").string()}}.dump()).status, 400);

  // "~" stands for the home folder; repeated and trailing separators and "." parts go.
  fs::path music = home.path() / "Musik";
  fs::create_directories(music);
  // The tones run from 300 Hz for t0 to 1080 Hz for t39, so the files differ in content. Their
  // number and length decide how long the scan stays busy, which the refusals and the stop below
  // depend on.
  for (int i = 0; i < 40; ++i) {
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    "sine=f=" + std::to_string(300 + 20 * i) + ":d=8", "-b:a", "64k",
                                    (music / ("t" + std::to_string(i) + ".mp3")).string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  auto r = post("/api/scan", R"({"root":"~//Musik/./"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Forty fingerprints take a while: the run is still alive for the refusals below.
  auto busy = post("/api/scan", R"({"root":"~/Musik"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(detail(busy), "\"busy\"");
  // These actions are refused for as long as the scan runs, even with an empty request that would
  // have nothing to do.
  for (const char* action :
       {"/api/duplicates/move", "/api/duplicates/undo", "/api/proposals/apply", "/api/proposals/undo"}) {
    auto refused = post(action);
    EXPECT_EQ(refused.status, 409) << action << " " << refused.body;
  }
  // The job carries the cleaned path, with "~" replaced and the extra separators and "." gone, not
  // the text that was posted.
  EXPECT_EQ(job()["root"], (home.path() / "Musik").string());

  EXPECT_EQ(post("/api/stop", "").body, R"({"ok":true})");
  wait_idle();
  auto s = job();
  EXPECT_EQ(s["running"], false);
  // The phase is "stopped" only if the stop arrives while the run is still going; a run that had
  // already finished would fail here.
  EXPECT_EQ(s["phase"], "stopped") << s.dump();
  // The chosen folder is kept among the settings in the database, but the settings endpoint does
  // not return it.
  EXPECT_EQ(get_json("/api/settings").dump().find("Musik"), std::string::npos);
  auto conn = db();
  EXPECT_EQ(db::get_setting(conn, "root"), (home.path() / "Musik").string());
  // A stop after the run is harmless.
  EXPECT_EQ(post("/api/stop", "").status, 200);
}

// A page that asks before switching the library is told when a run would switch it, and nothing
// starts; the same folder written another way is no switch.
TEST_F(LibraryApi, ARunOverAnotherFolderIsHeldForTheQuestionWhenThePageAsks) {
  const fs::path library = home.path() / "Musik", other = home.path() / "Andere";
  fs::create_directories(library);
  fs::create_directories(other);
  {
    auto conn = db();
    db::set_setting(conn, "root", library.string());
  }
  // The added slash shows that the path is cleaned before it is compared and reported: the reply
  // names the new folder without it. The refusal to switch is a normal 200 answer with ok false,
  // not an error status.
  auto r = post("/api/scan", json{{"root", other.string() + "/"}, {"switch_library", false}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            (json{{"ok", false}, {"library", {{"current", library.string()}, {"new", other.string()}}}}));
  EXPECT_EQ(job()["running"], false);
  EXPECT_EQ(get_json("/api/status")["root"], library.string());

  // After cleaning, "/./" at the end leaves the stored folder itself, so the run starts although
  // switching was not allowed.
  r = post("/api/scan", json{{"root", library.string() + "/./"}, {"switch_library", false}}.dump());
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The next scan would be answered with busy if this one were still running.
  wait_idle();
  r = post("/api/scan", json{{"root", other.string()}, {"switch_library", true}}.dump());
  EXPECT_EQ(r.body, R"({"ok":true})");
  wait_idle();
  EXPECT_EQ(get_json("/api/status")["root"], other.string());
}

// scan_path is called inside the test process, so "~" becomes the test's own home and not the
// fixture's temporary one. Note what stays: ".." is kept, because behind a symbolic link a/.. need
// not be the folder that holds a; "~x" is no home shorthand; and a lone "." does not shrink to an
// empty path.
TEST_F(LibraryApi, ScanPathCleaning) {
  const std::string home_dir = platform::home_dir().string();
  const std::pair<const char*, std::string> cases[] = {
      {"~", home_dir},
      {"~/a//b/", home_dir + "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"//", "/"},
      {"a/../b", "a/../b"},
      {"./x", "x"},
      {".", "."},
      {"~x/y", "~x/y"},
      {"/m\xC3\xBCsik/", "/m\xC3\xBCsik"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(server::scan_path(in), out) << in;
}

// Two groups of each family, hand-made, with members out of order.
void make_groups(db::Connection& conn) {
  // The ids are the index plus one, so 1 is b.mp3, 2 is a.mp3, 3 is k.flac and 6 is the live
  // version. The tests below refer to files by these ids and paths.
  const char* files[] = {"/m/b.mp3", "/m/a.mp3", "/m/k.flac", "/m/c.mp3", "/m/d.mp3", "/m/e (Live).mp3"};
  for (int i = 0; i < 6; ++i)
    conn.execute(
        "INSERT INTO files(id, path, fmt, bitrate, duration, lossless, artist, title, album, size) "
        "VALUES(?, ?, 'MP3', 320000, 200.5, 0, 'A', 'T', 'L', 1000)",
        {i + 1, files[i]});
  conn.execute("INSERT INTO dup_groups(id, kind) VALUES(1, 'exact'), (2, 'similar'), (3, 'fingerprint')");
  // Group 1 gets its members in the order b, k, a with the keeper in the middle, so a reply in
  // insertion order would be noticed. Group 3 has a single member, which the move test relies on.
  conn.execute(
      "INSERT INTO dup_members(group_id, file_id, role) VALUES"
      "(1, 1, 'dup'), (1, 3, 'keep'), (1, 2, 'dup'), (2, 4, 'version'), (2, 6, 'version'), (3, 5, 'keep')");
  db::renew_dup_order(conn);  // as the grouping writes them
  conn.commit();
}

TEST_F(LibraryApi, DuplicateGroupsByFamilyWithPagingAndMemberOrder) {
  auto conn = db();
  make_groups(conn);
  auto all = get_json("/api/duplicates");
  // Without a kind the list holds the exact and the fingerprint group. The similar group is
  // counted only when kind=similar asks for it.
  EXPECT_EQ(all["total"], 2);
  ASSERT_EQ(all["groups"].size(), 2u);
  EXPECT_EQ(all["groups"][0]["id"], 1);
  EXPECT_EQ(all["groups"][0]["kind"], "exact");
  // The file to keep first, then by path.
  std::vector<std::string> paths;
  for (const auto& m : all["groups"][0]["members"]) paths.push_back(m["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/k.flac", "/m/a.mp3", "/m/b.mp3"}));
  // The file's columns and role first; what the review adds about rank and evidence follows.
  json first = all["groups"][0]["members"][0], shown = json::object();
  // The ordered JSON type keeps the server's key order, so taking the first eleven keys checks
  // both names and order. A new column placed before role would break this comparison; one added
  // after it would not.
  for (auto it = first.begin(); it != first.end() && shown.size() < 11; ++it) shown[it.key()] = it.value();
  EXPECT_EQ(shown.dump(),
            R"({"id":3,"path":"/m/k.flac","fmt":"MP3","bitrate":320000,"duration":200.5,"lossless":0,)"
            R"("artist":"A","title":"T","album":"L","size":1000,"role":"keep"})");
  EXPECT_EQ(first["rank"], 1);

  EXPECT_EQ(get_json("/api/duplicates?kind=exact"), all);
  // An unknown kind is not an error: it gives the same list as no kind.
  EXPECT_EQ(get_json("/api/duplicates?kind=anything"), all);
  auto similar = get_json("/api/duplicates?kind=similar");
  EXPECT_EQ(similar["total"], 1);
  EXPECT_EQ(similar["groups"][0]["id"], 2);

  auto page = get_json("/api/duplicates?offset=1&limit=1");
  // The total counts the whole list, not the page, so it stays 2 while one group is returned.
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["groups"].size(), 1u);
  EXPECT_EQ(page["groups"][0]["id"], 3);
  EXPECT_EQ(get_json("/api/duplicates?offset=5")["groups"].size(), 0u);
  // A negative offset starts at the beginning and a negative limit returns both groups, whereas a
  // limit of 0 really returns none.
  EXPECT_EQ(get_json("/api/duplicates?offset=-3&limit=-1")["groups"].size(), 2u);
  EXPECT_EQ(get_json("/api/duplicates?limit=0")["groups"].size(), 0u);
  for (const char* bad :
       {"/api/duplicates?offset=x", "/api/duplicates?limit=1.5", "/api/proposals?limit=ten"})
    EXPECT_EQ(get(bad).status, 422) << bad;
}

TEST_F(LibraryApi, MoveNeedsAStoredRootAndRemovesGroupsLeftTooSmall) {
  auto conn = db();
  make_groups(conn);
  // No root has been stored yet. The endpoint answers this with the same 409 and "busy" as a
  // running job, and an empty root below counts as not stored.
  auto r = post("/api/duplicates/move", R"({"ids":null})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "\"busy\"");
  db::set_setting(conn, "root", "");
  EXPECT_EQ(post("/api/duplicates/move").status, 409);

  // No member has the role "dup" any more: nothing moves, yet the group of one goes.
  db::set_setting(conn, "root", "/m");
  conn.execute("UPDATE dup_members SET role = 'keep' WHERE role = 'dup'");
  conn.commit();
  r = post("/api/duplicates/move", R"({"ids":null})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"moved":0,"skipped":0,"failed":0})");
  std::vector<std::int64_t> left;
  for (const auto& row : conn.query("SELECT id FROM dup_groups ORDER BY id")) left.push_back(row[0].as_int());
  // Group 3 had only one member and is gone. Groups 1 and 2 have three and two members and stay,
  // although no file was moved.
  EXPECT_EQ(left, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(post("/api/duplicates/move", R"({"ids":[1,"x"]})").status, 422);
}

TEST_F(LibraryApi, ProposalListsAndEmptySelections) {
  auto conn = db();
  conn.execute(
      "INSERT INTO files(id, path, artist, title) VALUES(1, '/m/a.mp3', 'Ana', 'Song'), (2, '/m/b.mp3', "
      "'Bo', 'Tune')");
  conn.execute(
      "INSERT INTO proposals(id, file_id, field, old, new, source, confidence, note) VALUES"
      "(1, 2, 'genre', NULL, 'Rock', 'musicbrainz', 'green', NULL),"
      "(2, 1, 'year', NULL, '1999', 'musicbrainz', 'yellow', 'n'),"
      "(3, 1, 'genre', NULL, 'Pop', 'musicbrainz', 'red', NULL)");
  conn.commit();
  auto all = get_json("/api/proposals?confidence=&field=&search=");
  // Empty filter values mean no filter, so the three rows come back. The first is id 3, inserted
  // last: it has the smallest path and, within that file, the smaller field name.
  ASSERT_EQ(all["rows"].size(), 3u);
  EXPECT_EQ(
      all["rows"][0].dump(),
      R"({"id":3,"file_id":1,"field":"genre","old":null,"new":"Pop","source":"musicbrainz","confidence":"red",)"
      R"("note":null,"status":"pending","path":"/m/a.mp3","artist":"Ana","title":"Song"})");
  EXPECT_EQ(all["counts"].dump(), R"({"green":1,"red":1,"yellow":1})");
  EXPECT_EQ(get_json("/api/proposals?confidence=green")["rows"].size(), 1u);
  // The filter leaves ids 3 and 1 in that order, and the offset then skips id 3.
  EXPECT_EQ(get_json("/api/proposals?field=genre&limit=1&offset=1")["rows"][0]["id"], 1);
  EXPECT_EQ(get_json("/api/proposals?sort=confidence")["rows"][0]["id"], 1);
  EXPECT_EQ(get_json("/api/proposals?sort=new&order=desc")["rows"][0]["id"], 1);  // Rock
  // Sorting takes a known name only; a column written as in SQL is refused.
  EXPECT_EQ(get("/api/proposals?sort=p.id").status, 422);

  // Three proposals are pending, yet none is written: missing, empty and null ids do not mean
  // "everything" here. Moving duplicates differs, as null ids there cover the whole list.
  for (const char* body : {"{}", R"({"ids":[]})", R"({"ids":null,"confidence":null})"}) {
    auto r = post("/api/proposals/apply", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"written":0})") << body;
  }
  EXPECT_EQ(post("/api/proposals/apply", R"({"ids":"all"})").status, 422);
  auto undo = post("/api/proposals/undo");
  EXPECT_EQ(undo.body, R"({"restored":0})");
  EXPECT_EQ(post("/api/duplicates/undo").body, R"({"restored":0})");
}

// Files on the disk with rows as a scan would have stored them.
std::int64_t put_file(db::Connection& conn, const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. With a named stream still open, stat below could report a size that is too small.
  std::ofstream(p) << bytes;
  struct stat st;
  ::stat(p.c_str(), &st);
  // Size and mtime are taken from the file itself, so the row agrees with the disk. The hash is
  // the same 'h' for each file put here.
  conn.execute(
      "INSERT INTO files(path, size, mtime, hash, artist, title, is_link) VALUES(?, ?, ?, 'h', 'A', 'T', 0)",
      {p.string(), static_cast<std::int64_t>(st.st_size), platform::mtime_seconds(st)});
  conn.commit();
  return conn.last_insert_rowid();
}

TEST_F(LibraryApi, KeepPlanMoveUndoOneByOneAndTheHistory) {
  auto conn = db();
  const fs::path root = home.path() / "Musik";
  const auto album = put_file(conn, root / "Album" / "01 T.mp3", "same bytes");
  const auto loose = put_file(conn, root / "T.mp3", "same bytes");
  db::set_setting(conn, "root", root.string());
  conn.execute("INSERT INTO dup_groups(id, kind) VALUES(1, 'exact')");
  // The starting roles are the reverse of what the user will choose: the loose file is to be kept
  // and the album's copy is the duplicate.
  conn.execute("INSERT INTO dup_members(group_id, file_id, role) VALUES(1, ?, 'dup'), (1, ?, 'keep')",
               {album, loose});
  conn.commit();

  // The user keeps the album's copy.
  EXPECT_EQ(post("/api/duplicates/keep", json{{"group_id", 1}, {"file_id", 99}}.dump()).status, 422);
  EXPECT_EQ(post("/api/duplicates/keep", json{{"group_id", 7}, {"file_id", album}}.dump()).status, 404);
  EXPECT_EQ(post("/api/duplicates/keep", R"({"group_id":1})").status, 422);
  ASSERT_EQ(post("/api/duplicates/keep", json{{"group_id", 1}, {"file_id", album}}.dump()).status, 200);
  auto group = get_json("/api/duplicates")["groups"][0];
  EXPECT_EQ(group["user_choice"], true);
  EXPECT_EQ(group["members"][0]["id"], album);

  // What moving would do, asked before moving; "except" leaves files out.
  auto plan = json::parse(post("/api/duplicates/plan", R"({"ids":null})").body);
  EXPECT_EQ(plan["files"], 1);
  // The ten bytes of "same bytes", the content of the one file that would move.
  EXPECT_EQ(plan["freed"], 10);
  EXPECT_EQ(plan["target"], (root / "Duplikate").string());
  // The loose file is now the only duplicate, so excepting it leaves nothing to plan or to move.
  EXPECT_EQ(json::parse(post("/api/duplicates/plan", json{{"except", {loose}}}.dump()).body)["files"], 0);
  EXPECT_EQ(post("/api/duplicates/move", json{{"except", {loose}}}.dump()).body,
            R"({"moved":0,"skipped":0,"failed":0})");
  ASSERT_EQ(post("/api/duplicates/move", R"({"ids":null})").body, R"({"moved":1,"skipped":0,"failed":0})");
  EXPECT_TRUE(fs::exists(root / "Duplikate" / "T.mp3"));

  // An applied proposal of the kept file, written after the move: the history is newest first.
  conn.execute(
      "INSERT INTO proposals(id, file_id, field, new, status) VALUES(5, ?, 'genre', 'Rock', 'applied')",
      {album});
  // The time 4e9 is in seconds and lies far in the future, so this entry is newer than the move
  // made just now and must come first.
  conn.execute(
      "INSERT INTO backups(proposal_id, file_id, field, old_value, ts) VALUES(5, ?, 'genre', NULL, 4e9)",
      {album});
  conn.commit();
  auto history = get_json("/api/history");
  EXPECT_EQ(history["total"], 2);
  ASSERT_EQ(history["items"].size(), 2u);
  EXPECT_EQ(history["items"][0]["type"], "proposal");
  EXPECT_EQ(history["items"][0]["new"], "Rock");
  EXPECT_EQ(history["items"][1]["type"], "move");
  EXPECT_EQ(history["items"][1]["path"], (root / "T.mp3").string());
  EXPECT_EQ(get_json("/api/history?limit=1&offset=1")["items"][0]["type"], "move");

  // Undo one by one: a move id that does not stand restores nothing.
  const auto move_id = history["items"][1]["id"].get<std::int64_t>();
  // Only one move has been made, so the next id belongs to none. It is answered with a count of 0,
  // not with an error.
  EXPECT_EQ(post("/api/duplicates/undo", json{{"ids", {move_id + 1}}}.dump()).body, R"({"restored":0})");
  EXPECT_EQ(post("/api/duplicates/undo", json{{"ids", {move_id}}}.dump()).body, R"({"restored":1})");
  EXPECT_TRUE(fs::exists(root / "T.mp3"));
  // The undone move leaves the history; the applied proposal is what remains.
  EXPECT_EQ(get_json("/api/history")["total"], 1);
  EXPECT_EQ(post("/api/duplicates/undo", R"({"ids":"all"})").status, 422);
}

TEST_F(LibraryApi, FilesOutsideTheChosenFolderAreShownAndForgottenFromTheIndexOnly) {
  auto conn = db();
  const fs::path root = home.path() / "Neu", old = home.path() / "Alt";
  put_file(conn, root / "a.mp3", "a");
  const auto b = put_file(conn, old / "x" / "b.mp3", "b");
  const auto c = put_file(conn, old / "y" / "c.mp3", "c");
  // Without a root nothing can lie outside it, so the count is 0, while forgetting is refused.
  EXPECT_EQ(get_json("/api/library/outside")["count"], 0);  // no folder chosen yet
  EXPECT_EQ(post("/api/library/forget-outside").status, 409);
  db::set_setting(conn, "root", root.string());
  // The old folder's file with an applied change stays so that the change can still be undone.
  conn.execute("INSERT INTO proposals(file_id, field, new, status) VALUES(?, 'year', '1999', 'applied')",
               {c});
  conn.commit();

  auto outside = get_json("/api/library/outside");
  EXPECT_EQ(outside["count"], 2);
  EXPECT_EQ(outside["with_changes"], 1);
  // The two files lie in x and y, and the folder reported is the one above both.
  EXPECT_EQ(outside["folder"], old.string());
  // Only b is forgotten. The row of c has an applied proposal and is still counted as outside at
  // the end.
  EXPECT_EQ(post("/api/library/forget-outside").body, R"({"forgotten":1})");
  EXPECT_FALSE(conn.query_one("SELECT 1 FROM files WHERE id = ?", {b}));
  EXPECT_TRUE(conn.query_one("SELECT 1 FROM files WHERE id = ?", {c}));
  EXPECT_TRUE(fs::exists(old / "x" / "b.mp3"));  // never from the disk
  EXPECT_EQ(get_json("/api/library/outside")["count"], 1);
}

TEST_F(LibraryApi, GroupPagesTakeFiltersAndAKnownOrderOnly) {
  auto conn = db();
  make_groups(conn);
  EXPECT_EQ(get_json("/api/duplicates?group_kind=fingerprint")["total"], 1);
  // The search ignores case: K.FLAC finds /m/k.flac, and the reply is the group that contains this
  // file.
  EXPECT_EQ(get_json("/api/duplicates?search=K.FLAC")["groups"][0]["id"], 1);
  EXPECT_EQ(get_json("/api/duplicates?folder=/x")["total"], 0);
  // Group 1 has three members and group 3 has one, so descending order puts group 1 first.
  EXPECT_EQ(get_json("/api/duplicates?sort=members&order=desc")["groups"][0]["id"], 1);
  // The escapes decode to "id desc;", which is not one of the known orders.
  EXPECT_EQ(get(R"(/api/duplicates?sort=id%20desc%3B)").status, 422);
}

}  // namespace
