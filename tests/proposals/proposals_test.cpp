#include "proposals/proposals.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/log.h"
#include "duplicates/moves.h"
#include "language/langnames.h"
#include "library/file_turns.h"
#include "library/file_turns_internal.h"
#include "library/scanner.h"
#include "library/tags.h"
#include "library/tags_internal.h"
#include "library/text_search.h"
#include "platform/platform.h"
#include "proposals/proposals_internal.h"
#include "support/folder_swapper.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using proposals::Proposal;

namespace {

using Cols = std::vector<std::pair<std::string, db::Value>>;
using OptText = std::optional<std::string>;

// Real audio made once per run, one short tone per format, tagged with an artist and a title only.
fs::path sample(const std::string& ext) {
  static tonwart::testing::TempDir dir;
  fs::path out = dir.path() / ("sample." + ext);
  if (fs::exists(out)) return out;
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1"};
  if (ext == "ogg") argv.insert(argv.end(), {"-c:a", "libvorbis"});
  if (ext == "opus") argv.insert(argv.end(), {"-c:a", "libopus"});
  if (ext == "m4a") argv.insert(argv.end(), {"-c:a", "aac"});
  if (ext == "flac") argv.insert(argv.end(), {"-c:a", "flac"});
  argv.insert(argv.end(), {"-metadata", "artist=Anna", "-metadata", "title=Eins", out.string()});
  auto r = platform::run_process(argv);
  if (r.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
  return out;
}

std::string text(const db::Value& v) {
  return v.is_null() ? "<null>" : v.as_text();
}

// Counts the crash-safe writes per file name (the temporary file is named after its original).
std::mutex writes_mutex;
std::vector<std::string> writes;
void count_write(tags::test_seam::WriteStep step, const fs::path& temporary) {
  if (step != tags::test_seam::WriteStep::saved) return;
  std::lock_guard lock(writes_mutex);
  writes.push_back(temporary.filename().string());
}
long writes_of(const std::string& name) {
  std::lock_guard lock(writes_mutex);
  return std::count_if(writes.begin(), writes.end(),
                       [&](const std::string& w) { return w.starts_with("." + name); });
}

// The records of one logger while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string name)
      : name_(std::move(name)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    log::get(name_)->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = log::get(name_)->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::string name_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class ProposalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "music";
    fs::create_directories(root);
    db_path = tmp.path() / "db" / "t.db";
    conn.emplace(db::connect(db_path));
    writes.clear();
  }
  void TearDown() override {
    tags::test_seam::after_step = nullptr;
    proposals::test_seam::on_step = nullptr;
    file_turns::test_seam::on_wait = nullptr;
  }

  // Runs `call` in a child process that dies at the commit of its first file's turn, after the
  // file was written; then reconnects.
  void die_at_commit(const std::function<void(db::Connection&)>& call) {
    conn.reset();  // the child gets a connection of its own
    const pid_t child = ::fork();
    if (child == 0) {
      auto c = db::connect(db_path);
      proposals::test_seam::on_step = [](proposals::test_seam::TurnStep step, const std::string&) {
        if (step == proposals::test_seam::TurnStep::committing) ::_exit(0);
      };
      call(c);
      ::_exit(1);  // never reached the commit
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    conn.emplace(db::connect(db_path));
  }

  // A file row without a real file: `cols` over the defaults of a looked-up row.
  std::int64_t row(const std::string& path, const Cols& cols) {
    const bool lookup_given =
        std::any_of(cols.begin(), cols.end(), [](auto& c) { return c.first == "lookup_done"; });
    std::string names = lookup_given ? "path" : "path, lookup_done", marks = lookup_given ? "?" : "?, 1";
    db::Params params{path};
    for (const auto& [name, value] : cols) {
      names += ", " + name;
      marks += ", ?";
      params.push_back(value);
    }
    conn->execute("INSERT INTO files(" + names + ") VALUES(" + marks + ")", params);
    conn->commit();
    return conn->last_insert_rowid();
  }

  // A real audio file under the root, entered like the scanner does, with `tags_before` written
  // first (then whatever `prepare` does to it) and the lookup results in `looked_up`.
  std::string audio(const std::string& name, const tags::Changes& tags_before, const Cols& looked_up,
                    const std::function<void(const fs::path&)>& prepare = {}) {
    fs::path p = root / name;
    fs::create_directories(p.parent_path());
    fs::copy_file(sample(p.extension().string().substr(1)), p, fs::copy_options::overwrite_existing);
    if (!tags_before.empty()) tags::write(p, tags_before);
    if (prepare) prepare(p);
    scanner::index_file(*conn, p.string());
    Cols cols = looked_up;
    cols.emplace_back("lookup_done", 1);
    for (const auto& [name, value] : cols)
      conn->execute("UPDATE files SET " + name + " = ? WHERE path = ?", {value, p.string()});
    conn->commit();
    return p.string();
  }

  std::int64_t file_id(const std::string& path) {
    return conn->scalar("SELECT id FROM files WHERE path = ?", {path}).as_int();
  }
  std::optional<db::Row> prop(const std::string& path, const std::string& field) {
    return conn->query_one(
        "SELECT p.* FROM proposals p JOIN files f ON f.id = p.file_id WHERE f.path = ? AND p.field = ?",
        {path, field});
  }
  std::int64_t prop_id(const std::string& path, const std::string& field) {
    return (*prop(path, field))["id"].as_int();
  }
  std::string status(const std::string& path, const std::string& field) {
    return (*prop(path, field))["status"].as_text();
  }
  long long count(const std::string& sql, const db::Params& params = {}) {
    return conn->scalar(sql, params).as_int();
  }
  // What another connection sees: only what was committed.
  db::Connection other() { return db::connect(db_path); }

  tonwart::testing::TempDir tmp;
  fs::path root, db_path;
  std::optional<db::Connection> conn;
};

}  // namespace

// ---- building --------------------------------------------------------------------------------

TEST(ProposalRules, GenreConfidenceAndAppendLabel) {
  EXPECT_EQ(proposals::_genre_conf(true, 2), "green");
  EXPECT_EQ(proposals::_genre_conf(true, 1), "yellow");
  EXPECT_EQ(proposals::_genre_conf(false, 5), "yellow");
  EXPECT_EQ(proposals::_genre_conf(false, 0), "red");

  struct Case {
    OptText comment;
    std::string expected;
  } cases[] = {
      {std::nullopt, "Sprache: Englisch"},
      {"", "Sprache: Englisch"},
      {" \t\n", "Sprache: Englisch"},
      {"Live", "Live | Sprache: Englisch"},
      {"  Live at home \n", "Live at home | Sprache: Englisch"},
      {"\u00a0Live\u3000", "Live | Sprache: Englisch"},  // Unicode blanks count as white space
      {"a | b", "a | b | Sprache: Englisch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment.value_or("<none>"));
    EXPECT_EQ(proposals::_append_label(c.comment, "Sprache: Englisch"), c.expected);
  }
}

// Every cell of the confidence table, each case a file of its own, all in one build.
TEST_F(ProposalsTest, ConfidenceTable) {
  struct Case {
    std::string field;
    Cols cols;
    std::string confidence, source;
    OptText note, new_;
  };
  const db::Value null;
  const std::vector<Case> cases = {
      // genre: votes ≥ 2 green / yellow / red by the score; votes < 2 yellow / red / red
      {"genre",
       {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}},
       "green",
       "acoustid",
       "3",
       "Pop"},
      {"genre",
       {{"ac_score", 0.8}, {"lk_genre", "Pop"}, {"lk_genre_votes", 2}},
       "green",
       "acoustid",
       "2",
       "Pop"},
      {"genre",
       {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 1}},
       "yellow",
       "acoustid",
       "1",
       "Pop"},
      {"genre",
       {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", null}},
       "yellow",
       "acoustid",
       "0",
       "Pop"},
      {"genre",
       {{"ac_score", 0.6}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}},
       "yellow",
       "suche",
       "3",
       "Pop"},
      {"genre",
       {{"ac_score", 0.5}, {"lk_genre", "Pop"}, {"lk_genre_votes", 2}},
       "yellow",
       "suche",
       "2",
       "Pop"},
      {"genre", {{"ac_score", 0.6}, {"lk_genre", "Pop"}, {"lk_genre_votes", 1}}, "red", "suche", "1", "Pop"},
      {"genre", {{"ac_score", 0.4}, {"lk_genre", "Pop"}, {"lk_genre_votes", 9}}, "red", "suche", "9", "Pop"},
      {"genre", {{"ac_score", 0.49}, {"lk_genre", "Pop"}, {"lk_genre_votes", 2}}, "red", "suche", "2", "Pop"},
      {"genre", {{"ac_score", null}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}}, "red", "suche", "3", "Pop"},
      // year: green / yellow / red by the score
      {"year", {{"ac_score", 1.0}, {"lk_year", "1999"}}, "green", "acoustid", std::nullopt, "1999"},
      {"year", {{"ac_score", 0.8}, {"lk_year", "1999"}}, "green", "acoustid", std::nullopt, "1999"},
      {"year", {{"ac_score", 0.79}, {"lk_year", "1999"}}, "yellow", "suche", std::nullopt, "1999"},
      {"year", {{"ac_score", 0.5}, {"lk_year", "1999"}}, "yellow", "suche", std::nullopt, "1999"},
      {"year", {{"ac_score", 0.49}, {"lk_year", "1999"}}, "red", "suche", std::nullopt, "1999"},
      {"year", {{"ac_score", null}, {"lk_year", "1999"}}, "red", "suche", std::nullopt, "1999"},
      // comment, language from MusicBrainz: by the score; it wins over a detected language
      {"comment",
       {{"ac_score", 0.9}, {"lk_lang", "eng"}},
       "green",
       "musicbrainz",
       std::nullopt,
       "Sprache: Englisch"},
      {"comment",
       {{"ac_score", 0.6}, {"lk_lang", "eng"}, {"lang_code", "de"}, {"lang_prob", 0.99}},
       "yellow",
       "musicbrainz",
       std::nullopt,
       "Sprache: Englisch"},
      {"comment",
       {{"ac_score", 0.3}, {"lk_lang", "eng"}},
       "red",
       "musicbrainz",
       std::nullopt,
       "Sprache: Englisch"},
      {"comment",
       {{"ac_score", null}, {"lk_lang", "eng"}},
       "red",
       "musicbrainz",
       std::nullopt,
       "Sprache: Englisch"},
      // comment, detected language: by the probability whatever the score; note cut toward zero
      {"comment",
       {{"ac_score", 0.1}, {"lang_code", "de"}, {"lang_prob", 0.873}},
       "green",
       "whisper",
       "87 %",
       "Sprache: Deutsch"},
      {"comment",
       {{"lk_lang", ""}, {"lang_code", "de"}, {"lang_prob", 0.85}},
       "green",
       "whisper",
       "85 %",
       "Sprache: Deutsch"},
      {"comment",
       {{"ac_score", 0.95}, {"lang_code", "de"}, {"lang_prob", 0.849}},
       "yellow",
       "whisper",
       "84 %",
       "Sprache: Deutsch"},
      {"comment", {{"lang_code", "de"}, {"lang_prob", 0.7}}, "yellow", "whisper", "70 %", "Sprache: Deutsch"},
      {"comment", {{"lang_code", "de"}, {"lang_prob", 0.6}}, "red", "whisper", "60 %", "Sprache: Deutsch"},
      {"comment", {{"lang_code", "de"}, {"lang_prob", 0.29}}, "red", "whisper", "28 %", "Sprache: Deutsch"},
      {"comment", {{"lang_code", "de"}, {"lang_prob", null}}, "red", "whisper", "0 %", "Sprache: Deutsch"},
      // instrumental: always yellow, no note
      {"comment",
       {{"ac_score", 0.9}, {"lang_code", "zxx"}, {"lang_prob", 0.99}},
       "yellow",
       "whisper",
       std::nullopt,
       "Sprache: Instrumental"},
      {"comment",
       {{"lang_code", "zxx"}, {"lang_prob", 0.1}},
       "yellow",
       "whisper",
       std::nullopt,
       "Sprache: Instrumental"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) row("/m/" + std::to_string(i), cases[i].cols);
  EXPECT_EQ(proposals::build(*conn, "de"), static_cast<long long>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " (" + c.field + ")");
    EXPECT_EQ(count("SELECT count(*) FROM proposals WHERE file_id = ?", {file_id("/m/" + std::to_string(i))}),
              1);
    auto p = prop("/m/" + std::to_string(i), c.field);
    ASSERT_TRUE(p);
    EXPECT_EQ(text((*p)["confidence"]), c.confidence);
    EXPECT_EQ(text((*p)["source"]), c.source);
    EXPECT_EQ((*p)["note"].opt_text(), c.note);
    EXPECT_EQ((*p)["new"].opt_text(), c.new_);
    EXPECT_TRUE((*p)["old"].is_null());
    EXPECT_EQ(text((*p)["status"]), "pending");
  }
}

TEST_F(ProposalsTest, WhichFilesAndFieldsGetAProposal) {
  const Cols all = {
      {"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}, {"lk_lang", "eng"}};
  auto with = [&](const Cols& extra) {
    Cols c = all;
    for (const auto& [name, value] : extra) {
      auto it = std::find_if(c.begin(), c.end(), [&](auto& e) { return e.first == name; });
      if (it != c.end())
        it->second = value;
      else
        c.emplace_back(name, value);
    }
    return c;
  };
  struct Case {
    Cols cols;
    std::set<std::string> fields;
  } cases[] = {
      {with({}), {"genre", "year", "comment"}},
      {with({{"lookup_done", 0}}), {}},  // not looked up: nothing, not even the comment
      {with({{"lookup_done", 0}, {"lang_code", "de"}}), {}},
      {with({{"error", "kaputt"}}), {}},                            // a failed file: nothing
      {with({{"lookup_done", -1}}), {"genre", "year", "comment"}},  // any value but 0 counts as looked up
      {with({{"genre", "Rock"}}), {"year", "comment"}},
      {with({{"genre", ""}, {"year", ""}}), {"genre", "year", "comment"}},  // empty text counts as none
      {with({{"year", "1980"}, {"lk_genre", ""}}), {"comment"}},
      {with({{"comment", "Sprache: Deutsch"}}), {"genre", "year"}},
      {with({{"comment", "live, SPRACHE:englisch"}}), {"genre", "year"}},  // any case, anywhere
      {with({{"comment", "lingua: inglese"}}), {"genre", "year"}},
      {with({{"comment", "Sprache ohne Doppelpunkt"}}), {"genre", "year", "comment"}},
      {with({{"lk_lang", ""}, {"lang_code", ""}}), {"genre", "year"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) row("/m/" + std::to_string(i), cases[i].cols);
  proposals::build(*conn, "de");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    std::set<std::string> got;
    for (const auto& r :
         conn->query("SELECT field FROM proposals WHERE file_id = ?", {file_id("/m/" + std::to_string(i))}))
      got.insert(r[0].as_text());
    EXPECT_EQ(got, cases[i].fields);
  }
}

// The build reads the rows a page at a time: rows on either side of a page's end, and after a
// last page that is full, all get their proposals; rows not looked up in between change nothing.
TEST_F(ProposalsTest, TheBuildTakesEveryRowWhateverThePageItFallsIn) {
  for (const std::size_t looked_up : {std::size_t{4095}, std::size_t{4096}, std::size_t{8193}}) {
    SCOPED_TRACE(looked_up);
    conn->execute("DELETE FROM files");
    for (std::size_t i = 0; i < looked_up; ++i) {
      conn->execute("INSERT INTO files (path, lookup_done, lk_genre, lk_genre_votes) VALUES (?, 1, 'Pop', 3)",
                    {"/m/" + std::to_string(i)});
      if (i % 1000 == 0)
        conn->execute("INSERT INTO files (path, lookup_done) VALUES (?, 0)", {"/w/" + std::to_string(i)});
    }
    conn->commit();
    EXPECT_EQ(proposals::build(*conn, "de"), static_cast<long long>(looked_up));
    EXPECT_EQ(conn->scalar("SELECT count(DISTINCT file_id) FROM proposals p JOIN files f ON f.id = p.file_id "
                           "WHERE f.path LIKE '/m/%'")
                  .as_int(),
              static_cast<std::int64_t>(looked_up));
  }
}

TEST_F(ProposalsTest, CommentKeepsTheStoredCommentAndTakesTheLabelLanguage) {
  row("/m/a", {{"ac_score", 0.9}, {"lk_lang", "eng"}, {"comment", "Live"}});
  row("/m/b", {{"lang_code", "en"}, {"lang_prob", 0.9}});
  proposals::build(*conn, "de");
  EXPECT_EQ(text((*prop("/m/a", "comment"))["old"]), "Live");
  EXPECT_EQ(text((*prop("/m/a", "comment"))["new"]), "Live | Sprache: Englisch");
  EXPECT_TRUE((*prop("/m/b", "comment"))["old"].is_null());
  EXPECT_EQ(text((*prop("/m/b", "comment"))["new"]), "Sprache: Englisch");
  proposals::build(*conn, "it");
  EXPECT_EQ(text((*prop("/m/a", "comment"))["new"]), "Live | Lingua: inglese");
  EXPECT_EQ(text((*prop("/m/b", "comment"))["new"]), "Lingua: inglese");
}

TEST_F(ProposalsTest, RebuildKeepsAppliedAndUndoneAndRenewsTheRest) {
  const Cols all = {
      {"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}, {"lk_lang", "eng"}};
  row("/m/a", all);
  row("/m/b", all);
  EXPECT_EQ(proposals::build(*conn), 6);
  conn->execute("UPDATE proposals SET status = 'applied', new = 'Jazz' WHERE id = ?",
                {prop_id("/m/a", "genre")});
  conn->execute("UPDATE proposals SET status = 'undone', note = 'n' WHERE id = ?", {prop_id("/m/a", "year")});
  conn->execute("UPDATE proposals SET status = 'error', note = 'x' WHERE id = ?",
                {prop_id("/m/a", "comment")});
  conn->execute("UPDATE proposals SET status = 'skipped', note = 'y' WHERE id = ?",
                {prop_id("/m/b", "genre")});
  conn->commit();
  const auto kept = conn->query("SELECT * FROM proposals WHERE status IN ('applied', 'undone') ORDER BY id");

  // The candidates blocked by the applied and undone proposals still count.
  EXPECT_EQ(proposals::build(*conn), 6);
  EXPECT_EQ(conn->query("SELECT * FROM proposals WHERE status IN ('applied', 'undone') ORDER BY id").size(),
            2u);
  auto again = conn->query("SELECT * FROM proposals WHERE status IN ('applied', 'undone') ORDER BY id");
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(again[i].values(), kept[i].values());
  EXPECT_EQ(status("/m/a", "comment"), "pending");
  EXPECT_TRUE((*prop("/m/a", "comment"))["note"].is_null());
  EXPECT_EQ(status("/m/b", "genre"), "pending");
  EXPECT_EQ(text((*prop("/m/b", "genre"))["note"]), "3");
  EXPECT_EQ(count("SELECT count(*) FROM proposals WHERE status = 'pending'"), 4);

  // Twice in a row without changes: the same pending proposals (ids may differ).
  auto pending = [&] {
    std::vector<std::vector<db::Value>> out;
    for (const auto& r :
         conn->query("SELECT file_id, field, old, new, source, confidence, note, status FROM proposals "
                     "WHERE status = 'pending' ORDER BY file_id, field"))
      out.push_back(r.values());
    return out;
  };
  auto first = pending();
  proposals::build(*conn);
  EXPECT_EQ(pending(), first);
}

TEST_F(ProposalsTest, AFailedBuildKeepsTheOldProposals) {
  row("/m/a", {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_year", "1999"}});
  proposals::build(*conn);
  conn->execute("UPDATE files SET lk_genre = 'Jazz'");
  conn->commit();
  conn->execute_script(
      "CREATE TEMP TRIGGER refuse_year BEFORE INSERT ON proposals WHEN new.field = 'year' "
      "BEGIN SELECT RAISE(ABORT, 'kaputt'); END");
  EXPECT_THROW(proposals::build(*conn), db::DbError);
  EXPECT_FALSE(conn->in_transaction());
  auto seen = other();
  EXPECT_EQ(text(seen.scalar("SELECT new FROM proposals WHERE field = 'genre'")), "Pop");
  EXPECT_EQ(seen.scalar("SELECT count(*) FROM proposals WHERE status = 'pending'").as_int(), 2);
}

// ---- listing and counting --------------------------------------------------------------------

TEST_F(ProposalsTest, SearchIgnoresCaseInEveryScriptAndHowLettersAreComposed) {
  for (const auto& [path, artist] :
       std::vector<std::pair<std::string, std::string>>{{"/m/a.mp3", "Белые Розы"},
                                                        {"/m/b.mp3", "Die Ärzte"},
                                                        {"/m/c.mp3", "Zoe\u0308"},
                                                        {"/m/d.mp3", "STRASSE"}}) {
    const auto id = row(path, {{"artist", artist}});
    conn->execute("INSERT INTO proposals(file_id, field, new, confidence) VALUES(?, 'genre', 'x', 'red')",
                  {id});
  }
  conn->commit();
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"белые", {"/m/a.mp3"}},                                 // Cyrillic lower case finds upper case
      {"ÄRZTE", {"/m/b.mp3"}},    {"zo\u00eb", {"/m/c.mp3"}},  // typed composed, stored decomposed
      {"straße", {"/m/d.mp3"}},                                // full folding: ß is ss
      {"z_\u00eb", {"/m/c.mp3"}},                              // "_" is still any character
      {"rz%e", {"/m/b.mp3"}},                                  // and "%" any run
  };
  for (const auto& [search, expected] : cases) {
    SCOPED_TRACE(search);
    std::vector<std::string> found;
    for (const auto& r : proposals::list_(*conn, "pending", std::nullopt, std::nullopt, search))
      found.push_back(text(r["path"]));
    EXPECT_EQ(found, expected);
  }
}

TEST_F(ProposalsTest, ListFiltersSearchesAndOrders) {
  struct File {
    std::string path;
    OptText artist, title;
  } files[] = {
      {"/m/50 Cent - In da Club.mp3", "50 Cent", "In da Club"},
      {"/m/abc.mp3", "ABBA", "Waterloo"},
      {"/m/axc.mp3", "Die Ärzte", "Schrei nach Liebe"},
      {"/m/bär.mp3", std::nullopt, "Tanz"},
      {"/m/zz.mp3", "Zappa", "Titel 1500"},
  };
  for (const auto& f : files) {
    auto id = row(f.path, {{"artist", f.artist}, {"title", f.title}});
    for (const char* field : {"year", "genre"})
      conn->execute("INSERT INTO proposals(file_id, field, new, confidence) VALUES(?, ?, 'x', ?)",
                    {id, field, f.path == "/m/abc.mp3" ? "green" : "red"});
  }
  conn->execute("UPDATE proposals SET status = 'applied' WHERE file_id = ? AND field = 'year'",
                {file_id("/m/zz.mp3")});
  conn->commit();
  // As a scan leaves them, so the filters read the text index; a section of the path order for
  // each file, so that a walk through the sections takes several steps.
  text_search::catch_up(*conn, 1);

  auto rows = proposals::list_(*conn);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0].keys(),
            (std::vector<std::string>{"id", "file_id", "field", "old", "new", "source", "confidence", "note",
                                      "status", "path", "artist", "title"}));
  EXPECT_EQ(text(rows[0]["path"]), "/m/50 Cent - In da Club.mp3");
  EXPECT_EQ(text(rows[0]["field"]), "genre");
  EXPECT_EQ(text(rows[1]["field"]), "year");
  EXPECT_EQ(text(rows[0]["artist"]), "50 Cent");
  EXPECT_EQ(text(rows[8]["path"]), "/m/zz.mp3");

  auto paths = [](const std::vector<db::Row>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(text(r["path"]) + ":" + text(r["field"]));
    return out;
  };
  struct Case {
    std::string status;
    OptText confidence, field, search;
    long long limit, offset;
    std::vector<std::string> expected;
  } cases[] = {
      {"pending", std::nullopt, "year", "50%", 200, 0, {"/m/50 Cent - In da Club.mp3:year"}},  // 50 anywhere
      {"pending",
       std::nullopt,
       "genre",
       "50",
       200,
       0,
       {"/m/50 Cent - In da Club.mp3:genre", "/m/zz.mp3:genre"}},
      {"pending", std::nullopt, "genre", "/a_c", 200, 0, {"/m/abc.mp3:genre", "/m/axc.mp3:genre"}},  // _ is
                                                                                                     // any
      {"pending", std::nullopt, "genre", "abba", 200, 0, {"/m/abc.mp3:genre"}},  // ASCII ignores case
      {"pending", std::nullopt, "genre", "ä", 200, 0, {"/m/axc.mp3:genre", "/m/bär.mp3:genre"}},  // ä finds Ä
      {"pending", std::nullopt, "genre", "it's", 200, 0, {}},  // a quote is only text
      {"pending", std::nullopt, std::nullopt, "SCHREI nach", 200, 0, {"/m/axc.mp3:genre", "/m/axc.mp3:year"}},
      {"pending", std::nullopt, std::nullopt, "\"ab\"", 200, 0, {}},  // quotes are only text to the index
      {"pending", "green", std::nullopt, "/m/", 200, 0, {"/m/abc.mp3:genre", "/m/abc.mp3:year"}},
      {"pending", "red", "year", "titel 15", 200, 0, {}},  // that year is applied
      {"pending", "red", std::nullopt, "/m/", 2, 1, {"/m/50 Cent - In da Club.mp3:year", "/m/axc.mp3:genre"}},
      {"pending",
       std::nullopt,
       std::nullopt,
       "/m/",
       2,
       0,
       {"/m/50 Cent - In da Club.mp3:genre", "/m/50 Cent - In da Club.mp3:year"}},
      {"pending",
       std::nullopt,
       std::nullopt,
       "/m/",
       3,
       3,
       {"/m/abc.mp3:year", "/m/axc.mp3:genre", "/m/axc.mp3:year"}},  // an offset inside a file's rows
      {"pending", std::nullopt, std::nullopt, "/m/", 2, 20, {}},     // an offset past the end
      {"pending", "green", "", "", 200, 0, {"/m/abc.mp3:genre", "/m/abc.mp3:year"}},
      {"pending", "", "", "", 3, 2, {"/m/abc.mp3:genre", "/m/abc.mp3:year", "/m/axc.mp3:genre"}},
      {"applied", std::nullopt, std::nullopt, std::nullopt, 200, 0, {"/m/zz.mp3:year"}},
      {"undone", std::nullopt, std::nullopt, std::nullopt, 200, 0, {}},
  };
  // Each case read every way a page can be read: walking every file in path order; sorting the
  // files the text index names or the proposals of the confidence; walking the path order and
  // asking the text index's list of files; and that after a look at the first two files; taking
  // the files from the index section by section, at once, and after that look going on along the
  // path order after the first section.
  const proposals::ListBounds ways[] = {
      {.few = -1, .probe = 0, .marked = -1, .sections = false},
      {.few = 1'000'000, .probe = 0, .marked = -1, .sections = false},
      {.few = -1, .probe = 0, .marked = 1'000'000, .sections = false},
      {.few = -1, .probe = 2, .marked = 1'000'000, .sections = false},
      {.few = -1, .probe = 0, .marked = -1, .sections = true},
      {.few = -1, .probe = 2, .marked = -1, .sections = true, .dense_after = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.value_or("") + " / " + c.field.value_or("") + " / " + c.confidence.value_or(""));
    EXPECT_EQ(paths(proposals::list_(*conn, c.status, c.confidence, c.field, c.search, c.limit, c.offset)),
              c.expected);
    for (std::size_t w = 0; w < std::size(ways); ++w)
      EXPECT_EQ(paths(proposals::_list(*conn, c.status, c.confidence, c.field, c.search, c.limit, c.offset,
                                       ways[w])),
                c.expected)
          << "way " << w;
  }
}

TEST_F(ProposalsTest, ListSortsByAChosenColumnEitherWayWithTheFiltersStillApplied) {
  struct Proposal {
    std::string path, field, value, confidence, source;
  } made[] = {
      {"/m/a.mp3", "genre", "rock", "red", "suche"},
      {"/m/b.mp3", "year", "1999", "green", "acoustid"},
      {"/m/c.mp3", "genre", "Jazz", "yellow", "acoustid"},
      {"/m/d.mp3", "comment", "Sprache: Deutsch", "green", "whisper"},
  };
  for (const auto& p : made)
    conn->execute("INSERT INTO proposals(file_id, field, new, confidence, source) VALUES(?, ?, ?, ?, ?)",
                  {row(p.path, {}), p.field, p.value, p.confidence, p.source});
  conn->commit();
  auto order = [&](const std::string& sort, bool descending, OptText field = std::nullopt) {
    std::string out;
    for (const auto& r : proposals::list_(*conn, "pending", std::nullopt, field, std::nullopt, 200, 0,
                                          {.sort = sort, .descending = descending}))
      out += text(r["path"]).substr(3, 1);
    return out;
  };
  const struct {
    std::string sort;
    bool descending;
    std::string expected;
  } cases[] = {
      {"path", false, "abcd"},       {"path", true, "dcba"},
      {"field", false, "dacb"},       // comment, genre, genre, year; a tie follows the path
      {"new", false, "bcad"},         // 1999, Jazz, rock, Sprache: case does not matter
      {"confidence", false, "bdca"},  // green, yellow, red
      {"confidence", true, "acdb"},  {"source", false, "bcad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort + (c.descending ? " desc" : ""));
    EXPECT_EQ(order(c.sort, c.descending), c.expected);
  }
  EXPECT_EQ(order("new", true, "genre"), "ac");  // the field filter still holds
  EXPECT_THROW(order("id; DROP TABLE files", false), std::invalid_argument);
}

TEST_F(ProposalsTest, CountsPendingProposalsPerConfidence) {
  EXPECT_TRUE(proposals::counts(*conn).empty());
  auto a = row("/m/a", {});
  auto b = row("/m/b", {});
  conn->execute(
      "INSERT INTO proposals(file_id, field, new, confidence, status) VALUES(?, 'genre', 'x', 'green', "
      "'pending'), "
      "(?, 'year', 'x', 'green', 'pending'), (?, 'genre', 'x', 'red', 'pending'), (?, 'year', 'x', 'yellow', "
      "'applied'), (?, 'comment', 'x', 'yellow', 'error')",
      {a, a, b, b, b});
  conn->commit();
  EXPECT_EQ(proposals::counts(*conn), (std::map<std::string, long long>{{"green", 2}, {"red", 1}}));
  conn->execute("UPDATE proposals SET status = 'skipped' WHERE confidence = 'red'");
  conn->commit();
  EXPECT_EQ(proposals::counts(*conn), (std::map<std::string, long long>{{"green", 2}}));
}

// ---- apply and undo on real files --------------------------------------------------------------

TEST_F(ProposalsTest, ApplyAndUndoInEveryFormat) {
  const Cols lookup = {
      {"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}, {"lk_lang", "eng"}};
  const std::vector<std::string> exts = {"mp3", "flac", "m4a", "ogg", "opus", "wav"};
  std::vector<std::string> paths;
  for (const auto& ext : exts) paths.push_back(audio("song." + ext, {}, lookup));
  proposals::build(*conn, "de");
  std::map<std::string, tags::TagSet> before;
  for (const auto& p : paths) before[p] = tags::read(p);
  tags::test_seam::after_step = count_write;

  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 3 * static_cast<long long>(exts.size()));
  EXPECT_FALSE(conn->in_transaction());
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(writes_of(fs::path(p).filename().string()), 1);  // genre, year and comment in one write
    auto t = tags::read(p);
    EXPECT_EQ(t.genre, "Pop");
    EXPECT_EQ(t.year, "1999");
    EXPECT_EQ(t.comment, "Sprache: Englisch");
    EXPECT_EQ(t.title, before[p].title);  // fields without a proposal stay
    for (const char* f : {"genre", "year", "comment"}) EXPECT_EQ(status(p, f), "applied");
    // One backup per proposal, all of one write at the same time, every old value absent.
    EXPECT_EQ(count("SELECT count(*) FROM backups WHERE file_id = ?", {file_id(p)}), 3);
    EXPECT_EQ(count("SELECT count(DISTINCT ts) FROM backups WHERE file_id = ?", {file_id(p)}), 1);
    EXPECT_EQ(count("SELECT count(*) FROM backups WHERE file_id = ? AND old_value IS NULL", {file_id(p)}), 3);
    // The row follows the file, so the next scan counts it unchanged.
    auto r = conn->query_one("SELECT genre, year, comment, size, mtime FROM files WHERE path = ?", {p});
    EXPECT_EQ(text((*r)[0]), "Pop");
    EXPECT_EQ(text((*r)[2]), "Sprache: Englisch");
    auto st = scanner::file_status(p);
    EXPECT_EQ((*r)[3].as_int(), st.size);
    EXPECT_DOUBLE_EQ((*r)[4].as_real(), st.mtime);
  }

  writes.clear();
  EXPECT_EQ(proposals::undo(*conn), 3 * static_cast<long long>(exts.size()));
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(writes_of(fs::path(p).filename().string()), 1);
    auto t = tags::read(p);
    // The comment that was absent before is removed again, and so are genre and year.
    EXPECT_EQ(t.genre, std::nullopt);
    EXPECT_EQ(t.year, std::nullopt);
    EXPECT_EQ(t.comment, std::nullopt);
    EXPECT_EQ(t.artist, before[p].artist);
    for (const char* f : {"genre", "year", "comment"}) EXPECT_EQ(status(p, f), "undone");
    EXPECT_TRUE(conn->scalar("SELECT comment FROM files WHERE path = ?", {p}).is_null());
  }
  EXPECT_EQ(count("SELECT count(*) FROM backups"),
            3 * static_cast<long long>(exts.size()));  // kept as record
  EXPECT_EQ(proposals::undo(*conn), 0);
}

TEST_F(ProposalsTest, ApplyReadsTheFileAsItIsNow) {
  const Cols lookup = {
      {"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}, {"lk_lang", "eng"}};
  auto filled = audio("filled.mp3", {}, lookup);
  auto changed = audio("changed.flac", {{"comment", "Live"}}, lookup);
  auto labelled = audio("labelled.m4a", {}, lookup);
  auto commented = audio("commented.ogg", {}, lookup);
  proposals::build(*conn, "it");
  EXPECT_EQ(text((*prop(changed, "comment"))["new"]), "Live | Lingua: inglese");

  // Another program changes the files after the build.
  tags::write(filled, {{"genre", "Jazz"}});
  tags::write(changed, {{"comment", "Live at home"}});
  tags::write(labelled, {{"comment", "Sprache: Englisch"}});
  tags::write(commented, {{"comment", "Neu"}});

  // 4 files × 3 proposals, minus the filled genre and the labelled comment.
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 10);

  EXPECT_EQ(status(filled, "genre"), "skipped");
  EXPECT_EQ(text((*prop(filled, "genre"))["note"]), "Feld inzwischen gefüllt");
  EXPECT_EQ(tags::read(filled).genre, "Jazz");
  EXPECT_EQ(tags::read(filled).year, "1999");
  EXPECT_EQ(status(filled, "year"), "applied");

  // The label of the proposal goes onto the comment as it reads now.
  EXPECT_EQ(tags::read(changed).comment, "Live at home | Lingua: inglese");
  EXPECT_EQ(text(conn->scalar("SELECT old_value FROM backups WHERE proposal_id = ?",
                              {prop_id(changed, "comment")})),
            "Live at home");
  EXPECT_EQ(tags::read(commented).comment, "Neu | Lingua: inglese");

  EXPECT_EQ(status(labelled, "comment"), "skipped");
  EXPECT_EQ(tags::read(labelled).comment, "Sprache: Englisch");
  EXPECT_EQ(status(labelled, "genre"), "applied");

  // Undo gives back the whole field as it was right before the apply.
  proposals::undo(*conn);
  EXPECT_EQ(tags::read(changed).comment, "Live at home");
  EXPECT_EQ(tags::read(commented).comment, "Neu");
  EXPECT_EQ(tags::read(filled).genre, "Jazz");
  EXPECT_EQ(tags::read(filled).year, std::nullopt);
}

TEST_F(ProposalsTest, ApplySelectsByIdsOrConfidence) {
  auto green = audio("green.mp3", {}, {{"ac_score", 0.9}, {"lk_year", "1999"}});
  auto yellow = audio("yellow.mp3", {}, {{"ac_score", 0.6}, {"lk_year", "2001"}});
  proposals::build(*conn);
  const auto before = conn->query("SELECT * FROM proposals ORDER BY id");

  EXPECT_EQ(proposals::apply(*conn, std::vector<std::int64_t>{}, "green"), 0);
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, std::nullopt), 0);
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "blue"), 0);
  auto after = conn->query("SELECT * FROM proposals ORDER BY id");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].values(), before[i].values());
  EXPECT_EQ(tags::read(green).year, std::nullopt);

  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 1);
  EXPECT_EQ(tags::read(green).year, "1999");
  EXPECT_EQ(tags::read(yellow).year, std::nullopt);
  EXPECT_EQ(status(yellow, "year"), "pending");

  // Ids of proposals that are not pending, or of none at all, are passed over.
  EXPECT_EQ(proposals::apply(
                *conn, std::vector<std::int64_t>{prop_id(green, "year"), 999999, prop_id(yellow, "year")}),
            1);
  EXPECT_EQ(tags::read(yellow).year, "2001");
  EXPECT_EQ(count("SELECT count(*) FROM backups"), 2);
}

TEST_F(ProposalsTest, AMissingFileFailsAloneWithItsMessage) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  auto first = audio("a.mp3", {}, lookup);
  // A long folder name makes the platform's message longer than a note may be.
  auto gone = audio(std::string(180, 'x') + "/b.flac", {}, lookup);
  auto last = audio("c.ogg", {}, lookup);
  proposals::build(*conn);
  fs::remove(gone);
  std::string message;
  try {
    tags::read(gone);
  } catch (const std::exception& e) {
    message = e.what();
  }
  ASSERT_GT(message.size(), 200u);

  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 4);
  auto seen = other();  // the marks are committed
  for (const char* f : {"genre", "year"}) {
    auto r = seen.query_one(
        "SELECT p.status, p.note FROM proposals p JOIN files f ON f.id = p.file_id WHERE f.path = ? AND "
        "field = ?",
        {gone, f});
    EXPECT_EQ(text((*r)[0]), "error");
    EXPECT_EQ(text((*r)[1]), message.substr(0, 200));
  }
  EXPECT_EQ(tags::read(first).genre, "Pop");
  EXPECT_EQ(tags::read(last).genre, "Pop");
  EXPECT_EQ(count("SELECT count(*) FROM backups WHERE file_id = ?", {file_id(gone)}), 0);

  // Undo passes over the missing file, which keeps its applied proposals for a later call.
  auto undo_gone = audio("d.mp3", {}, lookup);
  proposals::build(*conn);
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 2);
  fs::remove(undo_gone);
  EXPECT_EQ(proposals::undo(*conn), 4);
  EXPECT_EQ(status(undo_gone, "genre"), "applied");
  EXPECT_EQ(status(first, "genre"), "undone");
  EXPECT_EQ(tags::read(last).genre, std::nullopt);
}

TEST_F(ProposalsTest, AnUnwritableFileFailsItsWritesAndKeepsItsSkipsPending) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  auto locked = audio("locked.mp3", {}, lookup);
  auto fine = audio("fine.mp3", {}, lookup);
  proposals::build(*conn);
  tags::write(locked, {{"year", "2001"}});  // its year proposal is now to be skipped
  const auto size_before = fs::file_size(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // root may write a read-only file; an immutable one it may not.
  bool immutable = false;
  if (::geteuid() == 0) {
    immutable = platform::run_process({"chattr", "+i", locked}).exit_status == 0;
    if (!immutable) GTEST_SKIP() << "running as root without chattr: a read-only file stays writable";
  }

  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 2);
  if (immutable) platform::run_process({"chattr", "-i", locked});
  EXPECT_EQ(status(locked, "genre"), "error");
  EXPECT_FALSE(text((*prop(locked, "genre"))["note"]).empty());
  EXPECT_EQ(status(locked, "year"), "pending");
  EXPECT_TRUE((*prop(locked, "year"))["note"].is_null());
  EXPECT_EQ(count("SELECT count(*) FROM backups WHERE file_id = ?", {file_id(locked)}), 0);
  EXPECT_EQ(tags::read(locked).genre, std::nullopt);
  EXPECT_EQ(fs::file_size(locked), size_before);
  EXPECT_EQ(tags::read(fine).genre, "Pop");
}

// The same path with a failure injected into the crash-safe write: works whoever runs the test.
TEST_F(ProposalsTest, AFailedWriteDropsWhatWasStagedForTheFile) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  auto p = audio("a.mp3", {}, lookup);
  proposals::build(*conn);
  tags::write(p, {{"year", "2001"}});
  tags::test_seam::after_step = [](tags::test_seam::WriteStep step, const fs::path&) {
    if (step == tags::test_seam::WriteStep::synced) throw tonwart::Error("Platte voll");
  };
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 0);
  EXPECT_FALSE(conn->in_transaction());
  auto seen = other();
  EXPECT_EQ(text(seen.scalar("SELECT status || ':' || note FROM proposals WHERE field = 'genre'")),
            "error:Platte voll");
  EXPECT_EQ(
      text(seen.scalar("SELECT status || ':' || coalesce(note, '-') FROM proposals WHERE field = 'year'")),
      "pending:-");
  EXPECT_EQ(seen.scalar("SELECT count(*) FROM backups").as_int(), 0);

  // A failure without a message keeps the note as it was.
  tags::test_seam::after_step = [](tags::test_seam::WriteStep step, const fs::path&) {
    if (step == tags::test_seam::WriteStep::synced) throw tonwart::Error("");
  };
  proposals::build(*conn);
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 0);
  EXPECT_EQ(status(p, "genre"), "error");
  EXPECT_EQ(text((*prop(p, "genre"))["note"]), "3");
}

// Another program saves a file while its proposals are written or undone: its save is kept, as it
// left it. The apply ends that file's turn "error" with the reason; the undo leaves the proposals
// applied, so that it can be tried again, and says so in the log.
namespace other_save {
std::string file;
fs::path version;  // what the other program saves
bool in_place = false, done = false;
void interfere(tags::test_seam::WriteStep step, const fs::path&) {
  if (step != tags::test_seam::WriteStep::attributes_copied || done) return;
  done = true;
  if (in_place) {
    tonwart::testing::write_text(file, tonwart::testing::read_text(version));
  } else {
    const std::string beside = file + ".sicherung";
    fs::copy_file(version, beside);
    fs::rename(beside, file);
  }
}
}  // namespace other_save

TEST_F(ProposalsTest, ASaveByAnotherProgramDuringApplyOrUndoIsKept) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}};
  struct Case {
    bool in_place;
    std::string applied, undone;  // the files another program saves during the apply, the undo
  };
  std::vector<Case> cases = {{false, audio("r1.mp3", {}, lookup), audio("r2.mp3", {}, lookup)},
                             {true, audio("p1.mp3", {}, lookup), audio("p2.mp3", {}, lookup)}};
  proposals::build(*conn);
  other_save::version = tmp.path() / "Fassung.mp3";
  fs::copy_file(sample("mp3"), other_save::version);
  tags::write(other_save::version, {{"genre", "Eigen"}});
  const std::string version = tonwart::testing::read_text(other_save::version);
  LogCapture log("proposals");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_place ? "written in place" : "replaced by a rename");
    other_save::in_place = c.in_place;
    ASSERT_EQ(proposals::apply(*conn, std::vector<std::int64_t>{prop_id(c.undone, "genre")}), 1);

    other_save::file = c.applied;
    other_save::done = false;
    tags::test_seam::after_step = other_save::interfere;
    EXPECT_EQ(proposals::apply(*conn, std::vector<std::int64_t>{prop_id(c.applied, "genre")}), 0);
    EXPECT_TRUE(other_save::done);
    EXPECT_EQ(status(c.applied, "genre"), "error");
    EXPECT_EQ(text((*prop(c.applied, "genre"))["note"]),
              "Die Datei wurde inzwischen von einem anderen Programm geändert: " + c.applied);
    EXPECT_TRUE(tonwart::testing::read_text(c.applied) == version);
    EXPECT_EQ(count("SELECT count(*) FROM backups WHERE file_id = ?", {file_id(c.applied)}), 0);

    other_save::file = c.undone;
    other_save::done = false;
    EXPECT_EQ(proposals::undo(*conn, std::vector<std::int64_t>{prop_id(c.undone, "genre")}), 0);
    tags::test_seam::after_step = nullptr;
    EXPECT_TRUE(other_save::done);
    EXPECT_EQ(status(c.undone, "genre"), "applied");
    EXPECT_TRUE(tonwart::testing::read_text(c.undone) == version);
    EXPECT_NE(
        log.text().find("Undo for " + c.undone +
                        " not possible: Die Datei wurde inzwischen von einem anderen Programm geändert"),
        std::string::npos)
        << log.text();
    EXPECT_EQ(count("SELECT count(*) FROM journal"), 0);
  }
}

// A failure after the file was written must never leave its new tags without their backups.
TEST_F(ProposalsTest, AFailureAfterTheWriteNeverLosesTheBackup) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  auto refreshed = audio("refresh.mp3", {}, lookup);
  auto committed = audio("commit.flac", {{"comment", "Alt"}}, lookup);
  proposals::build(*conn);

  // Re-reading the written file fails: the turn is completed, only the row waits for the next scan.
  proposals::test_seam::on_step = [](proposals::test_seam::TurnStep step, const std::string& path) {
    if (step == proposals::test_seam::TurnStep::refreshing && path.ends_with("refresh.mp3"))
      throw tonwart::Error("weg");
  };
  EXPECT_EQ(proposals::apply(
                *conn, std::vector<std::int64_t>{prop_id(refreshed, "genre"), prop_id(refreshed, "year")}),
            2);
  {
    auto seen = other();
    EXPECT_EQ(seen.scalar("SELECT count(*) FROM backups WHERE file_id = ?", {file_id(refreshed)}).as_int(),
              2);
    EXPECT_EQ(seen.scalar("SELECT count(*) FROM proposals WHERE file_id = ? AND status = 'applied'",
                          {file_id(refreshed)})
                  .as_int(),
              2);
    EXPECT_TRUE(seen.scalar("SELECT genre FROM files WHERE id = ?", {file_id(refreshed)}).is_null());
  }
  EXPECT_EQ(tags::read(refreshed).genre, "Pop");

  // The turn cannot be committed: the file gets its old values back and the call fails.
  proposals::test_seam::on_step = [](proposals::test_seam::TurnStep step, const std::string&) {
    if (step == proposals::test_seam::TurnStep::committing) throw db::DbError("database or disk is full", 13);
  };
  tags::write(committed, {{"genre", "Jazz"}});  // genre skipped, year written
  EXPECT_THROW(proposals::apply(*conn, std::nullopt, "green"), db::DbError);
  EXPECT_FALSE(conn->in_transaction());
  // The file is as the database has it again: no journal entry may stay to take back a later write.
  EXPECT_EQ(count("SELECT count(*) FROM journal"), 0);
  auto t = tags::read(committed);
  EXPECT_EQ(t.genre, "Jazz");
  EXPECT_EQ(t.year, std::nullopt);
  EXPECT_EQ(t.comment, "Alt");
  auto seen = other();
  EXPECT_EQ(seen.scalar("SELECT count(*) FROM backups WHERE file_id = ?", {file_id(committed)}).as_int(), 0);
  EXPECT_EQ(seen.scalar("SELECT count(*) FROM proposals WHERE file_id = ? AND status = 'pending'",
                        {file_id(committed)})
                .as_int(),
            2);

  // Once the failure is gone the same proposals go through.
  proposals::test_seam::on_step = nullptr;
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 1);
  EXPECT_EQ(tags::read(committed).year, "1999");
}

// The process dies after the file was written and before the commit: a forked child runs the turn
// and ends at the commit. The next start (recover) puts the file back to what the database says, and
// the same call then goes through as if nothing had happened.
TEST_F(ProposalsTest, AProcessKilledBetweenWriteAndCommitIsSettledAtTheNextStart) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  auto song = audio("song.ogg", {{"comment", "Alt"}}, lookup);
  proposals::build(*conn);
  const auto before = tags::read(song);

  die_at_commit([](db::Connection& c) { proposals::apply(c, std::nullopt, "green"); });
  EXPECT_EQ(tags::read(song).genre, "Pop");  // written, but the database never learned it
  EXPECT_EQ(count("SELECT count(*) FROM journal"), 1);
  proposals::recover(*conn);
  EXPECT_EQ(tags::read(song), before);
  EXPECT_EQ(count("SELECT count(*) FROM journal"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM backups"), 0);
  EXPECT_EQ(status(song, "genre"), "pending");
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 2);
  const auto applied = tags::read(song);
  EXPECT_EQ(applied.genre, "Pop");

  die_at_commit([](db::Connection& c) { proposals::undo(c); });
  EXPECT_EQ(tags::read(song), before);  // undone in the file, still applied in the database
  proposals::recover(*conn);
  EXPECT_EQ(tags::read(song), applied);
  EXPECT_EQ(status(song, "genre"), "applied");
  EXPECT_EQ(proposals::undo(*conn), 2);
  EXPECT_EQ(tags::read(song), before);

  // An entry whose file already holds the old values only goes away.
  proposals::recover(*conn);
  EXPECT_EQ(tags::read(song), before);
}

// ---- undo gives back every entry the write replaced ------------------------------------------

// Tag entries as TagLib sees them, one text each. Comment frames that read as the comment (described
// "" or "Comment") keep their order, since the first one is the comment; everything else is a set.
struct RawEntries {
  std::vector<std::string> comments;
  std::multiset<std::string> others;
  bool operator==(const RawEntries&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RawEntries& r) {
  os << "comments:";
  for (const auto& c : r.comments) os << " [" << c << "]";
  os << " others:";
  for (const auto& o : r.others) os << " [" << o << "]";
  return os;
}

RawEntries raw_entries(const fs::path& p) {
  RawEntries out;
  if (p.extension() == ".mp3") {
    TagLib::MPEG::File f(p.c_str());
    if (!f.hasID3v2Tag()) return out;
    for (auto* frame : f.ID3v2Tag()->frameList()) {
      const std::string id(frame->frameID().data(), frame->frameID().size());
      if (auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame)) {
        const std::string desc = c->description().to8Bit(true);
        std::string entry = desc + "|" + std::string(c->language().data(), c->language().size()) + "|" +
                            c->text().to8Bit(true);
        (desc.empty() || desc == "Comment" ? out.comments.push_back(entry)
                                           : (void)out.others.insert(id + "|" + entry));
      } else {
        out.others.insert(id + "|" + frame->toString().to8Bit(true));
      }
    }
    return out;
  }
  TagLib::Ogg::XiphComment* xiph = nullptr;
  std::unique_ptr<TagLib::File> file;
  if (p.extension() == ".flac") {
    auto* flac = new TagLib::FLAC::File(p.c_str());
    file.reset(flac);
    xiph = flac->xiphComment();
  } else {
    auto* ogg = new TagLib::Ogg::Vorbis::File(p.c_str());
    file.reset(ogg);
    xiph = ogg->tag();
  }
  if (!xiph) return out;
  for (const auto& [key, values] : xiph->fieldListMap()) {
    int i = 0;
    for (const auto& v : values)
      out.others.insert(key.to8Bit(true) + "#" + std::to_string(i++) + "=" + v.to8Bit(true));
  }
  return out;
}

void add_comment_frames(const fs::path& mp3) {
  TagLib::MPEG::File f(mp3.c_str());
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
  for (auto [description, language, text] :
       {std::tuple{"", "eng", "Erster"}, {"Comment", "deu", "Zweiter"}, {"iTunNORM", "eng", "0000 1111"}}) {
    auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    frame->setDescription(description);
    frame->setLanguage(TagLib::ByteVector(language, 3));
    frame->setText(text);
    tag->addFrame(frame);
  }
  ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3));
}

void only_description(const fs::path& flac) {
  TagLib::FLAC::File f(flac.c_str());
  f.xiphComment(true)->removeFields("COMMENT");
  f.xiphComment()->addField("DESCRIPTION", "Beschreibung");
  ASSERT_TRUE(f.save());
}

void two_comments(const fs::path& ogg) {
  TagLib::Ogg::Vorbis::File f(ogg.c_str());
  f.tag()->addField("COMMENT", "Eins", true);
  f.tag()->addField("COMMENT", "Zwei", false);
  ASSERT_TRUE(f.save());
}

struct Prepared {
  std::string file;
  std::function<void(const fs::path&)> prepare;
  std::string comment_before, comment_applied;
};
const std::vector<Prepared> PREPARED = {
    {"frames.mp3", add_comment_frames, "Erster", "Erster | Sprache: Englisch"},
    {"described.flac", only_description, "Beschreibung", "Beschreibung | Sprache: Englisch"},
    {"two.ogg", two_comments, "Eins", "Eins | Sprache: Englisch"},
};
const Cols LABEL_LOOKUP = {
    {"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}, {"lk_lang", "eng"}};

// Writing the comment replaces every plain comment frame of an MP3, and adds a "comment" beside a
// FLAC's "description": the undo gives back exactly what was there, not just the comment as it read.
TEST_F(ProposalsTest, UndoGivesBackEveryEntryTheWriteReplaced) {
  std::map<std::string, RawEntries> original;
  for (const auto& c : PREPARED) {
    auto p = audio(c.file, {}, LABEL_LOOKUP, c.prepare);
    original[p] = raw_entries(p);
    ASSERT_EQ(tags::read(p).comment, c.comment_before);
  }
  proposals::build(*conn);
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 9);
  for (const auto& c : PREPARED) {
    SCOPED_TRACE(c.file);
    const std::string p = (root / c.file).string();
    EXPECT_EQ(tags::read(p).comment, c.comment_applied);
    EXPECT_NE(raw_entries(p), original[p]);
  }
  EXPECT_EQ(proposals::undo(*conn), 9);
  for (const auto& c : PREPARED) {
    SCOPED_TRACE(c.file);
    const std::string p = (root / c.file).string();
    EXPECT_EQ(raw_entries(p), original[p]);
    EXPECT_EQ(tags::read(p).comment, c.comment_before);
    EXPECT_EQ(text(conn->scalar("SELECT comment FROM files WHERE path = ?", {p})), c.comment_before);
    // The backup still says what the comment read before, for the page.
    EXPECT_EQ(
        text(conn->scalar("SELECT old_value FROM backups WHERE proposal_id = ?", {prop_id(p, "comment")})),
        c.comment_before);
  }
}

// A process killed between the write and the commit: the next start gives back every entry too.
TEST_F(ProposalsTest, AKilledTurnIsSettledWithEveryEntryItReplaced) {
  std::map<std::string, RawEntries> original;
  for (const auto& c : PREPARED) {
    auto p = audio(c.file, {}, LABEL_LOOKUP, c.prepare);
    original[p] = raw_entries(p);
  }
  proposals::build(*conn);
  // Each run dies in the first file's turn; recover settles it, and the next run takes the next file.
  for (std::size_t i = 0; i < PREPARED.size(); ++i) {
    die_at_commit([](db::Connection& c) { proposals::apply(c, std::nullopt, "green"); });
    proposals::recover(*conn);
  }
  for (const auto& [p, entries] : original) EXPECT_EQ(raw_entries(p), entries) << p;
  EXPECT_EQ(count("SELECT count(*) FROM backups"), 0);

  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 9);
  std::map<std::string, RawEntries> applied;
  for (const auto& [p, entries] : original) applied[p] = raw_entries(p);
  for (std::size_t i = 0; i < PREPARED.size(); ++i) {
    die_at_commit([](db::Connection& c) { proposals::undo(c); });
    proposals::recover(*conn);
  }
  for (const auto& [p, entries] : applied) EXPECT_EQ(raw_entries(p), entries) << p;
  EXPECT_EQ(proposals::undo(*conn), 9);
  for (const auto& [p, entries] : original) EXPECT_EQ(raw_entries(p), entries) << p;
}

// A database written before backups kept their entries still undoes by the old values, and an
// interrupted write journaled then is still settled.
TEST_F(ProposalsTest, BackupsAndJournalEntriesWrittenBeforeStillWork) {
  auto p = audio("alt.flac", {{"comment", "Alt"}}, LABEL_LOOKUP);
  proposals::build(*conn);
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 3);
  EXPECT_GT(count("SELECT count(*) FROM backup_entries"), 0);
  conn->execute("DELETE FROM backup_entries");
  conn->commit();
  EXPECT_EQ(proposals::undo(*conn), 3);
  auto t = tags::read(p);
  EXPECT_EQ(t.comment, "Alt");
  EXPECT_EQ(t.genre, std::nullopt);
  EXPECT_EQ(t.year, std::nullopt);

  tags::write(p, {{"genre", "Pop"}});
  db::journal_open(*conn, "tags", p, std::nullopt,
                   R"({"written": [["genre", "Pop"]], "replaced": [["genre", null]]})");
  proposals::recover(*conn);
  EXPECT_EQ(tags::read(p).genre, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM journal"), 0);
}

TEST_F(ProposalsTest, UndoTakesTheNewestBackupOfEachProposal) {
  auto p = audio("a.mp3", {{"comment", "Vorher"}},
                 {{"ac_score", 0.9},
                  {"lk_genre", "Pop"},
                  {"lk_genre_votes", 3},
                  {"lk_year", "1999"},
                  {"lk_lang", "eng"}});
  proposals::build(*conn);
  // An older backup naming the same proposal id, as one left by a deleted proposal whose id came back.
  conn->execute(
      "INSERT INTO backups(proposal_id, file_id, field, old_value, ts) VALUES(?, 4711, 'comment', 'Fremd', "
      "1)",
      {prop_id(p, "comment")});
  conn->commit();
  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 3);
  EXPECT_EQ(tags::read(p).comment, "Vorher | Sprache: Englisch");

  // Only the chosen ids; an empty list undoes nothing.
  EXPECT_EQ(proposals::undo(*conn, std::vector<std::int64_t>{}), 0);
  EXPECT_EQ(
      proposals::undo(*conn, std::vector<std::int64_t>{prop_id(p, "comment"), prop_id(p, "genre") + 1000}),
      1);
  auto t = tags::read(p);
  EXPECT_EQ(t.comment, "Vorher");
  EXPECT_EQ(t.genre, "Pop");
  EXPECT_EQ(status(p, "comment"), "undone");
  EXPECT_EQ(status(p, "genre"), "applied");
  EXPECT_EQ(proposals::undo(*conn), 2);
  EXPECT_EQ(tags::read(p).genre, std::nullopt);
  // After an undo the field is never proposed again.
  EXPECT_EQ(proposals::build(*conn), 3);
  EXPECT_EQ(count("SELECT count(*) FROM proposals WHERE status = 'pending'"), 0);
}

TEST_F(ProposalsTest, MarkReplacesTheNoteOnlyWhenOneIsGiven) {
  auto id = row("/m/a", {});
  conn->execute("INSERT INTO proposals(file_id, field, new, note) VALUES(?, 'genre', 'Pop', '3')", {id});
  Proposal p;
  p.id = conn->last_insert_rowid();
  p.file_id = id;
  p.field = "genre";
  p.status = "pending";
  struct Case {
    std::string status;
    OptText note;
    std::string expected_note;
  } cases[] = {{"error", std::nullopt, "3"},
               {"error", "", "3"},
               {"skipped", "neu", "neu"},
               {"applied", std::nullopt, "neu"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(proposals::_mark(*conn, {p}, c.status, c.note));
    EXPECT_EQ(text(conn->scalar("SELECT status FROM proposals WHERE id = ?", {p.id})), c.status);
    EXPECT_EQ(text(conn->scalar("SELECT note FROM proposals WHERE id = ?", {p.id})), c.expected_note);
    p.status = c.status;
  }
  EXPECT_TRUE(conn->in_transaction());  // _mark leaves the commit to its caller
  // A proposal that is no longer as it was read is left alone: another status, or its id now
  // naming another field.
  for (const auto& [field, status] : {std::pair{"genre", "pending"}, std::pair{"year", "applied"}}) {
    Proposal stale = p;
    stale.field = field;
    stale.status = status;
    EXPECT_FALSE(proposals::_mark(*conn, {stale}, "undone"));
    EXPECT_EQ(text(conn->scalar("SELECT status FROM proposals WHERE id = ?", {p.id})), "applied");
  }
}

// ---- overlapping requests ----------------------------------------------------------------------

namespace {
struct Pause {
  std::mutex m;
  std::condition_variable cv;
  bool paused = false, released = false, waited = false;
} pause_state;
}  // namespace

// Two requests on their own connections apply the same file at once: the second one's turn waits
// until the first one's is committed, then finds nothing left to do.
TEST_F(ProposalsTest, OverlappingTurnsOnOneFileDoNotInterleave) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  auto p = audio("a.mp3", {}, lookup);
  proposals::build(*conn);
  std::vector<std::int64_t> ids{prop_id(p, "genre"), prop_id(p, "year")};
  pause_state.paused = pause_state.released = pause_state.waited = false;

  // The first write stops halfway until the test lets it go on.
  tags::test_seam::after_step = [](tags::test_seam::WriteStep step, const fs::path&) {
    if (step != tags::test_seam::WriteStep::saved) return;
    std::unique_lock lock(pause_state.m);
    if (pause_state.paused) return;
    pause_state.paused = true;
    pause_state.cv.notify_all();
    pause_state.cv.wait(lock, [] { return pause_state.released; });
  };
  file_turns::test_seam::on_wait = [](const std::string&) {
    std::lock_guard lock(pause_state.m);
    pause_state.waited = true;
    pause_state.cv.notify_all();
  };

  long long first = -1, second = -1;
  std::thread a([&] {
    auto c = db::connect(db_path);
    first = proposals::apply(c, ids);
  });
  {
    std::unique_lock lock(pause_state.m);
    ASSERT_TRUE(pause_state.cv.wait_for(lock, std::chrono::seconds(30), [] { return pause_state.paused; }));
  }
  std::thread b([&] {
    auto c = db::connect(db_path);
    second = proposals::apply(c, ids);
  });
  bool waited;
  {
    std::unique_lock lock(pause_state.m);
    waited = pause_state.cv.wait_for(lock, std::chrono::seconds(30), [] { return pause_state.waited; });
    pause_state.released = true;
    pause_state.cv.notify_all();
  }
  a.join();
  b.join();
  EXPECT_TRUE(waited) << "the second turn did not wait for the first";
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(status(p, "genre"), "applied");  // not "skipped" by the second request
  EXPECT_EQ(status(p, "year"), "applied");
  EXPECT_EQ(count("SELECT count(*) FROM backups"), 2);
  EXPECT_EQ(tags::read(p).genre, "Pop");
}

// An undo in another window rebuilds the proposals while an apply is under way, and the pending
// ones get new ids: the apply then acts on no proposal it was not given, and marks none that it
// did not write.
TEST_F(ProposalsTest, ARebuildDuringAnApplyNeitherMarksNorWritesAnotherProposal) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  auto a = audio("a.mp3", {}, lookup);
  auto b = audio("b.mp3", {}, lookup);
  proposals::build(*conn);
  // a's year and b's genre; the rebuild below deletes them and hands out new ids, so these name
  // nothing any more (ids are never handed out twice).
  const std::vector<std::int64_t> ids{prop_id(a, "year"), prop_id(b, "genre")};
  static std::string db_file, first, rebuilt;
  db_file = db_path.string();
  first = a;
  rebuilt.clear();
  proposals::test_seam::on_step = [](proposals::test_seam::TurnStep step, const std::string& path) {
    if (step != proposals::test_seam::TurnStep::staging || path != first || !rebuilt.empty()) return;
    rebuilt = path;
    // a's genre is set meanwhile (by another program), so the rebuild no longer proposes it.
    auto c = db::connect(db_file);
    c.execute("UPDATE files SET genre = 'Rock' WHERE path = ?", {path});
    proposals::build(c);
    c.commit();
  };
  EXPECT_EQ(proposals::apply(*conn, ids), 0);
  EXPECT_GT(prop_id(b, "genre"), ids[1]);
  EXPECT_GT(prop_id(b, "year"), ids[1]);
  EXPECT_EQ(count("SELECT count(*) FROM proposals WHERE id IN (" + std::to_string(ids[0]) + ", " +
                  std::to_string(ids[1]) + ")"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM proposals WHERE status != 'pending'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM backups"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM journal"), 0);
  EXPECT_EQ(tags::read(a).year, std::nullopt);
  EXPECT_EQ(tags::read(b).genre, std::nullopt);
  EXPECT_EQ(tags::read(b).year, std::nullopt);
}

// A tag write only ever goes into the file that was indexed at the path: whatever now lies there
// instead fails that file's turn alone, and a pipe never holds the call.
TEST_F(ProposalsTest, ApplyWritesOnlyIntoTheIndexedFile) {
  db::set_setting(*conn, "root", root.string());
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}};
  const fs::path private_dir = tmp.path() / "private";
  fs::create_directories(private_dir);
  auto piped = audio("P/a.mp3", {}, lookup);
  auto swapped = audio("S/b.mp3", {}, lookup);
  auto fine = audio("c.mp3", {}, lookup);
  proposals::build(*conn);
  fs::remove(piped);
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  // The folder becomes a link to a private folder holding a song of the same name.
  fs::copy_file(sample("mp3"), private_dir / "b.mp3");
  fs::remove_all(root / "S");
  fs::create_directory_symlink(private_dir, root / "S");

  EXPECT_EQ(proposals::apply(*conn, std::nullopt, "green"), 1);
  EXPECT_EQ(status(piped, "genre"), "error");
  EXPECT_NE(text((*prop(piped, "genre"))["note"]).find(piped), std::string::npos);
  EXPECT_EQ(status(swapped, "genre"), "error");
  EXPECT_EQ(tags::read(private_dir / "b.mp3").genre, std::nullopt);  // the private song is untouched
  EXPECT_EQ(tags::read(fine).genre, "Pop");
}

// A link in the library that the scan indexed as one has its tags written into the file it points
// to, wherever that lies, and stays a link; the undo puts the old values back there.
TEST_F(ProposalsTest, AnIndexedLinkIsWrittenThroughToItsTarget) {
  db::set_setting(*conn, "root", root.string());
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}};
  const fs::path target = tmp.path() / "anderswo" / "Lied.mp3";
  fs::create_directories(target.parent_path());
  const auto link = audio("Favoriten/Lied.mp3", {}, lookup, [&](const fs::path& p) {
    fs::rename(p, target);
    fs::create_symlink(target, p);
  });
  ASSERT_EQ(count("SELECT is_link FROM files WHERE path = ?", {link}), 1);
  proposals::build(*conn);

  EXPECT_EQ(proposals::apply(*conn, std::vector<std::int64_t>{prop_id(link, "genre")}), 1);
  EXPECT_EQ(status(link, "genre"), "applied");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(tags::read(target).genre, "Pop");
  EXPECT_EQ(proposals::undo(*conn), 1);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(tags::read(target).genre, std::nullopt);
  for (const auto& folder : {target.parent_path(), fs::path(link).parent_path()})
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().filename(), "Lied.mp3");
}

// Another program swaps a folder of the library for a link to a folder outside it, holding songs of
// the same names, and back, over and over, while proposals are applied and undone: whatever each
// file's turn ends with, no file outside the library is ever written, nor anything left there.
TEST_F(ProposalsTest, AFolderSwappedForALinkMeanwhileNeverSendsAWriteOutOfTheLibrary) {
  db::set_setting(*conn, "root", root.string());
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  const fs::path outside = tmp.path() / "privat", parked = tmp.path() / "geparkt", folder = root / "S";
  fs::create_directories(outside);
  for (int i = 0; i < 48; ++i) {
    audio("S/" + std::to_string(i) + ".mp3", {}, lookup);
    fs::copy_file(sample("mp3"), outside / (std::to_string(i) + ".mp3"));
  }
  proposals::build(*conn);
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(outside))
    before[e.path().filename().string()] = tonwart::testing::read_text(e.path());

  tonwart::testing::FolderSwapper swapper(folder, parked, outside, std::chrono::microseconds(300));
  proposals::apply(*conn, std::nullopt, "green");
  proposals::undo(*conn);
  ASSERT_GT(swapper.stop(), 0);
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder)));

  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(outside))
    after[e.path().filename().string()] = tonwart::testing::read_text(e.path());
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name << " was written";
}

// ---- applied changes follow their file --------------------------------------------------------

// Applied tags stay undoable wherever the file goes: into the duplicates folder and back (undone
// before, while it lies there, or after), and to a new name found by the next scan. The row keeps
// its id and what the later phases learned.
TEST_F(ProposalsTest, AppliedChangesFollowTheFileThroughMovesAndRenames) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}, {"lk_year", "1999"}};
  db::set_setting(*conn, "root", root.string());
  enum class Way { undo_after_move_back, undo_in_duplicates_folder, rename_and_rescan };
  for (const Way way : {Way::undo_after_move_back, Way::undo_in_duplicates_folder, Way::rename_and_rescan}) {
    SCOPED_TRACE(static_cast<int>(way));
    const std::string name = "song" + std::to_string(static_cast<int>(way)) + ".mp3";
    const std::string path = audio(name, {}, lookup);
    conn->execute("UPDATE files SET fp_done = 1, fp_raw = x'01020304' WHERE path = ?", {path});
    conn->commit();
    const std::int64_t id = file_id(path);
    proposals::build(*conn, "de");
    const auto genre_id = prop_id(path, "genre");
    ASSERT_EQ(proposals::apply(*conn, std::vector<std::int64_t>{genre_id, prop_id(path, "year")}), 2);
    ASSERT_EQ(tags::read(path).genre, "Pop");

    std::string now = path;
    if (way == Way::rename_and_rescan) {
      now = (root / "Neu" / name).string();
      fs::create_directories(root / "Neu");
      fs::rename(path, now);
      scanner::scan(*conn, root.string());
    } else {
      const auto moves = duplicates::move_files(*conn, root.string(), std::vector<std::int64_t>{id});
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(proposals::applied_count(*conn), 2);  // still counted while the file lies there
      if (way == Way::undo_in_duplicates_folder) {
        const std::string moved = (root / "Duplikate" / name).string();
        EXPECT_EQ(proposals::undo(*conn, std::vector<std::int64_t>{genre_id}), 1);
        EXPECT_EQ(tags::read(moved).genre, std::nullopt);
        EXPECT_EQ(tags::read(moved).year, "1999");
        EXPECT_EQ(proposals::applied_count(*conn), 1);
      }
      ASSERT_EQ(duplicates::undo_moves(*conn), 1);
      proposals::build(*conn, "de");  // what the undo's endpoint does next
    }
    SCOPED_TRACE(now);
    EXPECT_EQ(file_id(now), id);
    EXPECT_EQ(count("SELECT fp_done FROM files WHERE id = ?", {id}), 1);
    EXPECT_EQ(status(now, "genre"), way == Way::undo_in_duplicates_folder ? "undone" : "applied");
    EXPECT_EQ(status(now, "year"), "applied");
    EXPECT_EQ(proposals::undo(*conn), way == Way::undo_in_duplicates_folder ? 1 : 2);
    const tags::TagSet t = tags::read(now);
    EXPECT_EQ(t.genre, std::nullopt);
    EXPECT_EQ(t.year, std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE id = ? AND genre IS NULL AND year IS NULL", {id}), 1);
    // The next scan finds the row as the file is.
    EXPECT_EQ(scanner::scan(*conn, root.string()).updated, 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM moved_proposals"), 0);
}

// A rebuild never gives a new proposal the id of one that waits in the duplicates folder: its
// backups name it.
TEST_F(ProposalsTest, ARebuildNeverHandsOutAnIdAgain) {
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}};
  const std::string a = audio("a.mp3", {}, lookup);
  proposals::build(*conn, "de");
  const auto first = prop_id(a, "genre");
  // The pending proposal is deleted and made again: under a new id, so that a page or a request
  // still naming the old one cannot reach the new one.
  proposals::build(*conn, "de");
  const auto second = prop_id(a, "genre");
  EXPECT_GT(second, first);
  // Nor after a restart: the mark is stored.
  conn.reset();
  conn.emplace(db::connect(db_path));
  proposals::build(*conn, "de");
  EXPECT_GT(prop_id(a, "genre"), second);
}

TEST_F(ProposalsTest, NewProposalsNeverTakeTheIdOfAMovedFilesProposal) {
  db::set_setting(*conn, "root", root.string());
  const Cols lookup = {{"ac_score", 0.9}, {"lk_genre", "Pop"}, {"lk_genre_votes", 3}};
  const std::string a = audio("a.mp3", {}, lookup);
  proposals::build(*conn, "de");
  const auto genre_id = prop_id(a, "genre");
  ASSERT_EQ(proposals::apply(*conn, std::vector<std::int64_t>{genre_id}), 1);
  duplicates::move_files(*conn, root.string(), std::vector<std::int64_t>{file_id(a)});
  const std::string b = audio("b.mp3", {}, lookup);
  proposals::build(*conn, "de");
  EXPECT_GT(prop_id(b, "genre"), genre_id);
  ASSERT_EQ(duplicates::undo_moves(*conn), 1);
  EXPECT_EQ(prop_id(a, "genre"), genre_id);
  EXPECT_EQ(proposals::undo(*conn, std::vector<std::int64_t>{genre_id}), 1);
  EXPECT_EQ(tags::read(a).genre, std::nullopt);
}
