/*
 * Checks audio fingerprinting from the packed number format up to the database phase that fills in
 * the files table. The lower tests feed fixed or seeded items to compress, _pack, the blob
 * conversions and similarity. The compute tests run either the real fpcalc on ffmpeg-made clips or
 * a shell script placed on PATH, so PATH is shared state that has to be restored after each use.
 * The run tests write rows through one connection and read them back through a second one, which
 * makes the commit points visible.
 */
#include "duplicates/fingerprint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "duplicates/fingerprint_internal.h"
#include "library/db.h"
#include "library/scanner.h"
#include "platform/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using fingerprint::Raw;
using tonwart::testing::TempDir;
using tonwart::testing::write_text;

namespace {

// ---- fixtures --------------------------------------------------------------------------------

// Ten seconds of a stepped two-voice melody with a little noise: enough for the tool to find
// structure. Made once per run; "other" is a different tune, "a.mp3" the same tune re-encoded.
fs::path audio(const std::string& name) {
  // One directory for the whole process, so a clip made by one test is found and reused by the
  // next. A test that cuts PATH down must ask for its clips first, because making one needs
  // ffmpeg.
  static TempDir dir;
  fs::path out = dir.path() / name;
  if (fs::exists(out)) return out;
  const bool other = name.starts_with("other");
  // The frequencies are step functions of time: in the first voice of the default tune, floor(t*4)
  // moves on four times a second and mod 7 gives 220, 275 up to 550 Hz before starting over. The
  // escaped commas belong to mod(); unescaped, the filter parser would take them as separators
  // between filters.
  const std::string expr =
      other ? "0.3*sin(2*PI*(523+70*mod(floor(t*5)\\,6))*t)+0.3*sin(2*PI*(150+30*mod(floor(t*2)\\,4))*t)"
              "+0.05*(random(1)-0.5)"
            : "0.3*sin(2*PI*(220+55*mod(floor(t*4)\\,7))*t)+0.2*sin(2*PI*(330+40*mod(floor(t*3)\\,5))*t)"
              "+0.05*(random(0)-0.5)";
  std::vector<std::string> args{
      "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=22050:d=10", "-ac", "1"};
  // The suffix of the name alone decides the format; ffmpeg picks the encoder from the output
  // file's extension, and only MP3 gets a bitrate.
  if (name.ends_with(".mp3")) args.insert(args.end(), {"-b:a", "128k"});
  args.push_back(out.string());
  auto r = platform::run_process(args);
  if (r.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
  return out;
}

// What the tool itself answers for a file, parsed. This build of the tool ends with status 3 after
// a complete answer ("Error decoding audio frame (End of file)"), so only the answer is checked.
nlohmann::json tool_answer(const fs::path& file, bool raw) {
  std::vector<std::string> args{"fpcalc", "-json", "-length", "120", file.string()};
  // Goes right after the program name. With -raw the "fingerprint" field is an array of numbers,
  // without it the compressed text, so callers must read the field with the matching type.
  if (raw) args.insert(args.begin() + 1, "-raw");
  auto r = platform::run_process(args);
  if (r.out.empty()) throw std::runtime_error("fpcalc failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The value is copied into old_ before setenv runs, because the pointer from getenv may no
    // longer be valid once the variable changes.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  // Puts back the state found at construction. Nested objects must end in reverse order of
  // creation, as block scope ensures, or an outer value would be overwritten by an inner one.
  ~ScopedPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at all, which the destructor restores with unsetenv; a PATH that
  // was set but empty is a different state and is kept as such.
  std::optional<std::string> old_;
};

// A stand-in for the tool, first on PATH: a shell script with the given body (builtins only).
struct FakeTool {
  // Declared before path, so it is destroyed after it: PATH is restored first, and at no time
  // names a directory that is already gone.
  TempDir dir;
  // Optional so that it can be filled in the constructor body, once the script exists. The new
  // PATH holds this one directory and nothing else, which is why script bodies cannot call
  // external commands.
  std::optional<ScopedPath> path;
  explicit FakeTool(const std::string& body) {
    write_text(dir.path() / "fpcalc", "#!/bin/sh\n" + body + "\n", true);
    path.emplace(dir.path().string());
  }
  fs::path tool() const { return dir.path() / "fpcalc"; }
};

// A tool in the resource folder is used before PATH is searched, so a script on PATH would not be
// reached. Tests that depend on PATH skip themselves when this is true.
bool tool_shipped() {
  return fs::exists(platform::resource_base().path / "bin" / "fpcalc");
}

// The standard fixes the output sequence of mt19937 for a given seed, so the same items come back
// in every run and the upper bounds in the similarity tests cannot fail by chance.
Raw random_raw(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Raw raw(n);
  for (auto& v : raw) v = static_cast<std::uint32_t>(gen());
  return raw;
}

db::Blob bytes(std::initializer_list<int> list) {
  db::Blob out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// ---- compress and _pack ------------------------------------------------------------------------

TEST(Compress, WorkedExamplesAndEdgeBits) {
  struct Case {
    Raw raw;
    std::string text;
  };
  // The text is Base64 of a header and the packed values. The header is the algorithm byte and a
  // three-byte count, high byte first: two items give 01 00 00 02. For each item the gaps between
  // set bits follow in 3 bits, ended by 0; a gap of 7 or more is written as 7 and its excess over
  // 7 goes into a second stream of 5-bit values.
  const Case cases[] = {
      {{}, "AQAAAA"},               // 01 00 00 00
      {{1, 3}, "AQAAAoEA"},         // normal 1,0,2,0
      {{256}, "AQAAAQcC"},          // gap 9: normal 7, exceptional 2
      {{64}, "AQAAAQcA"},           // gap of exactly 7: normal 7 and exceptional 0
      {{0x80000000u}, "AQAAAQcZ"},  // top bit: gap 32, exceptional 25
      {{0, 0, 0}, "AQAAAwAA"},      // v of 0 gives one 0 each: 9 bits, two bytes
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint::compress(c.raw), c.text) << c.text;
  // The algorithm number is cut to its low 8 bits.
  EXPECT_EQ(fingerprint::compress(Raw{}, 0x102), "AgAAAA");
}

// The third item tells the two readings apart: XOR with the raw item before it gives 3^3 = 0,
// while XOR with the delta before it would give 3^2 = 1 and a different text.
TEST(Compress, ItemsAreDeltasOfTheRawItemsNotOfTheDeltas) {
  // 1, 3, 3: deltas 1, 2, 0 (XOR with the previous raw item). Normal: 1,0 2,0 0.
  // 3-bit stream 001 000 010 000 000 -> bytes 0x81 0x00.
  EXPECT_EQ(fingerprint::compress(Raw{1, 3, 3}), "AQAAA4EA");
}

TEST(Pack, BitStreamLayout) {
  struct Case {
    std::vector<std::uint8_t> values;
    int bits;
    db::Blob expected;
  };
  // Values fill each byte from its lowest bit up. For 1, 0, 2, 0 at 3 bits, the 1 sits at bit 0
  // and the 2 at bit 6, so the first byte is 1 + 128 = 0x81; the last 0 spills into a second byte.
  // Two values of 31 at 5 bits make ten ones, hence 0xFF and 0x03.
  const Case cases[] = {
      {{}, 3, {}},
      {{1, 0, 2, 0}, 3, bytes({0x81, 0x00})},
      {{7, 0}, 3, bytes({0x07})},
      {{2}, 5, bytes({0x02})},
      {{9, 15}, 3, bytes({0x39})},                               // cut to 3 bits: 1 and 7
      {{31, 31}, 5, bytes({0xFF, 0x03})},                        // crosses a byte, last one partly filled
      {{1, 2, 3, 4, 5, 6, 7, 0}, 3, bytes({0xD1, 0x58, 0x1F})},  // 24 bits, three full bytes
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint::_pack(c.values, c.bits), c.expected) << c.values.size();
  // Nine bits are more than a uint8_t value can hold, so the width itself is refused instead of
  // being padded.
  EXPECT_THROW(fingerprint::_pack(std::vector<std::uint8_t>{1}, 9), std::invalid_argument);
}

// ---- blobs ---------------------------------------------------------------------------------------

TEST(Blob, LayoutAndRoundTrip) {
  const Raw raw{1, 0x01020304u, 0xFFFFFFFFu};
  const db::Blob blob = fingerprint::to_blob(raw);
  // Four bytes per item, lowest byte first: 0x01020304 is stored as 4, 3, 2, 1. Stored
  // fingerprints depend on this order, so it must not follow the byte order of the machine.
  EXPECT_EQ(blob, bytes({1, 0, 0, 0, 4, 3, 2, 1, 255, 255, 255, 255}));
  EXPECT_EQ(fingerprint::from_blob(blob), raw);
  EXPECT_EQ(fingerprint::from_blob(db::Value(blob)), raw);

  const Raw big = random_raw(1000, 7);
  EXPECT_EQ(fingerprint::from_blob(fingerprint::to_blob(big)), big);

  EXPECT_TRUE(fingerprint::to_blob(Raw{}).empty());
  EXPECT_TRUE(fingerprint::from_blob(db::Blob{}).empty());
  // A NULL column reads as an empty fingerprint, the same as a blob of length zero, so rows
  // without a fingerprint need no special case here.
  EXPECT_TRUE(fingerprint::from_blob(db::Value()).empty());
  EXPECT_TRUE(fingerprint::from_blob(db::Value(db::Blob{})).empty());
}

TEST(Blob, DamagedValuesAreRefused) {
  // Five bytes are no multiple of four, so the blob cannot be a list of whole items. Text in place
  // of a blob is refused one level lower, by the database value itself, and therefore with the
  // other error type.
  EXPECT_THROW(fingerprint::from_blob(bytes({1, 2, 3, 4, 5})), Error);
  EXPECT_THROW(fingerprint::from_blob(db::Value("AQAAAA")), db::DbError);
}

// ---- similarity ------------------------------------------------------------------------------------

TEST(Similarity, Examples) {
  const Raw a = random_raw(120, 1);
  Raw flipped = a;
  for (auto& v : flipped) v ^= 0x01010101u;  // 4 of 32 bits in every item
  Raw tail_differs = random_raw(1200, 2);
  Raw tail_copy = tail_differs;
  // Inverting everything past the limit makes a wrong comparison show: if all 1200 items counted,
  // 250 of them would differ in every bit and the score at offset 0 would fall to about 0.79
  // instead of 1.0.
  for (std::size_t i = fingerprint::MAX_ITEMS; i < tail_copy.size(); ++i) tail_copy[i] = ~tail_copy[i];
  // b starts with a's items 10..19: offset +10 overlaps 10 items, exactly half of 20, so it counts.
  const Raw a20 = random_raw(20, 3);
  Raw half = random_raw(20, 4);
  std::copy(a20.begin() + 10, a20.end(), half.begin());
  // b starts with a's items 12..19: the overlap of 8 is under half of 20, so that offset is skipped.
  Raw short_overlap = random_raw(20, 5);
  std::copy(a20.begin() + 12, a20.end(), short_overlap.begin());

  struct Case {
    const char* name;
    // Both sequences are held by value, since many cases build theirs from a slice or a repeated
    // constant.
    Raw a, b;
    double expected;  // exact, or an upper bound when `below` is set
    bool below = false;
  };
  // The score is that of the best offset. Offsets reach 12 items either way: with 12 items cut off
  // the copy still lines up, with 13 only unrelated items meet, which agree in roughly half their
  // bits and stay well under 0.7. Fewer than ten items give 0, even for identical input.
  const Case cases[] = {
      {"identical", a, a, 1.0},
      {"copy lacking its first two items", a, Raw(a.begin() + 2, a.end()), 1.0},
      {"shift of 12 still found", a, Raw(a.begin() + 12, a.end()), 1.0},
      {"shift of 13 is beyond reach", a, Raw(a.begin() + 13, a.end()), 0.7, true},
      {"4 of 32 bits flipped everywhere", a, flipped, 0.875},
      {"nine items, even against itself", Raw(a.begin(), a.begin() + 9), Raw(a.begin(), a.begin() + 9), 0.0},
      {"ten items suffice", Raw(a.begin(), a.begin() + 10), Raw(a.begin(), a.begin() + 10), 1.0},
      {"empty", Raw{}, a, 0.0},
      {"all bits differ at every offset", Raw(20, 0), Raw(20, 0xFFFFFFFFu), 0.0},
      {"four bits differ at every offset", Raw(20, 0), Raw(20, 0xFu), 0.875},
      {"items after the 950th are not compared", tail_differs, tail_copy, 1.0},
      {"overlap of exactly half counts", a20, half, 1.0},
      {"overlap under half is skipped", a20, short_overlap, 0.8, true},
  };
  for (const auto& c : cases) {
    // Each pair runs in both orders, because the result must not depend on which file is named
    // first; a shift to the left on one side is a shift to the right on the other.
    for (bool swapped : {false, true}) {
      const double s = swapped ? fingerprint::similarity(c.b, c.a) : fingerprint::similarity(c.a, c.b);
      if (c.below)
        EXPECT_LT(s, c.expected) << c.name << (swapped ? " (swapped)" : "");
      else
        EXPECT_DOUBLE_EQ(s, c.expected) << c.name << (swapped ? " (swapped)" : "");
    }
  }
  // Ties the examples to the real limit: a copy with 4 of 32 bits wrong in every item scores 0.875
  // and must still count as a match.
  EXPECT_GE(0.875, fingerprint::THRESHOLD);
}

TEST(Similarity, OddLengthsCountEveryItem) {
  // One differing bit in every item: each offset scores 1 − 1/32 only when the last item of an odd
  // overlap is counted too; dropping it would score higher at offset 0.
  EXPECT_DOUBLE_EQ(fingerprint::similarity(Raw(11, 0), Raw(11, 1)), 1.0 - 1.0 / 32.0);
  EXPECT_DOUBLE_EQ(fingerprint::similarity(Raw(11, 0), Raw(13, 1)), 1.0 - 1.0 / 32.0);
}

// ---- compute on real audio ------------------------------------------------------------------------

TEST(ComputeReal, MatchesTheToolsOwnAnswers) {
  for (const char* name : {"a.flac", "a.mp3", "other.flac"}) {
    const fs::path file = audio(name);
    const fingerprint::Result r = fingerprint::compute(file);
    const nlohmann::json raw = tool_answer(file, true);
    const nlohmann::json compressed = tool_answer(file, false);
    // Stops here if the fingerprint is very short, since comparing two empty or tiny lists below
    // would pass without proving much.
    ASSERT_GT(r.raw.size(), 20u) << name;
    EXPECT_EQ(r.raw, raw["fingerprint"].get<Raw>()) << name;
    EXPECT_EQ(r.compressed, compressed["fingerprint"].get<std::string>()) << name;
    // compress on its own, too: the tool's raw items give the tool's compressed text.
    EXPECT_EQ(fingerprint::compress(raw["fingerprint"].get<Raw>()),
              compressed["fingerprint"].get<std::string>());
    // The tolerance leaves room for the padding that MP3 encoding adds at the ends of a clip.
    EXPECT_NEAR(r.duration, 10.0, 0.2) << name;
    EXPECT_EQ(fingerprint::from_blob(fingerprint::to_blob(r.raw)), r.raw);
  }
}

TEST(ComputeReal, SameTuneMatchesAcrossFormatsOtherTuneDoesNot) {
  const Raw flac = fingerprint::compute(audio("a.flac")).raw;
  const Raw mp3 = fingerprint::compute(audio("a.mp3")).raw;
  const Raw other = fingerprint::compute(audio("other.flac")).raw;
  EXPECT_GE(fingerprint::similarity(flac, mp3), fingerprint::THRESHOLD);
  EXPECT_LT(fingerprint::similarity(flac, other), fingerprint::THRESHOLD);
}

TEST(ComputeReal, ShorterLengthGivesFewerItems) {
  const auto full = fingerprint::compute(audio("a.flac"));
  const auto part = fingerprint::compute(audio("a.flac"), 5);
  EXPECT_LT(part.raw.size(), full.raw.size());
  // A lower limit only cuts the list short; the items that remain are the same as those at the
  // start of the full fingerprint.
  EXPECT_EQ(part.raw, Raw(full.raw.begin(), full.raw.begin() + part.raw.size()));
}

TEST(ComputeReal, NonAudioAndMissingFilesFailWithTheToolsMessage) {
  TempDir dir;
  write_text(dir.path() / "notes.mp3", "not audio at all\n");
  for (const fs::path& file : {dir.path() / "notes.mp3", dir.path() / "missing.flac"}) {
    try {
      fingerprint::compute(file);
      ADD_FAILURE() << file << " gave a fingerprint";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_FALSE(message.empty());
      // The message is fpcalc's own text with surrounding white space removed, so it neither
      // starts with a blank nor ends with the line break the tool prints.
      EXPECT_NE(message.front(), ' ');
      EXPECT_NE(message.back(), '\n');
    }
  }
}

// ---- compute's rules, with a stand-in tool -----------------------------------------------------------

TEST(Compute, ArgumentVectorIsExact) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  TempDir out;
  const fs::path args_file = out.path() / "args";
  // The script writes its own path and each argument on a line of its own, then prints a valid
  // answer so that compute succeeds. The redirection empties the file first, so each case reads
  // back only its own call.
  FakeTool fake("printf '%s\\n' \"$0\" \"$@\" > '" + args_file.string() +
                "'\necho '{\"duration\": 1, \"fingerprint\": [1]}'");
  struct Case {
    fs::path file;
    int length;
    std::string expected;
  };
  // The names hold spaces, a semicolon and a $(...) on purpose: each must arrive as one unchanged
  // argument, which shows that no shell takes them apart.
  const Case cases[] = {
      {"/music/a b; rm -rf x.mp3", 120, "-raw\n-json\n-length\n120\n/music/a b; rm -rf x.mp3\n"},
      {"/music/$(x).flac", 30, "-raw\n-json\n-length\n30\n/music/$(x).flac\n"},
      // A relative name starting with "-" stays a file name.
      {"-version.mp3", 120, "-raw\n-json\n-length\n120\n./-version.mp3\n"},
  };
  for (const auto& c : cases) {
    fingerprint::compute(c.file, c.length);
    EXPECT_EQ(tonwart::testing::read_text(args_file), fake.tool().string() + "\n" + c.expected);
  }
}

TEST(Compute, ExitStatusAndAnswerRules) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // the exact message, "*" for any; none for success
    Raw raw{};
    double duration = 0;
  };
  // Items are reduced modulo 2^32: 4294967297 is 2^32 + 1 and becomes 1, while both 2^64 - 1 and
  // -1 become 0xFFFFFFFF.
  const std::string json =
      "echo '{\"duration\": 12.5, \"fingerprint\": [4294967297, 18446744073709551615, -1, 5]}'";
  // A complete answer on standard output wins over the exit status. Without one, a failed run
  // reports the trimmed error output, or a fixed German text when that is blank. A run that ends
  // with status 0 but has no usable answer is an error too; its wording is left open here.
  const Case cases[] = {
      {"failure with a message", "echo '  ' ; echo '  kaputt: datei \n' >&2; exit 3", "kaputt: datei"},
      {"failure without any output", "exit 1", "fpcalc fehlgeschlagen"},
      {"failure with blank error output", "echo '   ' >&2; exit 2", "fpcalc fehlgeschlagen"},
      {"failure with a complete answer still counts",
       json + "; echo warn >&2; exit 1",
       std::nullopt,
       {1, 0xFFFFFFFFu, 0xFFFFFFFFu, 5},
       12.5},
      {"64-bit items cut to 32", json, std::nullopt, {1, 0xFFFFFFFFu, 0xFFFFFFFFu, 5}, 12.5},
      {"whole-number duration", "echo '{\"fingerprint\": [], \"duration\": 7}'", std::nullopt, {}, 7.0},
      {"success without output", "exit 0", "*"},
      {"not JSON", "echo 'DURATION=10'", "*"},
      {"not an object", "echo '[1, 2]'", "*"},
      {"no duration", "echo '{\"fingerprint\": [1]}'", "*"},
      {"no fingerprint", "echo '{\"duration\": 3}'", "*"},
      {"fingerprint of texts", "echo '{\"duration\": 3, \"fingerprint\": [\"1\"]}'", "*"},
      {"duration as text", "echo '{\"duration\": \"3\", \"fingerprint\": [1]}'", "*"},
  };
  for (const auto& c : cases) {
    // Made anew for each case and gone at the end of the pass, so every body starts from the
    // original PATH. The script ignores its arguments, so the path given to compute needs no file
    // behind it.
    FakeTool fake(c.body);
    if (c.error) {
      try {
        fingerprint::compute("/music/x.flac");
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        if (*c.error != "*") {
          EXPECT_EQ(std::string(e.what()), *c.error) << c.name;
        }
      }
    } else {
      const auto r = fingerprint::compute("/music/x.flac");
      EXPECT_EQ(r.raw, c.raw) << c.name;
      EXPECT_DOUBLE_EQ(r.duration, c.duration) << c.name;
      // The text comes from the items after they were cut to 32 bits, so fp_raw and fp_str always
      // describe the same numbers.
      EXPECT_EQ(r.compressed, fingerprint::compress(c.raw)) << c.name;
    }
  }
}

TEST(Compute, MissingToolIsAClearError) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  const fs::path file = audio("a.flac");  // made while ffmpeg is still on the path
  TempDir empty;
  ScopedPath path(empty.path().string());
  // With no hit on PATH the fixed location is returned without a check that it exists; the failure
  // only appears when compute tries to start it, and the message then names that path.
  EXPECT_EQ(fingerprint::fpcalc_path(), "/opt/homebrew/bin/fpcalc");
  try {
    fingerprint::compute(file);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "fpcalc lässt sich nicht starten: /opt/homebrew/bin/fpcalc");
  }
}

TEST(FpcalcPath, FirstExecutableOnThePath) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  TempDir dir;
  const fs::path none = dir.path() / "none", plain = dir.path() / "plain", exe1 = dir.path() / "exe1",
                 exe2 = dir.path() / "exe2";
  // Created by hand because nothing is written into it: this entry stands for a PATH directory
  // that exists but lacks the tool.
  fs::create_directories(none);
  write_text(plain / "fpcalc", "not executable");
  write_text(exe1 / "fpcalc", "#!/bin/sh\n", true);
  write_text(exe2 / "fpcalc", "#!/bin/sh\n", true);
  fs::create_directories(dir.path() / "folder" / "fpcalc");  // a folder of that name is no tool
  struct Case {
    std::string path;
    std::string expected;
  };
  // The search goes from left to right and passes over directories without the tool, a file that
  // is not executable, a folder of that name and an empty entry. So exe1 wins over exe2 in the
  // first case, and exe2 is reached in the second.
  const Case cases[] = {
      {none.string() + ":" + plain.string() + ":" + exe1.string() + ":" + exe2.string(),
       (exe1 / "fpcalc").string()},
      {(dir.path() / "folder").string() + "::" + exe2.string(), (exe2 / "fpcalc").string()},
      {none.string(), "/opt/homebrew/bin/fpcalc"},
      {"", "/opt/homebrew/bin/fpcalc"},
  };
  for (const auto& c : cases) {
    ScopedPath path(c.path);
    EXPECT_EQ(fingerprint::fpcalc_path(), c.expected) << c.path;
  }
}

// ---- the phase ------------------------------------------------------------------------------------------

struct PhaseDb {
  TempDir dir;
  db::Connection conn = db::connect(dir.path() / "t.db");
  db::Connection other = db::connect(dir.path() / "t.db");  // sees only what was committed

  // Commits at once, so the row is visible to the second connection and run does not start inside
  // the test's own transaction. In fp_done, 0 is still to do, 1 is fingerprinted and -1 is failed.
  std::int64_t add(const std::string& path, int fp_done = 0,
                   std::optional<std::string> error = std::nullopt) {
    conn.execute("INSERT INTO files(path, error, fp_done) VALUES(?, ?, ?)", {path, error, fp_done});
    const std::int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }
  // Reads through the second connection by default, so a value that run wrote but did not commit
  // still shows as its old state.
  std::int64_t done(std::int64_t id, db::Connection* c = nullptr) {
    return (c ? *c : other).scalar("SELECT fp_done FROM files WHERE id = ?", {id}).as_int();
  }
};

TEST(Run, RealFilesFailuresAndRowsLeftAlone) {
  PhaseDb t;
  TempDir dir;
  write_text(dir.path() / "broken.mp3", "not audio");
  const auto a = t.add(audio("a.flac").string());
  const auto broken = t.add((dir.path() / "broken.mp3").string());
  const auto b = t.add(audio("other.flac").string());
  const auto with_error = t.add(audio("a.mp3").string(), 0, "Kein unterstütztes Audioformat: x");
  const auto earlier = t.add(audio("a.mp3").string() + "#earlier", 1);
  // Bandwidth and cliff are filled in because a fingerprinted row without a measure would still be
  // selected. With both present nothing is left to do for this row.
  t.conn.execute("UPDATE files SET fp_str = 'keep', bandwidth = 16000, cliff = 1 WHERE id = ?", {earlier});
  const auto failed_before = t.add(audio("a.mp3").string() + "#failed", -1);
  t.conn.execute("UPDATE files SET bandwidth = -1 WHERE id = ?", {failed_before});  // measured too
  t.conn.commit();

  std::vector<std::pair<long long, long long>> reports;
  fingerprint::run(t.conn, [&](long long d, long long n) { reports.emplace_back(d, n); });

  // The total of 3 counts only the rows selected, and the broken file takes a step like the
  // others, so progress reaches the total even when files fail.
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{1, 3}, {2, 3}, {3, 3}}));
  for (auto id : {a, b}) {
    auto row = t.other.query_one("SELECT path, fp_raw, fp_str, fp_done FROM files WHERE id = ?", {id});
    ASSERT_TRUE(row);
    const auto expected = fingerprint::compute((*row)["path"].as_text());
    EXPECT_EQ((*row)["fp_done"].as_int(), 1);
    EXPECT_EQ((*row)["fp_raw"].as_blob(), fingerprint::to_blob(expected.raw));
    EXPECT_EQ((*row)["fp_str"].as_text(), expected.compressed);
  }
  auto row = t.other.query_one("SELECT fp_raw, fp_str, fp_done, error FROM files WHERE id = ?", {broken});
  EXPECT_EQ((*row)["fp_done"].as_int(), -1);
  EXPECT_TRUE((*row)["fp_raw"].is_null());
  EXPECT_TRUE((*row)["fp_str"].is_null());
  EXPECT_TRUE((*row)["error"].is_null());  // nothing is recorded but the mark
  EXPECT_EQ(t.done(with_error), 0);
  EXPECT_EQ(t.done(earlier), 1);
  EXPECT_EQ(t.other.scalar("SELECT fp_str FROM files WHERE id = ?", {earlier}).as_text(), "keep");
  EXPECT_EQ(t.done(failed_before), -1);
  EXPECT_FALSE(t.conn.in_transaction());
}

TEST(Run, KeepsWhyAFileGotNoFingerprint) {
  PhaseDb t;
  TempDir dir;
  // Half a second of sound: decodable, but too little for a fingerprint.
  const fs::path clip = dir.path() / "clip.wav";
  auto made = platform::run_process(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.5", clip.string()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  write_text(dir.path() / "noise.mp3", std::string(4000, '\x5a'));
  const auto short_clip = t.add(clip.string());
  const auto undecodable = t.add((dir.path() / "noise.mp3").string());
  const auto good = t.add(audio("a.flac").string());
  // A reason left from an earlier failure goes once the file has its fingerprint.
  t.conn.execute("INSERT INTO fp_failures(file_id, reason, message) VALUES(?, 'failed', 'old')", {good});
  t.conn.commit();

  fingerprint::run(t.conn);

  // Gives the committed failure row of a file, or nothing if there is none.
  const auto reason = [&](std::int64_t id) {
    return t.other.query_one("SELECT reason, message FROM fp_failures WHERE file_id = ?", {id});
  };
  struct Case {
    std::int64_t id;
    std::string reason;
    std::string message_part;  // from fpcalc's own words
  };
  for (const Case& c : {Case{short_clip, "too_short", "Empty fingerprint"},
                        Case{undecodable, "undecodable", "Could not open"}}) {
    EXPECT_EQ(t.done(c.id), -1) << c.reason;
    auto row = reason(c.id);
    ASSERT_TRUE(row) << c.reason;
    EXPECT_EQ((*row)["reason"].as_text(), c.reason);
    EXPECT_NE((*row)["message"].as_text().find(c.message_part), std::string::npos)
        << (*row)["message"].as_text();
  }
  EXPECT_EQ(t.done(good), 1);
  EXPECT_FALSE(reason(good));
  // The reason goes with its file.
  t.conn.execute("DELETE FROM files WHERE id = ?", {short_clip});
  t.conn.commit();
  EXPECT_FALSE(reason(short_clip));
}

TEST(Run, ToolRunsInParallelLeaveTheRowsOfOneAfterTheOther) {
  TempDir dir;
  const fs::path clip = dir.path() / "clip.wav";
  auto made = platform::run_process(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.5", clip.string()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  write_text(dir.path() / "broken.mp3", "not audio");
  const std::vector<std::string> files = {audio("a.flac").string(), (dir.path() / "broken.mp3").string(),
                                          audio("other.flac").string(), clip.string(),
                                          audio("a.mp3").string()};
  // The same library, fingerprinted with one tool run at a time and with four; once in full and
  // once stopped after the third file.
  auto rows_after = [&](unsigned threads, bool stop_early) {
    PhaseDb t;
    for (int copy = 0; copy < 3; ++copy) {
      const fs::path folder = dir.path() / std::to_string(copy);
      fs::create_directories(folder);
      for (const auto& f : files) {
        const fs::path to = folder / fs::path(f).filename();
        // The copies stay on disk between calls; only the first call has to make them.
        if (!fs::exists(to)) fs::copy_file(f, to);
        t.add(to.string());
      }
    }
    tonwart::StopFlag stop;
    fingerprint::run(
        t.conn,
        [&](long long d, long long) {
          // With four tool runs at once, later files may already be finished when the third is
          // reported. Their rows must stay untouched all the same, as they do with one run at a
          // time.
          if (stop_early && d == 3) stop.set();
        },
        &stop, threads);
    std::vector<std::string> rows;
    // In SQL a NULL operand makes the whole || chain NULL, so fp_str and reason, which are missing
    // on some rows, get a placeholder. The left join keeps files that have no failure row.
    for (const auto& r :
         t.other.query("SELECT f.id || '|' || f.fp_done || '|' || coalesce(hex(f.fp_raw), '-') || '|' || "
                       "coalesce(f.fp_str, '-') || '|' || coalesce(p.reason, '-') FROM files f "
                       "LEFT JOIN fp_failures p ON p.file_id = f.id ORDER BY f.id"))
      rows.push_back(r[0].as_text());
    return rows;
  };
  for (const bool stop_early : {false, true}) {
    const auto one = rows_after(1, stop_early);
    ASSERT_EQ(one.size(), 3 * files.size());
    EXPECT_EQ(rows_after(4, stop_early), one) << (stop_early ? "stopped" : "in full");
  }
}

TEST(Run, MeasuresEachFileOnceBesideItsFingerprintAndAgainWhenItChanges) {
  TempDir lib;
  const fs::path root = lib.path() / "music";
  fs::create_directories(root);
  // Returns nothing because ASSERT_EQ may only stand in a void function. A failure there leaves
  // this lambda, not the test around it.
  const auto ffmpeg = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    const auto r = platform::run_process(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  };
  const auto at = [&](const char* name) { return (root / name).string(); };
  // 25 s of a tune over pink noise, with content up to Nyquist; an MP3 of it; silence, which the
  // tool fingerprints but which has no spectrum to measure.
  ffmpeg({"-filter_complex",
          "aevalsrc=0.3*sin(2*PI*(220+55*mod(floor(t*4)\\,7))*t):s=44100:d=25[a];"
          "anoisesrc=c=pink:a=0.2:r=44100:d=25[n];[a][n]amix=inputs=2:normalize=0",
          "-ac", "2", at("full.flac")});
  ffmpeg({"-i", at("full.flac"), "-b:a", "128k", at("lossy.mp3")});
  fs::copy_file(at("lossy.mp3"), at("older.mp3"));
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100", "-t", "25", at("silent.flac")});
  PhaseDb t;
  scanner::scan(t.conn, root.string());
  const auto id = [&](const char* name) {
    return t.conn.scalar("SELECT id FROM files WHERE path = ?", {at(name)}).as_int();
  };
  // Fingerprinted by a version that measured nothing; and a file neither fingerprint nor measure reads.
  t.conn.execute("UPDATE files SET fp_done = 1, fp_str = 'keep' WHERE id = ?", {id("older.mp3")});
  write_text(lib.path() / "broken.mp3", "not audio");
  const auto broken = t.add((lib.path() / "broken.mp3").string());
  t.conn.commit();

  fingerprint::run(t.conn);
  struct Case {
    std::int64_t id;
    std::int64_t fp_done;
    // For a failed measure both bounds are -1, which pins the value exactly; cliff is then NULL
    // and not 0.
    double low, high;  // where the bandwidth lies; −1 for a failed measure
    std::optional<std::int64_t> cliff;
  };
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.id);
    const auto row = t.other.query_one("SELECT fp_done, bandwidth, cliff FROM files WHERE id = ?", {c.id});
    EXPECT_EQ((*row)["fp_done"].as_int(), c.fp_done);
    EXPECT_GE((*row)["bandwidth"].as_real(), c.low);
    EXPECT_LE((*row)["bandwidth"].as_real(), c.high);
    EXPECT_EQ((*row)["cliff"].opt_int(), c.cliff);
  };
  // At 44100 Hz the highest possible frequency is 22050, which the lossless file nearly reaches.
  // The 128k MP3 files stop at about 16 to 17 kHz with a sharp edge, so cliff is 1. The silent
  // file is fingerprinted although its measure failed.
  for (const Case& c : {Case{id("full.flac"), 1, 21000, 22050, 0}, Case{id("lossy.mp3"), 1, 15500, 17500, 1},
                        Case{id("older.mp3"), 1, 15500, 17500, 1}, Case{id("silent.flac"), 1, -1, -1, {}},
                        Case{broken, -1, -1, -1, {}}})
    check(c);
  EXPECT_EQ(t.other.scalar("SELECT fp_str FROM files WHERE id = ?", {id("older.mp3")}).as_text(), "keep");
  // A failed measure is no fingerprint failure: only the broken file has a reason.
  EXPECT_EQ(t.other.scalar("SELECT group_concat(file_id) FROM fp_failures").as_text(),
            std::to_string(broken));

  // Nothing is measured twice, failures neither.
  long long reports = 0;
  fingerprint::run(t.conn, [&](long long, long long) { ++reports; });
  EXPECT_EQ(reports, 0);

  // The lossless file is replaced by one made from the MP3: the scan clears its measure, and the
  // next run measures it anew.
  ffmpeg({"-i", at("lossy.mp3"), "-c:a", "flac", at("from-mp3.flac")});
  // Renaming over the old file changes its content under the same path and leaves no extra file in
  // the folder, so the scan finds one changed file and the next run has exactly one to do.
  fs::rename(at("from-mp3.flac"), at("full.flac"));
  scanner::scan(t.conn, root.string());
  EXPECT_TRUE(t.conn.scalar("SELECT bandwidth FROM files WHERE id = ?", {id("full.flac")}).is_null());
  // Here reports takes the total passed to the callback, not a count of calls as above.
  fingerprint::run(t.conn, [&](long long, long long n) { reports = n; });
  EXPECT_EQ(reports, 1);
  check(Case{id("full.flac"), 1, 15500, 17500, 1});
}

TEST(FailureReason, TheToolsOwnWords) {
  // The first text also mentions a decoding error, yet the empty fingerprint decides the cause. A
  // message that fits no known pattern falls back to "failed".
  const std::pair<const char*, const char*> cases[] = {
      {"ERROR: Error decoding audio frame (End of file)\nERROR: Empty fingerprint", "too_short"},
      {"ERROR: Could not find any audio stream in the file (Stream not found)", "no_audio"},
      {"ERROR: Could not open the input file (Invalid data found when processing input)", "undecodable"},
      {"fpcalc fehlgeschlagen", "failed"},
  };
  for (const auto& [message, reason] : cases)
    EXPECT_EQ(fingerprint::tool_failure_cause(message), reason) << message;
}

TEST(Run, CommitsAfterTheFirstAndEveryTwentiethFile) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  FakeTool fake("echo '{\"duration\": 1, \"fingerprint\": [1, 2, 3]}'");
  PhaseDb t;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 45; ++i) ids.push_back(t.add("/music/" + std::to_string(i) + ".mp3"));

  // At each report, the rows other connections see: committed after files 1, 21, 41, then at the end.
  std::vector<long long> visible;
  // A due commit happens before the report of that file: report 20 still sees 1 row, report 21
  // sees 21, and report 40 still sees 21.
  fingerprint::run(t.conn, [&](long long, long long) {
    visible.push_back(t.other.scalar("SELECT count(*) FROM files WHERE fp_done = 1").as_int());
  });
  std::vector<long long> expected;
  for (long long d = 1; d <= 45; ++d) expected.push_back(d >= 41 ? 41 : d >= 21 ? 21 : 1);
  EXPECT_EQ(visible, expected);
  EXPECT_EQ(t.other.scalar("SELECT count(*) FROM files WHERE fp_done = 1").as_int(), 45);
  // The last file was not due for a batch commit, so its stored items prove that the closing
  // commit wrote the whole row.
  EXPECT_EQ(fingerprint::from_blob(t.other.scalar("SELECT fp_raw FROM files WHERE id = ?", {ids[44]})),
            (Raw{1, 2, 3}));
}

TEST(Run, StopBetweenFilesAndBeforeTheFirst) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  FakeTool fake("echo '{\"duration\": 1, \"fingerprint\": [7, 8]}'");
  {
    PhaseDb t;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(t.add("/music/" + std::to_string(i) + ".mp3"));
    tonwart::StopFlag stop;
    long long reports = 0;
    fingerprint::run(
        t.conn,
        [&](long long d, long long) {
          ++reports;
          // Set from inside the callback, the flag takes effect before the next file: the third is
          // stored and reported, the fourth is not started.
          if (d == 3) stop.set();
        },
        &stop);
    EXPECT_EQ(reports, 3);
    // Files 2 and 3 were not yet due for a batch commit; the closing commit takes them along.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.done(ids[i]), i < 3 ? 1 : 0) << i;
    // The next run takes up the rest.
    stop.clear();
    fingerprint::run(t.conn, {}, &stop);
    for (auto id : ids) EXPECT_EQ(t.done(id), 1);
  }
  {
    PhaseDb t;
    const auto id = t.add("/music/a.mp3");
    t.conn.execute("INSERT INTO settings(key, value) VALUES('root', '/music')");  // staged by the caller
    tonwart::StopFlag stop;
    stop.set();
    long long reports = 0;
    fingerprint::run(
        t.conn, [&](long long, long long) { ++reports; }, &stop);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(t.done(id), 0);
    EXPECT_FALSE(t.conn.in_transaction());  // the closing commit happened
    // The closing commit also takes along what the caller had pending on the same connection, even
    // when no file was processed.
    EXPECT_EQ(db::get_setting(t.other, "root"), "/music");
  }
}

TEST(Run, MissingToolMarksEveryFileOnce) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  const fs::path fa = audio("a.flac"), fb = audio("other.flac");  // made while ffmpeg is on the path
  TempDir empty;
  ScopedPath path(empty.path().string());
  PhaseDb t;
  const auto a = t.add(fa.string());
  const auto b = t.add(fb.string());
  long long reports = 0;
  fingerprint::run(t.conn, [&](long long, long long) { ++reports; });
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(t.done(a), -1);
  EXPECT_EQ(t.done(b), -1);
  std::vector<long long> totals;
  fingerprint::run(t.conn, [&](long long, long long n) { totals.push_back(n); });
  // A mark of -1 takes a file out of the selection, so a later run does not try it again by
  // itself, even if the tool has turned up since.
  EXPECT_TRUE(totals.empty());  // nothing selected again
}

TEST(Run, FailedUpdateMarksTheFileAndFailedMarkEndsThePhase) {
  if (tool_shipped()) GTEST_SKIP() << "a bundled tool takes precedence over PATH";
  FakeTool fake("echo '{\"duration\": 1, \"fingerprint\": [1]}'");
  {
    PhaseDb t;
    // Storing the fingerprint of this one row fails inside the engine.
    t.conn.execute_script(
        "CREATE TRIGGER refuse_fp BEFORE UPDATE OF fp_raw ON files WHEN NEW.path = '/music/b.mp3' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto a = t.add("/music/a.mp3"), b = t.add("/music/b.mp3"), c = t.add("/music/c.mp3");
    fingerprint::run(t.conn);
    EXPECT_EQ(t.done(a), 1);
    EXPECT_EQ(t.done(b), -1);
    EXPECT_TRUE(t.other.scalar("SELECT fp_raw FROM files WHERE id = ?", {b}).is_null());
    EXPECT_EQ(t.done(c), 1);
  }
  {
    // Replaces the outer script on PATH until the block ends. Every file now fails, so run goes
    // straight to writing the mark.
    FakeTool failing("exit 1");
    PhaseDb t;
    // This time the mark itself is refused. There is no further fallback, so the database error
    // leaves run, and c is never reached.
    t.conn.execute_script(
        "CREATE TRIGGER refuse_mark BEFORE UPDATE OF fp_done ON files WHEN NEW.path = '/music/b.mp3' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto a = t.add("/music/a.mp3"), b = t.add("/music/b.mp3"), c = t.add("/music/c.mp3");
    EXPECT_THROW(fingerprint::run(t.conn), db::DbError);
    // Ends the transaction the failed run may have left open, so the checks below see only what
    // had been committed before the error.
    t.conn.rollback();
    EXPECT_EQ(t.done(a), -1);  // committed after the first file, so it stays
    EXPECT_EQ(t.done(b), 0);
    EXPECT_EQ(t.done(c), 0);
  }
}

}  // namespace
