// The whole road from a folder to written tags and back, through the real program: a generated
// library with planted duplicates and versions, a local stand-in for the two web services, and
// every step a user takes through the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "library/db.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/services.h"
#include "text/normalize.h"

using namespace tonwart;
using namespace tonwart::testing;
using json = nlohmann::ordered_json;

namespace {

nlohmann::json ffprobe_tags(const fs::path& file) {
  // Ogg and Opus keep their comments with the audio stream, the other containers with the file.
  auto r = platform::run_process(
      {"ffprobe", "-v", "error", "-show_entries", "format_tags:stream_tags", "-of", "json", file.string()});
  if (r.exit_status != 0) return nullptr;
  json probed = json::parse(r.out);
  json tags = probed.value("format", json::object()).value("tags", json::object());
  const json streams = probed.value("streams", json::array());
  for (const auto& stream : streams) {
    const json stream_tags = stream.value("tags", json::object());
    for (auto& [k, v] : stream_tags.items()) tags[k] = v;
  }
  // Compared by name, not by order: a rewrite may put the items in another order.
  nlohmann::json lower = nlohmann::json::object();
  for (auto& [k, v] : tags.items()) {
    std::string key = k;
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower[key] = v;
  }
  return lower;
}

// Whether the walk sees a path below the root: no dot names, not in the duplicates folder.
bool walk_visible(const std::string& rel) {
  if (rel.starts_with("Duplikate/")) return false;
  std::size_t i = 0;
  while (i < rel.size()) {
    if (rel[i] == '.') return false;
    i = rel.find('/', i);
    if (i == std::string::npos) break;
    ++i;
  }
  return true;
}

class EndToEnd : public ::testing::Test {
 protected:
  std::map<std::string, std::string> auth() const { return {{"x-token", program->token()}}; }
  json call(const std::string& method, const std::string& target, const std::string& body = "{}") {
    auto h = auth();
    if (method == "POST") h["Content-Type"] = "application/json";
    auto r = http(program->port(), method, target, h, method == "POST" ? std::optional(body) : std::nullopt);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  json run_pipeline(const fs::path& root) {
    call("POST", "/api/scan", json{{"root", root.string()}}.dump());
    json job;
    for (int i = 0; i < 3000; ++i) {
      job = call("GET", "/api/status")["job"];
      if (job["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return job;
  }

  TempDir home;
  std::unique_ptr<Program> program;
};

TEST_F(EndToEnd, ScanGroupProposeApplyUndoMoveAndBack) {
  const fs::path generator = fs::path(TONWART_SOURCE_DIR) / "../shared/corpus/make_library.py";
  if (!fs::exists(generator))
    GTEST_SKIP() << "the library generator is not beside the source tree: " << generator;
  const fs::path lib = home.path() / "lib" / "music";
  auto made = platform::run_process(
      {"python3", generator.string(), lib.string(), "--songs", "12", "--seed", "3", "--quiet"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const json manifest = json::parse(read_text(home.path() / "lib" / "manifest-3.json"));

  Services services;
  Program::Options options;
  options.home = home.path();
  options.env = services.env();
  program = std::make_unique<Program>(options);
  ASSERT_NE(program->start_line(), "") << program->output();
  // No speech model on a test machine: the language phase stays off.
  call("POST", "/api/settings", R"({"acoustid_key":"test-key","use_whisper":"0"})");

  json job = run_pipeline(lib);
  ASSERT_EQ(job["phase"], "done") << job.dump();
  auto conn = db::connect(program->support() / "tonwart.db");

  // ---- groups: every planted duplicate that the walk sees sits in one group with its original;
  // every version in a "similar" group with it.
  std::map<std::string, std::set<std::int64_t>> groups_of;  // relative path -> group ids
  std::map<std::int64_t, std::string> kind;
  for (const auto& r :
       conn.query("SELECT f.path, g.id, g.kind FROM dup_members m JOIN files f ON f.id = m.file_id "
                  "JOIN dup_groups g ON g.id = m.group_id")) {
    groups_of[r[0].as_text().substr(lib.string().size() + 1)].insert(r[1].as_int());
    kind[r[1].as_int()] = r[2].as_text();
  }
  auto together = [&](const std::string& a, const std::string& b, bool similar) {
    for (auto g : groups_of[a])
      if (groups_of[b].count(g) && (kind[g] == "similar") == similar) return true;
    return false;
  };
  int duplicates = 0, versions = 0;
  for (const auto& f : manifest["files"]) {
    const std::string path = f["path"], role = f["role"];
    if (!walk_visible(path)) continue;
    // Files the scan could not analyse (the broken ones) are in no group.
    const auto analysed =
        conn.query_one("SELECT error IS NULL FROM files WHERE path = ?", {(lib / path).string()});
    // Raw AAC streams are audio without tags, analysed and grouped like any other.
    if (path.ends_with(".aac") && role != "broken") {
      EXPECT_TRUE(analysed && (*analysed)[0].as_int()) << path;
    }
    if (!analysed || !(*analysed)[0].as_int()) continue;
    if (role == "exact_copy" || role == "reencode" || role == "name_variant" || role == "hash_twin") {
      const std::string original = f["duplicate_of"];
      EXPECT_TRUE(together(path, original, false)) << role << ": " << path << " / " << original;
      ++duplicates;
    } else if (role == "version") {
      const std::string original = f["version_of"];
      // Versions are found by their names, whose keys keep Latin letters only: a title in
      // another script has no key to compare.
      const std::string key =
          normalize::norm_key(f["tags"].value("artist", ""), f["tags"].value("title", ""));
      if (key.ends_with(" - ") || key.starts_with(" - ")) continue;
      std::string groups;
      for (auto g : groups_of[path]) groups += std::to_string(g) + ":" + kind[g] + " ";
      groups += "/ ";
      for (auto g : groups_of[original]) groups += std::to_string(g) + ":" + kind[g] + " ";
      EXPECT_TRUE(together(path, original, true))
          << "version: " << path << " / " << original << " " << groups;
      ++versions;
    }
  }
  EXPECT_GT(duplicates, 10);
  EXPECT_GT(versions, 1);

  // ---- a link and the file it points at hold the same bytes: the file is the one kept, so that
  // moving the duplicates never leaves the link pointing nowhere.
  std::vector<std::string> link_targets;
  for (const auto& f : manifest["files"]) {
    if (f.value("kind", "") != "file_link") continue;
    const std::string link = f["path"], target_rel = f["link_target"];
    const fs::path target = (lib / fs::u8path(link)).parent_path() / fs::u8path(target_rel);
    const std::string target_path = target.lexically_normal().string();
    link_targets.push_back(target_path);
    const auto role = conn.query_one(
        "SELECT m.role FROM dup_members m JOIN files f ON f.id = m.file_id JOIN dup_groups g ON g.id = "
        "m.group_id "
        "WHERE f.path = ? AND g.kind != 'similar'",
        {target_path});
    ASSERT_TRUE(role) << target_path;
    EXPECT_EQ((*role)[0].as_text(), "keep") << target_path;
  }
  EXPECT_FALSE(link_targets.empty());

  // ---- proposals: apply the green ones, the files carry them; undo, the tags are as before.
  json listed = call("GET", "/api/proposals?confidence=green&limit=-1");
  ASSERT_GT(listed["rows"].size(), 0u);
  std::map<std::string, nlohmann::json> before;
  for (const auto& row : listed["rows"]) before[row["path"]] = ffprobe_tags(row["path"].get<std::string>());
  json written = call("POST", "/api/proposals/apply", R"({"ids":null,"confidence":"green"})");
  // A linked file shares its tags with the file it points to: whichever of the two comes second
  // finds its field filled meanwhile and is skipped. A raw AAC stream holds no tags: its proposals
  // fail with the message saying so. Nothing else is left out.
  const auto skipped =
      conn.scalar(
              "SELECT count(*) FROM proposals WHERE confidence = 'green' AND status = 'skipped' "
              "AND note = 'Feld inzwischen gefüllt'")
          .as_int();
  const auto untaggable = conn.scalar(
                                  "SELECT count(*) FROM proposals p JOIN files f ON f.id = p.file_id "
                                  "WHERE p.confidence = 'green' AND p.status = 'error' AND f.fmt = 'aac' "
                                  "AND p.note = 'Dieses Dateiformat kann keine Tags aufnehmen: ' || f.path")
                              .as_int();
  EXPECT_EQ(written["written"].get<std::int64_t>() + skipped + untaggable,
            static_cast<std::int64_t>(listed["rows"].size()));
  EXPECT_LT(skipped, 5);
  for (const auto& r : conn.query(
           "SELECT p.field, p.status, p.note, f.path FROM proposals p JOIN files f ON f.id = p.file_id "
           "WHERE p.confidence = 'green' AND p.status NOT IN ('applied', 'skipped') "
           "AND NOT (p.status = 'error' AND f.fmt = 'aac')"))
    ADD_FAILURE() << r.to_json().dump();
  for (const auto& row : listed["rows"]) {
    if (row["field"] != "genre" || row["path"].get<std::string>().ends_with(".aac")) continue;
    auto tags = ffprobe_tags(row["path"].get<std::string>());
    EXPECT_EQ(tags.value("genre", ""), "Rock") << row["path"] << " " << tags.dump();
  }
  json status = call("GET", "/api/status");
  EXPECT_EQ(status["applied"], written["written"]);
  json restored = call("POST", "/api/proposals/undo");
  EXPECT_EQ(restored["restored"], written["written"]);
  for (const auto& [path, tags] : before) EXPECT_EQ(ffprobe_tags(path), tags) << path;

  // ---- moving the duplicates out and back.
  const auto dups =
      conn.scalar("SELECT count(DISTINCT file_id) FROM dup_members WHERE role = 'dup'").as_int();
  const auto files_before = conn.scalar("SELECT count(*) FROM files").as_int();
  // A link whose target's tags were written and taken back since its scan is read anew when it
  // returns (its time no longer matches), so only the files' own fingerprints are counted.
  const char* fingerprinted = "SELECT count(*) FROM files WHERE fp_raw IS NOT NULL AND is_link = 0";
  const auto fingerprints_before = conn.scalar(fingerprinted).as_int();
  ASSERT_GT(dups, 0);
  std::vector<std::string> moved_paths;
  for (const auto& r : conn.query(
           "SELECT DISTINCT f.path FROM dup_members m JOIN files f ON f.id = m.file_id WHERE role = 'dup'"))
    moved_paths.push_back(r[0].as_text());
  json moved = call("POST", "/api/duplicates/move", R"({"ids":null})");
  EXPECT_EQ(moved["moved"], dups);
  for (const auto& p : moved_paths) {
    EXPECT_FALSE(fs::exists(fs::u8path(p))) << p;
    // A moved link may point nowhere from the duplicates folder: the link itself is there.
    EXPECT_TRUE(
        fs::exists(fs::symlink_status(lib / "Duplikate" / fs::u8path(p.substr(lib.string().size() + 1)))))
        << p;
  }
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM files").as_int(), files_before - dups);
  for (const auto& t : link_targets) EXPECT_TRUE(fs::exists(t)) << t;
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM dup_members WHERE role = 'dup'").as_int(), 0);

  json back = call("POST", "/api/duplicates/undo");
  EXPECT_EQ(back["restored"], dups);
  for (const auto& p : moved_paths) EXPECT_TRUE(fs::exists(fs::u8path(p))) << p;
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM files").as_int(), files_before);
  EXPECT_EQ(conn.scalar(fingerprinted).as_int(), fingerprints_before);
  EXPECT_EQ(conn.scalar("SELECT count(DISTINCT file_id) FROM dup_members WHERE role = 'dup'").as_int(), dups);

  // A second run over the unchanged library changes nothing it found before.
  job = run_pipeline(lib);
  EXPECT_EQ(job["phase"], "done");
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM files").as_int(), files_before);
}

}  // namespace
