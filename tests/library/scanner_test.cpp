/*
 * Tests how the audio scanner hashes files, walks a music folder and keeps the `files` table in
 * step with it. Hashes are checked against an independent SHA-1, and walks against small trees
 * with hidden entries, links and folders that cannot be listed. The scan tests share a fixture
 * with a temporary music folder and a database beside it: they put files in place, scan, then
 * compare the returned counts and the stored rows. Many depend on the scan before, because `seen`
 * holds a generation number that rises with each scan and marks which rows are still current. The
 * audio samples come from ffmpeg, which must therefore be on the machine.
 */
#include "library/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "common/log.h"
#include "library/tags.h"
#include "platform/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using scanner::ScanResult;

namespace {

// Real audio made once per run: a tagged mp3 and a tagged flac.
fs::path samples_dir() {
  // Static, so the tests of one process share the folder and ffmpeg runs once per extension rather
  // than once per test.
  static tonwart::testing::TempDir dir;
  return dir.path();
}

// Makes the sample on first use and returns the same file afterwards. The extension alone picks
// the format, since ffmpeg derives it from the output name. The tags written here, "Eins" and
// "Anna", are what later tests expect to read back from the database, so both places have to
// change together.
fs::path sample(const std::string& ext) {
  fs::path out = samples_dir() / ("sample." + ext);
  if (!fs::exists(out)) {
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1",
                                    "-metadata", "title=Eins", "-metadata", "artist=Anna", out.string()});
    if (r.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
  }
  return out;
}

// Creates the parent folders and replaces whatever the file held, so it also serves to spoil a
// file that was good before.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Works out the digest without the scanner's own code, so a mistake there cannot hide in the
// expected value. The buffer holds two hex digits and the terminating zero.
std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// The same seed gives the same bytes on each run, so a failing case can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Leaves the access time alone through `UTIME_OMIT` and sets the modification time to the
// nanosecond. A failed `ASSERT_EQ` only returns from this helper; the calling test carries on,
// marked as failed.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Fixture with a fresh music folder and database for each test. The database lies in `db`, next to
// `music` and not inside it, so the walk never meets the database files. Some tests assign `root`
// anew, and `put` and the short form of `scan` then follow it.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (tmp.path() / "music").string();
    fs::create_directories(root);
    conn.emplace(db::connect(tmp.path() / "db" / "t.db"));
  }

  // Copies a sample (or writes bytes) to root/rel.
  std::string put(const std::string& rel, const std::string& ext = "mp3") {
    // `rel` may contain subfolders or even "..", which one test uses to place a file outside the
    // root. Overwriting is allowed so that a spoiled file can be repaired with a second call.
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(sample(ext), p, fs::copy_options::overwrite_existing);
    return p.string();
  }

  // Runs with one thread unless told otherwise, which keeps the order of work fixed for tests that
  // are not about threads.
  ScanResult scan(const std::string& r, unsigned threads = 1, const tonwart::Progress& progress = {},
                  const tonwart::StopFlag* stop = nullptr) {
    return scanner::scan(*conn, r, progress, stop, threads);
  }
  ScanResult scan() { return scan(root); }

  // Throws when the path has no row, so a test stops with the path in the message instead of
  // reading an empty optional.
  db::Row row(const std::string& path) {
    auto r = conn->query_one("SELECT * FROM files WHERE path = ?", {path});
    if (!r) throw std::runtime_error("no row for " + path);
    return *r;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& r : conn->query("SELECT path FROM files ORDER BY path")) out.push_back(r[0].as_text());
    return out;
  }

  tonwart::testing::TempDir tmp;
  std::string root;
  std::optional<db::Connection> conn;
};

// The order of the arguments is new, updated, unchanged, removed, errors. `counts(1, 0, 1, 1, 0)`,
// for example, is one new file, one unchanged and one row removed.
ScanResult counts(long long n, long long u, long long same, long long removed, long long errors) {
  return ScanResult{.new_ = n, .updated = u, .unchanged = same, .removed = removed, .errors = errors};
}

void PrintTo(const ScanResult& r, std::ostream* os) {
  *os << "{new " << r.new_ << ", updated " << r.updated << ", unchanged " << r.unchanged << ", removed "
      << r.removed << ", errors " << r.errors << "}";
}

}  // namespace

namespace tonwart::scanner {
// GoogleTest finds `PrintTo` by argument-dependent lookup in the namespace of the printed type.
// `ScanResult` belongs to `tonwart::scanner`, so this forwarder has to live there for failures to
// show the named counts rather than raw bytes.
void PrintTo(const ScanResult& r, std::ostream* os) {
  ::PrintTo(r, os);
}
}  // namespace tonwart::scanner

// ---- content hash ----------------------------------------------------------------------------

TEST(FileHash, SizeTextFirstMiBAndLastMiBOnlyAboveTwoMiB) {
  tonwart::testing::TempDir tmp;
  const std::size_t M = scanner::CHUNK;
  // The sizes sit on both sides of each border: empty, shorter than one chunk, exactly one, just
  // over one, exactly two, and one byte more than two, where the tail starts to count.
  struct Case {
    std::size_t size;
    bool last_counts;
  } cases[] = {{0, false},     {10, false},       {M, false},       {M + 7, false},
               {2 * M, false}, {2 * M + 1, true}, {3 * M + 5, true}};
  for (auto [size, last_counts] : cases) {
    SCOPED_TRACE(size);
    std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    fs::path p = tmp.path() / "f.bin";
    write_bytes(p, bytes);
    // The hashed text starts with the size in decimal. For 2 * M + 1 bytes it continues with bytes
    // 0 to M - 1 and then those from M + 1 to the end, so the single byte at M is left out. An
    // empty file gives just "0".
    std::string expected = std::to_string(size) + bytes.substr(0, M);
    if (last_counts) expected += bytes.substr(size - M);
    EXPECT_EQ(scanner::file_hash(p.string(), size), sha1_hex(expected));
  }
  // The size text is the one passed in, not the file's.
  write_bytes(tmp.path() / "g.bin", "abc");
  // The file holds three bytes, but the caller says 12, so the digest must be that of "12abc".
  EXPECT_EQ(scanner::file_hash((tmp.path() / "g.bin").string(), 12), sha1_hex("12abc"));
}

TEST(FileHash, OnlyTheCountedBytesMatter) {
  tonwart::testing::TempDir tmp;
  const std::size_t M = scanner::CHUNK;
  // Returns true when the hash stays the same although one byte changed, that is, when the byte at
  // `changed_at` does not count. The XOR value is not zero, so the byte is certain to differ.
  auto hash_with_change = [&](std::size_t size, std::size_t changed_at) {
    std::string bytes = random_bytes(size, 1);
    fs::path a = tmp.path() / "a", b = tmp.path() / "b";
    write_bytes(a, bytes);
    bytes[changed_at] ^= 0x5A;
    write_bytes(b, bytes);
    return scanner::file_hash(a.string(), size) == scanner::file_hash(b.string(), size);
  };
  EXPECT_TRUE(hash_with_change(2 * M, M));  // ≤ 2 MiB: only the first MiB counts
  EXPECT_TRUE(hash_with_change(2 * M, 2 * M - 1));
  EXPECT_FALSE(hash_with_change(2 * M, M - 1));
  // The last chunk of a file of 2 * M + 1 bytes covers M + 1 to 2 * M, so the changed byte is the
  // very last one counted.
  EXPECT_FALSE(hash_with_change(2 * M + 1, 2 * M));  // one byte more: the last MiB counts
  // Here the counted ranges are 0 to M - 1 and 2 * M + 10 to the end; M + 5 falls between them.
  EXPECT_TRUE(hash_with_change(3 * M + 10, M + 5));  // the middle never counts
  EXPECT_THROW(scanner::file_hash((tmp.path() / "missing.mp3").string(), 1), tonwart::Error);
}

// ---- walk ------------------------------------------------------------------------------------

TEST_F(ScannerTest, WalkSkipsHiddenAndDuplicatesFoldersAndListsFileLinks) {
  // Covers the rules by name: entries starting with a dot are skipped along with all below them,
  // the extension matches in either case, and `Duplikate` is skipped only directly below the root
  // and only in that spelling. That is why `duplikate/e.mp3` and `sub/Duplikate/f.mp3` are
  // expected in the result.
  for (const char* rel : {"a.mp3", ".hidden.mp3", "notes.txt", "cover.JPG", ".cache/x.mp3", "Duplikate/d.mp3",
                          "duplikate/e.mp3", "sub/Duplikate/f.mp3", "sub/b.MP3", "sub/.git/deep/g.mp3",
                          "sub/inner/c.flac", "sub/inner/.x/h.mp3", "sub/zz/i.ogg"})
    write_bytes(fs::path(root) / rel, "x");
  fs::create_symlink(fs::path(root) / "nowhere.mp3", fs::path(root) / "song.mp3");  // dangling: listed
  fs::create_symlink(fs::path(root) / "a.mp3", fs::path(root) / "alias.mp3");       // to a file: listed
  fs::create_symlink(fs::path(root) / "sub", fs::path(root) / "linked");      // to a folder: not entered
  fs::create_symlink(fs::path(root) / "sub", fs::path(root) / "folder.mp3");  // nor listed

  auto walked = scanner::iter_audio(root);
  std::vector<std::string> rel;
  for (auto& p : walked) {
    ASSERT_TRUE(p.starts_with(root + "/")) << p;
    rel.push_back(p.substr(root.size() + 1));
  }
  // Only the set of files is compared here, since the order of entries within a folder is not part
  // of what is tested. The checks further down cover the order that matters.
  auto sorted = rel;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a.mp3", "alias.mp3", "duplikate/e.mp3", "song.mp3",
                                              "sub/Duplikate/f.mp3", "sub/b.MP3", "sub/inner/c.flac",
                                              "sub/zz/i.ogg"}));

  // Top-down and depth first: a folder's own files come first, and every folder's subtree is one run.
  auto folder_of = [](const std::string& r) { return fs::path(r).parent_path().string(); };
  // True when `folder` lies strictly below `ancestor`, where the empty string stands for the root.
  // The added "/" keeps a folder such as "sub2" from counting as below "sub".
  auto below = [](const std::string& folder, const std::string& ancestor) {
    return folder != ancestor && (ancestor.empty() || folder.starts_with(ancestor + "/"));
  };
  // Looks at each pair in walk order: an earlier file must not lie in a subfolder of a later
  // file's folder. `sub/inner/c.flac` ahead of `sub/b.MP3` would fail, because "sub/inner" is
  // below "sub".
  for (std::size_t i = 0; i < rel.size(); ++i)
    for (std::size_t j = i + 1; j < rel.size(); ++j)
      EXPECT_FALSE(below(folder_of(rel[i]), folder_of(rel[j]))) << rel[j] << " comes after " << rel[i];
  for (const std::string top : {"duplikate", "sub"}) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < rel.size(); ++i)
      if (rel[i].starts_with(top + "/")) at.push_back(i);
    // The positions are collected in rising order, so they form one run exactly when last minus
    // first plus one equals their number. Four files at positions 3 to 6 give 6 - 3 + 1 = 4; a
    // foreign file in between would make the left side larger.
    EXPECT_EQ(at.back() - at.front() + 1, at.size()) << top << " is not walked in one run";
  }

  // The root's text is kept as given (not made absolute or normalised); a trailing "/" changes nothing.
  EXPECT_EQ(scanner::iter_audio(root + "/"), walked);
  EXPECT_EQ(scanner::iter_audio(root + "//"), walked);
  std::string dotted = tmp.path().string() + "/./music";
  for (auto& p : scanner::iter_audio(dotted)) EXPECT_TRUE(p.starts_with(dotted + "/")) << p;
}

// ---- scan ------------------------------------------------------------------------------------

TEST_F(ScannerTest, FirstScanAnalysesAndRecordsFailuresRescanFindsAllUnchanged) {
  std::string a = put("a.mp3"), b = put("x/b.flac", "flac");
  write_bytes(fs::path(root) / "x/broken.mp3", "not audio at all");
  std::string broken = root + "/x/broken.mp3";
  std::string dangling = root + "/song.mp3";
  fs::create_symlink(fs::path(root) / "missing-target.mp3", dangling);
  std::string pipe = root + "/pipe.mp3";  // opening it would wait for a writer forever
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // A quarter of a second has an exact binary form, so the stored real number can be compared
  // below without a tolerance.
  set_mtime(a, 1'700'000'000, 250'000'000);

  // The two samples are new; the broken file, the dangling link and the pipe are the three errors.
  // A failed file is counted as an error only, not as new as well, though it does get a row.
  EXPECT_EQ(scan(), counts(2, 0, 0, 0, 3));
  auto ra = row(a);
  EXPECT_EQ(ra["size"].as_int(), static_cast<std::int64_t>(fs::file_size(a)));
  EXPECT_EQ(ra["mtime"].as_real(), 1'700'000'000.25);
  EXPECT_EQ(ra["fmt"].as_text(), "mp3");
  EXPECT_EQ(ra["lossless"].as_int(), 0);
  EXPECT_GT(ra["duration"].as_real(), 0.9);
  EXPECT_GT(ra["bitrate"].as_int(), 0);
  EXPECT_EQ(ra["title"].as_text(), "Eins");
  EXPECT_EQ(ra["artist"].as_text(), "Anna");
  EXPECT_TRUE(ra["album"].is_null());
  EXPECT_EQ(ra["hash"].as_text(), scanner::file_hash(a, fs::file_size(a)));
  EXPECT_TRUE(ra["error"].is_null());
  EXPECT_EQ(ra["seen"].as_int(), 1);
  auto rb = row(b);
  EXPECT_EQ(rb["fmt"].as_text(), "flac");
  EXPECT_EQ(rb["lossless"].as_int(), 1);
  EXPECT_EQ(row(broken)["error"].as_text(), "Kein unterstütztes Audioformat: " + broken);
  // The link's target does not exist, so there is nothing to measure or hash and both columns stay
  // null.
  auto rd = row(dangling);
  EXPECT_NE(rd["error"].as_text().find(dangling), std::string::npos);
  EXPECT_TRUE(rd["size"].is_null());
  EXPECT_TRUE(rd["hash"].is_null());
  EXPECT_EQ(row(pipe)["error"].as_text(), "Keine reguläre Datei: " + pipe);
  // Each failure's cause is kept beside its message, as its thrower set it.
  EXPECT_EQ(row(broken)["error_cause"].as_text(), "unsupported");
  EXPECT_EQ(rd["error_cause"].as_text(), "missing");
  EXPECT_EQ(row(pipe)["error_cause"].as_text(), "not_regular");
  EXPECT_TRUE(ra["error_cause"].is_null());
  // The scan commits its own work, down to the last file.
  EXPECT_FALSE(conn->in_transaction());
  // The scan's relaxed disk waits end with it: later work on the connection waits for the disk again.
  EXPECT_EQ(conn->scalar("PRAGMA synchronous").as_int(), 2);

  // Error rows have no size, so they are tried again (and fail again).
  EXPECT_EQ(scan(), counts(0, 0, 2, 0, 3));
  // Failed files are stamped with the new generation too. Without that, their rows would look like
  // those of deleted files and be removed.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files WHERE seen = 2").as_int(), 5);
  EXPECT_EQ(row(a)["id"], ra["id"]);
}

TEST_F(ScannerTest, ChangedFileIsAnalysedAgainAndLosesDerivedResults) {
  std::string a = put("a.mp3"), b = put("b.mp3");
  scan();
  // Gives the derived columns values that differ from their reset state, so that a column left out
  // of the reset shows up in the loop over `RESET`. Both rows get them, and `b.mp3` serves as the
  // control.
  const char* derive =
      "UPDATE files SET fp_raw = x'01', fp_str = 'fp', fp_done = 1, mbid = 'm', ac_score = 0.9, lk_year = "
      "'1999', "
      "lk_genre = 'Rock', lk_genre_votes = 3, lk_lang = 'de', lookup_done = 1, lang_code = 'deu', lang_prob "
      "= 0.8, "
      "lang_src = 'speech', lang_done = 1";
  conn->execute(derive);
  conn->commit();
  auto before = row(a);

  // Touched: same content, new time.
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(10));
  // Size and content are as before, so the changed time alone makes the scan analyse the file
  // again.
  EXPECT_EQ(scan(), counts(0, 1, 1, 0, 0));
  auto after = row(a);
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["hash"], before["hash"]);
  EXPECT_NE(after["mtime"], before["mtime"]);
  for (auto& [col, value] : scanner::RESET) EXPECT_EQ(after[col], value) << col;
  EXPECT_EQ(row(b)["fp_done"].as_int(), 1);  // the untouched file keeps its results

  // A known file that turns unreadable keeps its tags and hash but gets the error.
  write_bytes(a, "garbage now");
  // The file counts as an error and not as updated; the 1 under unchanged is `b.mp3`.
  EXPECT_EQ(scan(), counts(0, 0, 1, 0, 1));
  auto failed = row(a);
  EXPECT_EQ(failed["error"].as_text(), "Kein unterstütztes Audioformat: " + a);
  EXPECT_EQ(failed["title"].as_text(), "Eins");
  EXPECT_EQ(failed["hash"], before["hash"]);
  // The row still describes the last good read, not the few bytes of garbage now on disk.
  EXPECT_EQ(failed["size"], before["size"]);
  // Repaired: analysed again, the error is gone.
  put("a.mp3");
  // The row kept its size, and the repaired copy has that same size again. The time must therefore
  // differ from the one stored, and 20 seconds goes clear of the 10 added earlier.
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(20));
  EXPECT_EQ(scan(), counts(0, 1, 1, 0, 0));
  EXPECT_TRUE(row(a)["error"].is_null());
  EXPECT_TRUE(row(a)["error_cause"].is_null());
}

TEST_F(ScannerTest, RenamedFileIsNewAndTheOldRowGoesWithItsProposals) {
  std::string a = put("a.mp3");
  put("keep.mp3");
  scan();
  auto id = row(a)["id"];
  conn->execute("INSERT INTO proposals(file_id, field, new) VALUES(?, 'genre', 'Jazz')", {id});
  conn->commit();
  fs::rename(a, root + "/renamed.mp3");
  // A rename is not recognised as such, even though the content hash is the same: the new path
  // counts as new and the old one as removed. The proposal attached to the old row goes with it
  // through the foreign key.
  EXPECT_EQ(scan(), counts(1, 0, 1, 1, 0));
  EXPECT_EQ(paths(), (std::vector<std::string>{root + "/keep.mp3", root + "/renamed.mp3"}));
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM proposals").as_int(), 0);
}

TEST_F(ScannerTest, OnlyRowsBelowTheRootAreStampedOrRemoved) {
  put("a.mp3");
  // A sibling folder whose name starts with the root's name, and rows from an earlier root.
  std::string sibling = root + "2/song.mp3";
  // Of the three rows only `gone.mp3` lies below the root. The sibling merely shares the first
  // characters of the path, and the row for the root itself has no "/" after it, so neither may be
  // touched.
  conn->execute("INSERT INTO files(path, seen) VALUES(?, 5), (?, 5), (?, 5)",
                {sibling, root, root + "/gone.mp3"});
  conn->commit();
  EXPECT_EQ(scan(root + "/"), counts(1, 0, 0, 1, 0));
  EXPECT_EQ(paths(), (std::vector<std::string>{root, root + "/a.mp3", sibling}));
  EXPECT_EQ(row(sibling)["seen"].as_int(), 5);
  // One above the 5 that the older rows carry, while the sibling keeps its 5.
  EXPECT_EQ(row(root + "/a.mp3")["seen"].as_int(), 6);
  // With or without the trailing "/", the same rows.
  EXPECT_EQ(scan(root), counts(0, 0, 1, 0, 0));
  EXPECT_EQ(scan(root + "/"), counts(0, 0, 1, 0, 0));
  EXPECT_EQ(paths(), (std::vector<std::string>{root, root + "/a.mp3", sibling}));
}

TEST_F(ScannerTest, PrefixComparesCharactersNotBytes) {
  // "ü" is two bytes; a byte-counted prefix of "/mü/" would be one byte short.
  root = (tmp.path() / "mü").string();
  fs::create_directories(root);
  conn->execute("INSERT INTO files(path, seen) VALUES(?, 1), (?, 1)",
                {root + "/gone.mp3", root + "x/other.mp3"});
  conn->commit();
  // Nothing is on disk, so the row below the root is the one removal. The other path continues
  // with "x" where the root would need a "/", and stays.
  EXPECT_EQ(scan(), counts(0, 0, 0, 1, 0));
  EXPECT_EQ(paths(), (std::vector<std::string>{root + "x/other.mp3"}));
}

TEST_F(ScannerTest, StoppedScanRemovesNothingAndTheNextFullScanDoes) {
  for (int i = 0; i < 5; ++i) put("f" + std::to_string(i) + ".mp3");
  put("gone.mp3");
  scan();
  fs::remove(root + "/gone.mp3");
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    tonwart::StopFlag stop;
    std::vector<long long> reported;
    auto r = scan(
        root, threads,
        [&](long long done, long long) {
          reported.push_back(done);
          // The flag is set from inside the report for the second file, so that file is already
          // done and no third one may be reported. This must hold with three workers as well,
          // which could have others in hand at that moment.
          if (done == 2) stop.set();
        },
        &stop);
    EXPECT_EQ(r, counts(0, 0, 2, 0, 0));
    EXPECT_EQ(reported, (std::vector<long long>{1, 2}));
    EXPECT_FALSE(conn->in_transaction());  // what it did is committed
    // The row of `gone.mp3` is still there. A stopped scan has not looked at every file, so an old
    // stamp does not yet prove that a file is gone.
    EXPECT_EQ(conn->scalar("SELECT count(*) FROM files").as_int(), 6);
    // Only the two files that were processed carry the newest generation; the other four rows keep
    // an older one.
    EXPECT_EQ(conn->scalar("SELECT count(*) FROM files WHERE seen = (SELECT max(seen) FROM files)").as_int(),
              2);
  }
  tonwart::StopFlag already;
  already.set();
  EXPECT_EQ(scan(root, 1, {}, &already), counts(0, 0, 0, 0, 0));
  // The first scan to run to its end clears away the row that the stopped ones left.
  EXPECT_EQ(scan(), counts(0, 0, 5, 1, 0));
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files").as_int(), 5);
}

TEST_F(ScannerTest, CommitsAfterFiles1And51And101AndReportsEachFile) {
  for (int i = 0; i < 102; ++i) put("d" + std::to_string(i % 3) + "/" + std::to_string(i) + ".mp3");
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    // Empties the table so that the second round, with two threads, again finds all 102 files new.
    conn->execute("DELETE FROM files");
    conn->commit();
    // A second connection sees only what has been committed, so counting its rows during the
    // progress calls shows when the scan commits.
    auto other = db::connect(tmp.path() / "db" / "t.db");
    std::vector<long long> visible, done_seen;
    auto r = scan(root, threads, [&](long long done, long long total) {
      EXPECT_EQ(total, 102);
      done_seen.push_back(done);
      visible.push_back(other.scalar("SELECT count(*) FROM files").as_int());
    });
    EXPECT_EQ(r, counts(102, 0, 0, 0, 0));
    for (long long done = 1; done <= 102; ++done) {
      EXPECT_EQ(done_seen[done - 1], done);
      // The count visible at each report: 1 for files 1 to 50, 51 for files 51 to 100, and 101 for
      // the last two. That file 51 already shows 51 means the commit comes before the report. The
      // closing commit then adds file 102.
      long long committed = done == 1 ? 1 : done <= 50 ? 1 : done <= 100 ? 51 : 101;
      EXPECT_EQ(visible[done - 1], committed) << "after file " << done;
    }
    EXPECT_EQ(other.scalar("SELECT count(*) FROM files").as_int(), 102);
  }
}

TEST_F(ScannerTest, ParallelAndSequentialScansGiveTheSameRowsAndCounts) {
  // Every fifth file is a flac, which makes 8 flac and 32 mp3 files across four folders. With the
  // six bad files and the dangling link below, the walk finds 47 files, 7 of which fail.
  for (int i = 0; i < 40; ++i)
    put("p" + std::to_string(i % 4) + "/" + std::to_string(i) + (i % 5 ? ".mp3" : ".flac"),
        i % 5 ? "mp3" : "flac");
  for (int i = 0; i < 6; ++i) write_bytes(fs::path(root) / ("p1/bad" + std::to_string(i) + ".mp3"), "bad");
  fs::create_symlink(fs::path(root) / "nothing.mp3", fs::path(root) / "p2/dangling.mp3");

  auto seq = db::connect(tmp.path() / "seq.db");
  auto par = db::connect(tmp.path() / "par.db");
  // Sorted by id and with the id included, so the two databases match only if the rows were also
  // inserted in the same order, whichever worker finished first.
  auto dump = [](db::Connection& c) {
    std::string out;
    for (auto& r : c.query("SELECT * FROM files ORDER BY id")) out += r.to_json().dump() + "\n";
    return out;
  };
  // Applies the change once, then scans the same tree into both databases, with one thread and
  // with four. Each scan gets its own stop flag, since a flag set by the first would stop the
  // second before it began.
  auto both = [&](const std::function<void()>& change, std::optional<long long> stop_after = {}) {
    change();
    ScanResult rs, rp;
    for (auto [c, threads, out] : {std::tuple{&seq, 1u, &rs}, std::tuple{&par, 4u, &rp}}) {
      tonwart::StopFlag stop;
      *out = scanner::scan(
          *c, root,
          [&](long long done, long long) {
            if (stop_after && done == *stop_after) stop.set();
          },
          &stop, threads);
    }
    EXPECT_EQ(rs, rp);
    EXPECT_EQ(dump(seq), dump(par));
    return rs;
  };
  auto first = both([] {}, 30);
  // The stop comes after 30 files, each of them either new or an error. How they divide depends on
  // the order of the walk, so only the sum is fixed.
  EXPECT_EQ(first.new_ + first.errors, 30);
  auto second = both([] {});
  // The files already stored are unchanged and the rest of the 40 are new. All 7 errors appear,
  // including those that failed before the stop, because failed files are tried again.
  EXPECT_EQ(second, counts(40 - first.new_, 0, first.new_, 0, 7));
  EXPECT_EQ(both([&] {
              // One file removed, one touched and one added: of the 40 good files, 38 stay
              // unchanged.
              fs::remove(root + "/p0/0.flac");
              fs::last_write_time(root + "/p1/1.mp3",
                                  fs::last_write_time(root + "/p1/1.mp3") + std::chrono::seconds(5));
              put("p3/new.mp3");
            }),
            counts(1, 1, 38, 1, 7));
}

TEST_F(ScannerTest, FailureTextIsCutToItsFirst300Characters) {
  // A dangling link in a folder with a long name: the message names the path, far beyond 300 characters.
  std::string folder(150, 'x'), name;
  // Each "ä" takes two bytes in UTF-8. The long folder name pushes the cut into this run, where
  // cutting by bytes could split a character.
  for (int i = 0; i < 120; ++i) name += "ä";
  name += ".mp3";
  fs::create_directories(fs::path(root) / folder);
  std::string link = root + "/" + folder + "/" + name;
  fs::create_symlink(tmp.path() / "missing", link);
  EXPECT_EQ(scan(), counts(0, 0, 0, 0, 1));
  // SQL `length` counts characters for text, so this is the limit itself, whereas `size()` below
  // counts bytes.
  EXPECT_EQ(conn->scalar("SELECT length(error) FROM files").as_int(), 300);
  std::string error = row(link)["error"].as_text();
  EXPECT_GT(error.size(), 300u);  // characters were counted, not bytes
  // What is kept is the start of the message, and it ends inside the path without a broken character.
  auto at = error.find(root);
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(link.starts_with(error.substr(at)));
  EXPECT_TRUE(error.ends_with("ä"));
}

TEST_F(ScannerTest, RefreshAfterWritingKeepsResultsAndTheNextScanFindsItUnchanged) {
  std::string a = put("a.mp3");
  put("b.mp3");
  scan();
  // Stands for results worked out from the sound, which a change to the tags does not invalidate.
  conn->execute("UPDATE files SET fp_done = 1, mbid = 'm', lang_code = 'deu' WHERE path = ?", {a});
  conn->commit();
  auto before = row(a);
  tags::write(a, {{"title", "Zwei"}, {"genre", "Jazz"}});
  fs::last_write_time(a,
                      fs::last_write_time(a) + std::chrono::seconds(3));  // a new time even on a coarse clock
  scanner::refresh_file(*conn, a);
  EXPECT_TRUE(conn->in_transaction());  // left to the caller to commit
  conn->commit();
  auto after = row(a);
  EXPECT_EQ(after["title"].as_text(), "Zwei");
  EXPECT_EQ(after["genre"].as_text(), "Jazz");
  EXPECT_EQ(after["artist"].as_text(), "Anna");
  EXPECT_EQ(after["size"].as_int(), static_cast<std::int64_t>(fs::file_size(a)));
  EXPECT_NE(after["mtime"], before["mtime"]);
  // The content hash is that of the written bytes; the results derived from the sound stay.
  EXPECT_EQ(after["hash"].as_text(), scanner::file_hash(a, fs::file_size(a)));
  EXPECT_NE(after["hash"], before["hash"]);
  for (const char* kept : {"id", "duration", "bitrate", "fmt", "seen", "fp_done", "mbid", "lang_code"})
    EXPECT_EQ(after[kept], before[kept]) << kept;
  // The refresh stored the new size and time, so the scan sees no difference. Otherwise it would
  // analyse the file again and reset `fp_done`.
  EXPECT_EQ(scan(), counts(0, 0, 2, 0, 0));
  EXPECT_EQ(row(a)["fp_done"].as_int(), 1);

  // A path without a row: nothing happens. A missing file: the failure reaches the caller.
  std::string outside = put("../elsewhere.mp3");
  scanner::refresh_file(*conn, outside);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files").as_int(), 2);
  EXPECT_THROW(scanner::refresh_file(*conn, root + "/missing.mp3"), tonwart::Error);
}

TEST_F(ScannerTest, IndexFileEntersOrOverwritesWithTheCurrentGeneration) {
  std::string a = put("a.mp3");
  scan();
  scan();  // generation 2
  // Puts a wrong title, an error and derived results into the row, so that each kind of column
  // shows whether it was overwritten or reset.
  conn->execute("UPDATE files SET title = 'alt', fp_done = 1, mbid = 'm', error = 'x' WHERE path = ?", {a});
  auto id = row(a)["id"];
  scanner::index_file(*conn, a);
  auto r = row(a);
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(r["title"].as_text(), "Eins");
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_EQ(r["fp_done"].as_int(), 0);
  EXPECT_TRUE(r["mbid"].is_null());
  // The current generation is reused and not raised; a higher one would make the rows of all other
  // files look out of date.
  EXPECT_EQ(r["seen"].as_int(), 2);

  std::string back = put("back.mp3");
  scanner::index_file(*conn, back);
  EXPECT_EQ(row(back)["seen"].as_int(), 2);
  // Both files are copies of one sample, and the path is not part of the hash.
  EXPECT_EQ(row(back)["hash"], r["hash"]);
  EXPECT_TRUE(conn->in_transaction());
  // Takes back the new row as well as the earlier update, all of it still uncommitted. One row is
  // left, and the two failing calls below must not add to it.
  conn->rollback();

  write_bytes(fs::path(root) / "bad.mp3", "nope");
  EXPECT_THROW(scanner::index_file(*conn, root + "/bad.mp3"), tonwart::Error);
  EXPECT_THROW(scanner::index_file(*conn, root + "/missing.mp3"), tonwart::Error);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files").as_int(), 1);
}

// ---- folders that cannot be listed ---------------------------------------------------------

namespace {

// Collects what the scanner's logger writes while the object lives. The pattern puts the level
// before the message, which is why the tests look for "warning cannot list folder". `out_` must be
// declared before `sink_`, because the sink is built on a reference to it.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    log::get("scanner")->sinks().push_back(sink_);
  }
  // The logger outlives this object, so the sink has to be taken out again; otherwise later
  // messages would be written to a stream that no longer exists.
  ~LogCapture() {
    auto& sinks = log::get("scanner")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Removes a chain of folders named `part` below `top` that is too deep for full paths.
void remove_chain(const std::string& top, const std::string& part) {
  // Opens the chain downwards, each folder relative to its parent, and keeps all descriptors for
  // the way back up.
  std::vector<int> fds{::open(top.c_str(), O_RDONLY | O_DIRECTORY)};
  while (fds.back() >= 0) fds.push_back(::openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
  // The last entry is the failed open that ended the loop.
  fds.pop_back();
  // Works upwards, since a folder can be removed only once it is empty. The deepest folder has no
  // child, so the first `unlinkat` finds nothing; each later one removes the folder emptied just
  // before. `top` itself stays.
  while (!fds.empty()) {
    ::unlinkat(fds.back(), part.c_str(), AT_REMOVEDIR);
    ::close(fds.back());
    fds.pop_back();
  }
}

}  // namespace

TEST_F(ScannerTest, RowsBelowAFolderThatCannotBeListedAreKept) {
  put("a.mp3");
  put("b.mp3");
  scan();
  // A folder whose path is longer than the system accepts cannot be opened, even by root. It is
  // made step by step relative to its parent; the rows below it stand for files found earlier.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deep = root, part(200, 'd');
  // Each round adds 201 characters, a "/" and a name of 200, which is within the usual limit for a
  // single name. `mkdirat` gets only the short name, so the length of the whole path does not
  // matter to it.
  while (deep.size() < 4096) {  // only the last folder crosses the limit
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    int sub = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // The parent is closed as soon as the child is open, so the depth does not use up descriptors.
    fd = sub;
    ASSERT_GE(fd, 0);
    deep += "/" + part;
  }
  ::close(fd);
  conn->execute("INSERT INTO files(path, seen) VALUES(?, 1), (?, 1)", {deep + "/x.mp3", deep + "/y/z.mp3"});
  conn->commit();
  fs::remove(root + "/b.mp3");

  LogCapture log;
  // `a.mp3` is unchanged and the deleted `b.mp3` is removed. The two rows in the deep folder
  // appear in no count.
  EXPECT_EQ(scan(), counts(0, 0, 1, 1, 0));
  // The kept rows are stamped with the new generation although no file was seen for them.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files WHERE path LIKE ? AND seen = 2", {deep + "/%"}).as_int(),
            2);
  EXPECT_NE(log.text().find("warning cannot list folder " + deep + " ("), std::string::npos) << log.text();
  remove_chain(root, part);

  // A root that has gone away removes nothing at all.
  fs::rename(root, root + "-moved");
  EXPECT_EQ(scan(), counts(0, 0, 0, 0, 0));
  // The rows are those of `a.mp3` and the two in the deep folder. A root that cannot be listed
  // says nothing about its files, much as when a drive is not mounted.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files").as_int(), 3);
  EXPECT_NE(log.text().find("warning cannot list folder " + root + " ("), std::string::npos) << log.text();
  // A root that is a file is no better.
  write_bytes(root, "x");
  EXPECT_EQ(scan(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files").as_int(), 3);
}

TEST_F(ScannerTest, RowsBelowAFolderWithoutPermissionAreKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  put("a.mp3");
  put("locked/b.mp3");
  put("locked/deeper/c.mp3");
  scan();
  fs::permissions(root + "/locked", fs::perms::none);
  // Only `a.mp3` can be reached. The row in `locked/deeper` has to stay too, though the walk never
  // got as far as failing on that folder.
  EXPECT_EQ(scan(), counts(0, 0, 1, 0, 0));
  // Given back so that the temporary folder can be cleared away after the test.
  fs::permissions(root + "/locked", fs::perms::owner_all);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM files WHERE seen = 2").as_int(), 3);
}
