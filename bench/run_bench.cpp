// Whole-run benchmark: one pipeline run over a small library of spoken files and tones, with the
// services stood in for in-process at their real pacing (AcoustID 0.34 s, MusicBrainz 1.1 s between
// calls; every file matches a recording of its own, none names a language, so every file goes to
// the language work) and the small test models (the weightless "tiny", the real Silero detector).
//  - each phase in turn, timed, as the phases ran one after the other;
//  - the job runner's run, where the language work goes on beside the lookup;
//  - the run's wall time against the sum of the phases and against the ideal, scan + fingerprint +
//    duplicates + the longer of lookup and language + proposals (target: at most 1.1 x the ideal);
//  - whether both runs left the same rows.
// Needs ../shared/models (the small model files); ends with a message when they are missing.
#include <atomic>
#include <cstdio>
#include <string>

#include "duplicates/fingerprint.h"
#include "duplicates/grouping.h"
#include "jobs/jobs.h"
#include "language/language.h"
#include "library/db.h"
#include "library/scanner.h"
#include "library/settings.h"
#include "lookup/lookup.h"
#include "platform/platform.h"
#include "proposals/proposals.h"
#include "support/process.h"
#include "tools.h"

namespace fs = std::filesystem;
using namespace tonwart;
using bench::run_tool;
using bench::seconds;
using bench::SHARED_MODELS;
using bench::SILERO;
using bench::TINY;

namespace {

// Every fingerprint matches a recording of its own (numbered by the request), with a date and
// genres but no language.
struct Services : lookup::Transport {
  std::atomic<int> next{0};
  lookup::HttpResponse send(const lookup::HttpRequest& request) override {
    if (request.url.find("/v2/lookup") != std::string::npos) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++next);
      return {200, std::string(R"({"status":"ok","results":[{"id":"ac","score":0.95,"recordings":[{"id":")") +
                       id + R"("}]}]})"};
    }
    const auto at = request.url.find("/recording/");
    if (at != std::string::npos) {
      const std::string id = request.url.substr(at + 11, 36);
      return {
          200,
          R"({"id":")" + id +
              R"(","title":"Song","first-release-date":"1999-05-01","genres":[{"name":"rock","count":7}],)"
              R"("artist-credit":[],"relations":[],"releases":[]})"};
    }
    return {200, R"({"recordings":[],"genres":[]})"};
  }
};

// Spoken files in several voices, each about 40 s, and two tones.
void make_library(const fs::path& root, const fs::path& work) {
  const std::pair<const char*, const char*> voices[] = {
      {"en", "The quick brown fox jumps over the lazy dog, and then it runs into the quiet forest."},
      {"de", "Der schnelle braune Fuchs springt über den faulen Hund und läuft dann in den Wald."},
      {"it", "La volpe veloce salta sopra il cane pigro e poi corre nel bosco tranquillo."},
      {"fr", "Le renard brun rapide saute par-dessus le chien paresseux et court dans la forêt."},
      {"es", "El rápido zorro marrón salta sobre el perro perezoso y corre hacia el bosque."},
      {"nl", "De snelle bruine vos springt over de luie hond en rent dan het stille bos in."}};
  for (const auto& [voice, text] : voices) {
    const std::string spoken = (work / (std::string(voice) + ".wav")).string();
    run_tool({"espeak-ng", "-v", voice, "-w", spoken, text});
    run_tool({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", spoken, "-t", "40", "-ar", "44100",
              (root / (std::string("spoken-") + voice + ".mp3")).string()});
  }
  for (int f : {330, 550})
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=" + std::to_string(f) + ":d=40",
              (root / ("tone-" + std::to_string(f) + ".flac")).string()});
}

db::Connection fresh(const fs::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
  auto conn = db::connect(db_path);
  db::set_setting(conn, "acoustid_key", "key");
  conn.commit();
  return conn;
}

std::string rows(db::Connection& conn) {
  std::string out;
  for (const char* sql :
       {"SELECT path, lang_code, lang_prob, lang_done, lookup_done, mbid FROM files ORDER BY id",
        "SELECT file_id, field, new, confidence FROM proposals ORDER BY file_id, field"})
    for (const auto& row : conn.query(sql))
      for (std::size_t i = 0; i < row.size(); ++i) {
        const db::Value& v = row[i];
        out += v.is_null()   ? "NULL"
               : v.is_text() ? v.as_text()
               : v.is_int()  ? std::to_string(v.as_int())
                             : std::to_string(v.as_real());
        out += '|';
      }
  return out;
}

}  // namespace

int main() {
  if (!fs::exists(TINY) || !fs::exists(SILERO)) {
    std::printf("run_bench: %s lacks the small model files (see its README); nothing measured\n",
                SHARED_MODELS.c_str());
    return 0;
  }
  testing::TempDir tmp;
  testing::EnvVar data("XDG_DATA_HOME", (tmp.path() / "data").string());
  fs::create_directories(language::model_dir());
  fs::copy_file(SILERO, language::model_dir() / language::VAD_FILE);
  const fs::path root = tmp.path() / "music", work = tmp.path() / "work", db_path = tmp.path() / "lib.db";
  fs::create_directories(root);
  fs::create_directories(work);
  make_library(root, work);
  const language::ModelLoader tiny = [] { return language::load_model_file(TINY, language::thread_count()); };
  auto client = [](db::Connection& conn) {
    return std::make_unique<lookup::Client>("key", conn, std::make_shared<Services>());
  };

  // The phases one after the other.
  double t[6];
  std::string in_turn;
  {
    auto conn = fresh(db_path);
    t[0] = seconds([&] { scanner::scan(conn, root.string()); });
    t[1] = seconds([&] { fingerprint::run(conn); });
    t[2] = seconds([&] { duplicates::find_groups(conn); });
    t[3] = seconds([&] { lookup::run(conn, *client(conn)); });
    t[4] = seconds([&] { language::run(conn, tiny); });
    t[5] = seconds([&] { proposals::build(conn, settings::comment_lang(conn)); });
    conn.commit();
    in_turn = rows(conn);
  }
  const double sum = t[0] + t[1] + t[2] + t[3] + t[4] + t[5];
  const double ideal = t[0] + t[1] + t[2] + std::max(t[3], t[4]) + t[5];

  // The runner's run.
  fresh(db_path);
  jobs::Runner runner(db_path, tiny,
                      [&](const std::optional<std::string>&, db::Connection& conn) { return client(conn); });
  const double wall = seconds([&] {
    runner.start(root.string());
    runner.wait();
  });
  auto conn = db::connect(db_path);
  std::printf("run_bench: 6 spoken files and 2 tones of 40 s, services at their real pacing, test models\n");
  std::printf(
      "  phases in turn: scan %.2fs, fingerprint %.2fs, duplicates %.2fs, lookup %.2fs, language %.2fs, "
      "proposals %.2fs\n",
      t[0], t[1], t[2], t[3], t[4], t[5]);
  std::printf("  sum %.2fs; ideal (the longer of lookup and language) %.2fs\n", sum, ideal);
  std::printf(
      "  the run, language beside the lookup: %.2fs (%s) = %.2f x the ideal (target <= 1.1), %.2f x the "
      "sum\n",
      wall, runner.status().phase.value_or("?").c_str(), wall / ideal, wall / sum);
  std::printf("  same rows and proposals as the phases in turn: %s\n", rows(conn) == in_turn ? "yes" : "NO");
  return 0;
}
