#include "library/tags.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "common/error.h"
#include "library/tags_internal.h"
#include "platform/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;
using tonwart::platform::run_process;
using tonwart::testing::read_text;
using tonwart::testing::TempDir;
using tonwart::testing::write_text;
using namespace tonwart::tags;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

std::string u8(const char8_t* s) {
  return reinterpret_cast<const char*>(s);
}

// One audio file per kind ffmpeg can write, two seconds of sine with the usual tags, made once.
struct Kind {
  std::string file;
  std::vector<std::string> codec;
};
const std::vector<Kind> KINDS = {
    {"a.mp3", {"-c:a", "libmp3lame"}},
    {"a.flac", {"-c:a", "flac"}},
    {"a.ogg", {"-c:a", "libvorbis"}},
    {"a.opus", {"-c:a", "libopus"}},
    {"flac.oga", {"-c:a", "flac", "-f", "ogg"}},
    {"vorbis.oga", {"-c:a", "libvorbis", "-f", "ogg"}},
    {"a.m4a", {"-c:a", "aac"}},
    {"alac.m4a", {"-c:a", "alac"}},
    {"a.mp4", {"-c:a", "aac"}},
    {"a.wav", {"-c:a", "pcm_s16le"}},
    {"a.aiff", {"-c:a", "pcm_s16be", "-write_id3v2", "1"}},
    {"plain.aiff", {"-c:a", "pcm_s16be"}},
    {"a.wma", {"-c:a", "wmav2"}},
    {"a.aac", {"-c:a", "aac", "-f", "adts"}},
};

class TagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    originals_ = new TempDir();
    for (const Kind& kind : KINDS) {
      std::vector<std::string> argv = {
          "ffmpeg",     "-v",          "error",           "-y",          "-f",
          "lavfi",      "-i",          "sine=f=440:d=2",  "-metadata",   "artist=Künstler",
          "-metadata",  "title=Titel", "-metadata",       "album=Album", "-metadata",
          "genre=Jazz", "-metadata",   "date=2019-05-01", "-metadata",   "comment=Notiz"};
      argv.insert(argv.end(), kind.codec.begin(), kind.codec.end());
      argv.push_back((originals_->path() / kind.file).string());
      auto r = run_process(argv);
      ASSERT_EQ(r.exit_status, 0) << kind.file << ": " << r.err;
      // The same without any tag, so that an independent reader sees only what write() put there.
      std::vector<std::string> bare = {"ffmpeg",   "-v",        "error",          "-y",      "-f",
                                       "lavfi",    "-i",        "sine=f=440:d=2", "-fflags", "+bitexact",
                                       "-flags:a", "+bitexact", "-map_metadata",  "-1"};
      bare.insert(bare.end(), kind.codec.begin(), kind.codec.end());
      bare.push_back((originals_->path() / ("bare-" + kind.file)).string());
      r = run_process(bare);
      ASSERT_EQ(r.exit_status, 0) << kind.file << ": " << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete originals_;
    originals_ = nullptr;
  }
  void TearDown() override { test_seam::after_step = nullptr; }

  // A fresh copy of a fixture under `name` in this test's own folder.
  fs::path copy(const std::string& fixture, std::string name = {}) {
    fs::path to = dir_.path() / (name.empty() ? fixture : name);
    fs::copy_file(originals_->path() / fixture, to, fs::copy_options::overwrite_existing);
    return to;
  }
  // Names in the test folder that start with "." (where write() keeps its temporary files).
  std::vector<std::string> hidden() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }

  static TempDir* originals_;
  TempDir dir_;
};
TempDir* TagsTest::originals_ = nullptr;

TagSet tagset(std::optional<std::string> artist, std::optional<std::string> title,
              std::optional<std::string> album, std::optional<std::string> genre,
              std::optional<std::string> year, std::optional<std::string> comment) {
  TagSet t;
  t.artist = std::move(artist);
  t.title = std::move(title);
  t.album = std::move(album);
  t.genre = std::move(genre);
  t.year = std::move(year);
  t.comment = std::move(comment);
  return t;
}

// The container's tags as ffprobe sees them, names lower-cased.
std::map<std::string, std::string> probe(const fs::path& file) {
  auto r =
      run_process({"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, std::string> out;
  auto json = nlohmann::json::parse(r.out);
  // Ogg keeps its comments with the stream, the other containers with the file.
  std::vector<nlohmann::json> holders = {json["format"]};
  for (const auto& stream : json.value("streams", nlohmann::json::array())) holders.push_back(stream);
  for (const auto& holder : holders) {
    if (!holder.contains("tags")) continue;
    for (const auto& [key, value] : holder["tags"].items()) {
      std::string k = key;
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
      out.emplace(k, value.get<std::string>());
    }
  }
  return out;
}

// True when ffmpeg decodes the whole file without a complaint.
bool decodes(const fs::path& file) {
  auto r = run_process({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  return r.exit_status == 0 && r.err.empty();
}

std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tonwart::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- value cleaning, years, names ------------------------------------------------------------

TEST(TagsValues, CleanStripsUnicodeWhiteSpaceThenNul) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {std::string(" \0 \0\t", 5), " "},  // NULs go only after the white space
      {std::string("  \0\0", 4), std::nullopt},
      {std::string(" \0 ", 3), std::nullopt},
      {std::string("abc \0", 5), "abc "},  // the blank only reaches the end once the NUL goes
      {std::string("\0 x \0", 5), " x "},
      {u8(u8"\u3000Titel\u00a0\u2003"), "Titel"},  // ideographic space, no-break space, em space
      {u8(u8"\u200bx"), u8(u8"\u200bx")},          // zero-width space is no white space
      {"  mehrere  Wörter ", "mehrere  Wörter"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_clean(in), out) << (in ? *in : "(absent)");
}

TEST(TagsValues, YearIsFirst1800To2099AnywhereElseCleanedText) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"2019-05-01", "2019"},
      {"ca. 1975", "1975"},
      {"12000", "2000"},
      {"75", "75"},
      {"3000", "3000"},
      {"2100", "2100"},
      {"1799 oder 1801", "1801"},
      {" 2005 \t", "2005"},
      {std::string(" \0", 2), std::nullopt},
      {std::nullopt, std::nullopt},
      // Any decimal digit stands for \d, but the leading "1[89]" / "20" are ASCII.
      {u8(u8"ca. 19\u0668\u0664"), u8(u8"19\u0668\u0664")},                  // Arabic-Indic 8 and 4
      {u8(u8"20\uff10\uff18-01"), u8(u8"20\uff10\uff18")},                   // full-width 0 and 8
      {u8(u8"\u0661\u0669\u0668\u0664"), u8(u8"\u0661\u0669\u0668\u0664")},  // all Arabic-Indic: no year

      {u8(u8"\u3000unbekannt\u3000"), "unbekannt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_year(in), out) << (in ? *in : "(absent)");
}

TEST(TagsValues, AudioByExtensionOfTheNameOnly) {
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      // name, is_audio, path_is_mp3
      {"Song.FLAC", true, false},
      {"/m/a.b/Song.MP3", true, true},
      {"x.aif", true, false},
      {"x.opus", true, false},
      {"x.aac", true, false},
      {"song.mp3.part", false, false},
      {".mp3", false, false},
      {"cover.jpg", false, false},
      {"song.", false, false},
      {"mp3", false, false},
      {"/m/folder.mp3/song", false, false},
  };
  for (const auto& [name, audio, mp3] : cases) {
    EXPECT_EQ(is_audio(name), audio) << name;
    EXPECT_EQ(path_is_mp3(name), mp3) << name;
  }
}

TEST(TagsValues, BitRateInBitsPerSecondElseSizeOverDuration) {
  EXPECT_EQ(_bitrate(320, 200, 1), 320000);
  EXPECT_EQ(_bitrate(0, 200, 4'000'000), 160000);
  EXPECT_EQ(_bitrate(0, 3, 1000), 2666);  // cut toward zero
  EXPECT_EQ(_bitrate(0, 0, 4'000'000), 0);
}

TEST(TagsValues, TagSetFieldsByName) {
  TagSet t;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) t[FIELDS[i]] = std::to_string(i);
  EXPECT_EQ(t, tagset("0", "1", "2", "3", "4", "5"));
  EXPECT_THROW(t["rating"], std::out_of_range);
}

// ---- reading ----------------------------------------------------------------------------------

TEST_F(TagsTest, ReadsTheTagsFfmpegWroteInEveryContainer) {
  const TagSet all = tagset("Künstler", "Titel", "Album", "Jazz", "2019", "Notiz");
  const TagSet no_comment = tagset("Künstler", "Titel", "Album", "Jazz", "2019", std::nullopt);
  const TagSet none;
  const std::vector<std::pair<std::string, TagSet>> cases = {
      {"a.mp3", no_comment},  // ffmpeg writes the comment as TXXX, not COMM
      {"a.flac", all},
      {"a.ogg", all},
      {"a.opus", all},
      {"flac.oga", all},
      {"vorbis.oga", all},
      {"a.m4a", all},
      {"alac.m4a", all},
      {"a.mp4", all},
      {"a.aiff", no_comment},
      {"plain.aiff", none},
      {"a.wav", none},  // ffmpeg's WAV tags are RIFF INFO, which is not read
      // ffmpeg names the year "date" in ASF instead of WM/Year
      {"a.wma", tagset("Künstler", "Titel", "Album", "Jazz", std::nullopt, "Notiz")},
  };
  for (const auto& [file, expected] : cases) {
    const fs::path path = originals_->path() / file;
    EXPECT_EQ(read(path), expected) << file;
    // The scan's single opening reads the same tags and properties as the two separate ones.
    const Analysis both = analyse(path);
    const AudioInfo info = audio_info(path);
    EXPECT_EQ(both.tags, expected) << file;
    EXPECT_EQ(std::tie(both.info.fmt, both.info.duration, both.info.bitrate, both.info.lossless),
              std::tie(info.fmt, info.duration, info.bitrate, info.lossless))
        << file;
  }
}

// TagLib knows no format in a raw AAC stream; FFmpeg measures it, and it counts as audio without tags.
TEST_F(TagsTest, RawAacIsAudioWithoutTags) {
  // A steady stream, and one whose frames vary in size (its first frames do not tell the length).
  fs::path varying = dir_.path() / "varying.aac";
  auto made = run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=7", "-c:a",
                           "aac", "-q:a", "1", "-f", "adts", varying.string()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::vector<std::pair<fs::path, double>> cases = {{copy("a.aac"), 2.0}, {varying, 7.0}};
  for (const auto& [aac, seconds] : cases) {
    SCOPED_TRACE(aac.string());
    const std::string before = read_text(aac);
    EXPECT_EQ(read(aac), TagSet());
    AudioInfo info = audio_info(aac);
    EXPECT_EQ(info.fmt, "aac");
    EXPECT_FALSE(info.lossless);
    // The encoder's start-up frame adds 1024 samples (23 ms).
    EXPECT_NEAR(info.duration, seconds, 0.05);
    // The stream's own bytes over its length; the file holds nothing else.
    EXPECT_NEAR(static_cast<double>(info.bitrate), static_cast<double>(before.size()) * 8 / info.duration,
                0.02 * static_cast<double>(info.bitrate));
    EXPECT_EQ(what_of([&] {
                write(aac, {{"title", "x"}});
              }),
              "Dieses Dateiformat kann keine Tags aufnehmen: " + aac.string());
    EXPECT_TRUE(read_text(aac) == before);
    EXPECT_THAT(hidden(), ElementsAre());
  }
  // Neither TagLib nor FFmpeg's reader of AAC streams takes these.
  fs::path garbage = dir_.path() / "kaputt.aac";
  write_text(garbage, std::string(4096, '\x5a') + "kein Ton");
  fs::path empty = dir_.path() / "leer.aac";
  write_text(empty, "");
  fs::path ac3 = dir_.path() / "ac3.aac";  // audio FFmpeg knows, but no AAC stream
  made = run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "ac3",
                      "-f", "ac3", ac3.string()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  for (const fs::path& file : {garbage, empty, ac3}) {
    SCOPED_TRACE(file.string());
    const std::string message = "Kein unterstütztes Audioformat: " + file.string();
    EXPECT_EQ(what_of([&] { read(file); }), message);
    EXPECT_EQ(what_of([&] { audio_info(file); }), message);
    EXPECT_EQ(what_of([&] { write(file, {{"title", "x"}}); }), message);
  }
  EXPECT_THAT(hidden(), ElementsAre());
}

TEST_F(TagsTest, MissingOrForeignFilesFail) {
  fs::path missing = dir_.path() / "fehlt.mp3";
  EXPECT_THAT(what_of([&] { read(missing); }), HasSubstr(missing.string()));
  EXPECT_THAT(what_of([&] { read(missing); }), HasSubstr(std::strerror(ENOENT)));
  EXPECT_THAT(what_of([&] { write(missing, {{"title", "x"}}); }), HasSubstr(std::strerror(ENOENT)));
  EXPECT_FALSE(fs::exists(missing));

  fs::path text = dir_.path() / "kein.mp3";
  write_text(text, "dies ist kein Ton\n");
  EXPECT_EQ(what_of([&] { read(text); }), "Kein unterstütztes Audioformat: " + text.string());
  EXPECT_EQ(what_of([&] {
              write(text, {{"title", "x"}});
            }),
            "Kein unterstütztes Audioformat: " + text.string());
  EXPECT_EQ(read_text(text), "dies ist kein Ton\n");
  EXPECT_THAT(hidden(), ElementsAre());
}

TEST_F(TagsTest, BlankAndNulValuesAsTheFileHoldsThem) {
  fs::path flac = copy("a.flac");
  {
    TagLib::FLAC::File f(flac.c_str());
    f.xiphComment()->addField("ARTIST", TagLib::String(std::string(" \0 \0", 4), TagLib::String::UTF8));
    f.xiphComment()->addField("TITLE", TagLib::String(std::string("Titel \0", 7), TagLib::String::UTF8));
    f.xiphComment()->addField("ALBUM", TagLib::String(u8(u8"\u3000Album\u3000"), TagLib::String::UTF8));
    ASSERT_TRUE(f.save());
  }
  TagSet t = read(flac);
  EXPECT_EQ(t.artist, std::nullopt);
  // TagLib ends a text at its first NUL, so the blank before it reaches the end and is cleaned away.
  EXPECT_EQ(t.title, "Titel");
  EXPECT_EQ(t.album, "Album");
}

// ---- writing ----------------------------------------------------------------------------------

TEST_F(TagsTest, WritesAndDeletesInEveryContainer) {
  const std::string artist = u8(u8"Ärzte – 東京");
  // Where ffprobe shows the year; ASF has no common name for WM/Year.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.mp3", "date"},    {"a.flac", "date"},     {"a.ogg", "date"},      {"a.opus", "date"},
      {"flac.oga", "date"}, {"vorbis.oga", "date"}, {"a.m4a", "date"},      {"alac.m4a", "date"},
      {"a.mp4", "date"},    {"a.wav", "date"},      {"plain.aiff", "date"}, {"a.wma", "wm/year"},
  };
  for (const auto& [fixture, year_key] : cases) {
    SCOPED_TRACE(fixture);
    fs::path file = copy("bare-" + fixture, fixture);
    ASSERT_EQ(read(file), TagSet());
    write(file, {{"artist", artist},
                 {"title", "Neu"},
                 {"album", "Platte"},
                 {"genre", "Rock"},
                 {"year", "1984"},
                 {"comment", "Schön"}});
    EXPECT_EQ(read(file), tagset(artist, "Neu", "Platte", "Rock", "1984", "Schön"));
    auto seen = probe(file);
    EXPECT_EQ(seen["artist"], artist);
    EXPECT_EQ(seen["title"], "Neu");
    EXPECT_EQ(seen["album"], "Platte");
    EXPECT_EQ(seen["genre"], "Rock");
    EXPECT_EQ(seen[year_key], "1984");
    EXPECT_EQ(seen["comment"], "Schön");
    EXPECT_TRUE(decodes(file));

    // Only the named fields change; absent and "" both delete.
    write(file, {{"title", std::nullopt}, {"comment", ""}, {"genre", "Blues"}});
    EXPECT_EQ(read(file), tagset(artist, std::nullopt, "Platte", "Blues", "1984", std::nullopt));
    seen = probe(file);
    EXPECT_EQ(seen.count("title"), 0u);
    EXPECT_EQ(seen.count("comment"), 0u);
    EXPECT_EQ(seen["genre"], "Blues");
    EXPECT_TRUE(decodes(file));
    EXPECT_THAT(hidden(), ElementsAre());
  }
}

TEST_F(TagsTest, NewValuesAreWrittenUncleaned) {
  fs::path file = copy("a.flac");
  write(file, {{"year", "2019-05-01"}, {"title", " x "}});
  auto seen = probe(file);
  EXPECT_EQ(seen["date"], "2019-05-01");
  EXPECT_EQ(seen["title"], " x ");
  EXPECT_EQ(read(file).year, "2019");
}

TEST_F(TagsTest, UnknownFieldsAreRefusedBeforeTheFileIsTouched) {
  fs::path file = copy("a.mp3");
  std::string before = read_text(file);
  EXPECT_EQ(what_of([&] {
              write(file, {{"rating", "5"}, {"title", "x"}});
            }),
            "Unbekannte Felder: {'rating'}");
  std::string both = what_of([&] { write(file, {{"x", "1"}, {"rating", "5"}}); });
  EXPECT_TRUE(both == "Unbekannte Felder: {'rating', 'x'}" || both == "Unbekannte Felder: {'x', 'rating'}")
      << both;
  // Even a missing file is not looked at first.
  EXPECT_EQ(what_of([&] {
              write(dir_.path() / "fehlt.mp3", {{"Title", "x"}});
            }),
            "Unbekannte Felder: {'Title'}");
  EXPECT_TRUE(read_text(file) == before);
  EXPECT_THAT(hidden(), ElementsAre());
}

// MP3s with COMM frames as players leave them, made through TagLib (ffmpeg writes no COMM).
struct Comm {
  std::string description, language, text;
  bool operator==(const Comm&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Comm& c) {
  return os << "{" << c.description << "|" << c.language << "|" << c.text << "}";
}

void put_comments(const fs::path& mp3, const std::vector<Comm>& comments) {
  TagLib::MPEG::File f(mp3.c_str());
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
  for (const Comm& c : comments) {
    auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    frame->setDescription(TagLib::String(c.description, TagLib::String::UTF8));
    frame->setLanguage(TagLib::ByteVector(c.language.data(), 3));
    frame->setText(TagLib::String(c.text, TagLib::String::UTF8));
    tag->addFrame(frame);
  }
  ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4));
}

std::vector<Comm> comments_of(const fs::path& mp3) {
  TagLib::MPEG::File f(mp3.c_str());
  std::vector<Comm> out;
  for (auto* frame : f.ID3v2Tag()->frameList("COMM")) {
    auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
    out.push_back({c->description().to8Bit(true), std::string(c->language().data(), c->language().size()),
                   c->text().to8Bit(true)});
  }
  return out;
}

TEST_F(TagsTest, Id3CommentIsTheFirstPlainCommFrame) {
  struct Case {
    std::string name;
    std::vector<Comm> frames;
    std::optional<std::string> read;
    std::optional<std::string> write;  // the comment written next
    std::vector<Comm> after;           // the COMM frames then
  };
  const Comm player{"iTunNORM", "eng", "0000 1111"};
  const Comm lower{"comment", "eng", "klein"};
  const std::vector<Case> cases = {
      {"second frame is the plain one",
       {player, {"Comment", "eng", "zweiter"}},
       "zweiter",
       "neu",
       {player, {"", "deu", "neu"}}},
      {"lower-case description is someone else's", {lower}, std::nullopt, "neu", {lower, {"", "deu", "neu"}}},
      {"empty comment removes every plain frame, any language",
       {{"", "eng", "eins"}, lower, {"Comment", "fra", "deux"}},
       "eins",
       "",
       {lower}},
      {"a blank plain frame ends the search",
       {{"", "eng", " "}, {"Comment", "eng", "später"}},
       std::nullopt,
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path mp3 = copy("a.mp3");
    put_comments(mp3, c.frames);
    EXPECT_EQ(read(mp3).comment, c.read);
    write(mp3, {{"comment", c.write}});
    EXPECT_EQ(comments_of(mp3), c.after);
  }
}

TEST_F(TagsTest, Mp3IsSavedAsId3v23WithItsYear) {
  // A time stamp becomes TYER (+TDAT); any other text, which TagLib's conversion would cut or drop,
  // goes into TYER unchanged (ffmpeg shows only four-digit years from there).
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      // written, read back, ffprobe shows it
      {"2019-05-01", "2019", true},
      {"1984", "1984", true},
      {"ca. 1975", "1975", false},
      {"75", "75", false}};
  for (const auto& [written, year, shown] : cases) {
    SCOPED_TRACE(written);
    fs::path mp3 = copy("a.mp3");
    write(mp3, {{"year", written}});
    {
      TagLib::MPEG::File f(mp3.c_str());
      EXPECT_EQ(f.ID3v2Tag()->header()->majorVersion(), 3u);
    }
    EXPECT_EQ(read(mp3).year, year);
    // A later change of another field keeps the year.
    write(mp3, {{"title", "wieder"}});
    EXPECT_EQ(read(mp3).year, year);
    if (shown) {
      EXPECT_THAT(probe(mp3)["date"], HasSubstr(year));
    }
  }
}

// The fields of an MP3's ID3v1 tag as its bytes stand, trailing NULs cut off; empty when it has none.
std::map<std::string, std::string> id3v1_fields(const fs::path& mp3) {
  const std::string data = read_text(mp3);
  if (data.size() < 128 || data.compare(data.size() - 128, 3, "TAG") != 0) return {};
  const std::string block = data.substr(data.size() - 128);
  auto text = [&](std::size_t at, std::size_t size) {
    std::string s = block.substr(at, size);
    return s.substr(0, s.find_last_not_of('\0') + 1);
  };
  const bool track = block[125] == '\0' && block[126] != '\0';  // ID3v1.1
  return {{"title", text(3, 30)},
          {"artist", text(33, 30)},
          {"album", text(63, 30)},
          {"year", text(93, 4)},
          {"comment", text(97, track ? 28 : 30)},
          {"track", track ? std::to_string(static_cast<unsigned char>(block[126])) : ""},
          {"genre", std::to_string(static_cast<unsigned char>(block[127]))}};
}

// An MP3 with an ID3v1 tag (ID3v1.1: with a track) and, unless `v1_only`, the same values in ID3v2.
void put_id3v1(const fs::path& mp3, bool v1_only) {
  TagLib::MPEG::File f(mp3.c_str());
  for (TagLib::Tag* tag : {static_cast<TagLib::Tag*>(f.ID3v1Tag(true)),
                           v1_only ? nullptr : static_cast<TagLib::Tag*>(f.ID3v2Tag(true))}) {
    if (!tag) continue;
    tag->setTitle("Alter Titel");
    tag->setArtist(TagLib::String(u8(u8"Alter Künstler"), TagLib::String::UTF8));
    tag->setAlbum("Album");
    tag->setYear(1980);
    tag->setComment("Alte Notiz");
    tag->setGenre("Pop");
    tag->setTrack(7);
  }
  // ffmpeg leaves an empty ID3v2 tag even in a bare file; an old file has none.
  ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v1 | (v1_only ? 0 : TagLib::MPEG::File::ID3v2),
                     v1_only ? TagLib::File::StripOthers : TagLib::File::StripNone, TagLib::ID3v2::v4,
                     TagLib::File::DoNotDuplicate));
}

// Players that read only ID3v1 see what the ID3v2 tag now says, as far as ID3v1 can hold it.
TEST_F(TagsTest, Id3v1FollowsTheWrittenValues) {
  const std::map<std::string, std::string> before = {
      {"title", "Alter Titel"}, {"artist", "Alter K\xfcnstler"}, {"album", "Album"},
      {"year", "1980"},         {"comment", "Alte Notiz"},       {"track", "7"},
      {"genre", "13"}};
  struct Case {
    std::string name;
    Changes changes;
    std::map<std::string, std::string> differs;  // the ID3v1 fields that differ from `before` then
  };
  const std::vector<Case> cases = {
      {"Latin-1, others become ?, cut to 30 bytes",
       {{"title", u8(u8"Grüße aus Köln – 東京 und noch viel mehr")}},
       {{"title",
         "Gr\xfc\xdf"
         "e aus K\xf6ln ? ?? und noch v"}}},
      {"composed first", {{"artist", u8(u8"Cafe\u0301 Me\u0301lange")}}, {{"artist", "Caf\xe9 M\xe9lange"}}},
      {"the comment leaves room for the track",
       {{"comment", "Eine Notiz, die zu lang ist, um ganz hineinzupassen"}},
       {{"comment", "Eine Notiz, die zu lang ist,"}}},
      {"year from a date", {{"year", "2019-05-01"}}, {{"year", "2019"}}},
      {"year found in text", {{"year", "ca. 1975"}}, {{"year", "1975"}}},
      {"no four-digit year: left as it was", {{"year", "75"}}, {}},
      {"genre by its number", {{"genre", "Rock"}}, {{"genre", "17"}}},
      {"a genre without a number: left as it was", {{"genre", "Schlager-Mix"}}, {}},
      {"deleted fields are cleared",
       {{"title", std::nullopt}, {"year", ""}, {"genre", std::nullopt}, {"comment", ""}},
       {{"title", ""}, {"year", ""}, {"genre", "255"}, {"comment", ""}}},
  };
  for (bool v1_only : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (v1_only ? " (ID3v1 only before)" : ""));
      fs::path mp3 = copy("bare-a.mp3", "v1.mp3");
      put_id3v1(mp3, v1_only);
      ASSERT_EQ(id3v1_fields(mp3), before);
      write(mp3, c.changes);
      auto expected = before;
      for (const auto& [field, value] : c.differs) expected[field] = value;
      EXPECT_EQ(id3v1_fields(mp3), expected);
      // The ID3v2 tag holds the values in full.
      TagSet now = read(mp3);
      for (const auto& [field, value] : c.changes) {
        if (field == "year" && value && value->size() > 4) continue;  // read as its year, as shown above
        EXPECT_EQ(now[field], value && !value->empty() ? value : std::nullopt) << field;
      }
      if (v1_only) {
        EXPECT_EQ(now.album, "Album");  // taken over from ID3v1 into the new ID3v2 tag
      }
      EXPECT_TRUE(decodes(mp3));
    }
  }
  // A file without an ID3v1 tag gets none.
  fs::path plain = copy("a.mp3");
  write(plain, {{"title", "Neu"}, {"genre", "Rock"}});
  EXPECT_TRUE(id3v1_fields(plain).empty());
}

// ---- putting back what a write replaced ------------------------------------------------------

// Every tag entry of a file as TagLib sees it, one text each. The comment frames that read as the
// comment keep their order (the first one is the comment); everything else is a set.
struct Raw {
  std::vector<std::string> comments;
  std::multiset<std::string> others;
  std::string id3v1;
  bool operator==(const Raw&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Raw& r) {
  os << "comments:";
  for (const auto& c : r.comments) os << " [" << c << "]";
  os << " others:";
  for (const auto& o : r.others) os << " [" << o << "]";
  return os << " id3v1: " << r.id3v1.size() << " bytes";
}

std::string joined(const TagLib::StringList& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : "/") + s.to8Bit(true);
  return out;
}

Raw raw_of(const fs::path& file) {
  Raw out;
  auto id3 = [&](TagLib::ID3v2::Tag* tag) {
    if (!tag) return;
    for (auto* frame : tag->frameList()) {
      const std::string id(frame->frameID().data(), frame->frameID().size());
      if (auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame)) {
        const std::string desc = c->description().to8Bit(true);
        std::string entry = desc + "|" + std::string(c->language().data(), 3) + "|" + c->text().to8Bit(true);
        if (desc.empty() || desc == "Comment")
          out.comments.push_back(entry);
        else
          out.others.insert("COMM|" + entry);
      } else if (auto* t = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
        out.others.insert(id + "|" + joined(t->fieldList()));
      } else {
        out.others.insert(id);
      }
    }
  };
  const std::string ext = file.extension().string();
  if (ext == ".mp3") {
    TagLib::MPEG::File f(file.c_str());
    id3(f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
    const std::string data = read_text(file);
    if (data.compare(data.size() - 128, 3, "TAG") == 0) out.id3v1 = data.substr(data.size() - 128);
  } else if (ext == ".wav") {
    TagLib::RIFF::WAV::File f(file.c_str());
    id3(f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
  } else if (ext == ".m4a") {
    TagLib::MP4::File f(file.c_str());
    for (const auto& [key, item] : f.tag()->itemMap())
      out.others.insert(key.to8Bit(true) + "=" + joined(item.toStringList()));
  } else if (ext == ".wma") {
    TagLib::ASF::File f(file.c_str());
    out.others.insert("title=" + f.tag()->title().to8Bit(true));
    out.others.insert("artist=" + f.tag()->artist().to8Bit(true));
    out.others.insert("comment=" + f.tag()->comment().to8Bit(true));
    for (const auto& [key, list] : f.tag()->attributeListMap())
      for (const auto& a : list)
        out.others.insert(key.to8Bit(true) + "=" + std::to_string(a.type()) + ":" +
                          (a.type() == TagLib::ASF::Attribute::UnicodeType
                               ? a.toString().to8Bit(true)
                               : std::to_string(a.toULongLong())) +
                          "@" + std::to_string(a.language()) + "/" + std::to_string(a.stream()));
  } else {
    std::unique_ptr<TagLib::File> f;
    TagLib::Ogg::XiphComment* xiph = nullptr;
    if (ext == ".flac") {
      auto* flac = new TagLib::FLAC::File(file.c_str());
      f.reset(flac);
      xiph = flac->xiphComment();
    } else {
      auto* ogg = new TagLib::Ogg::Vorbis::File(file.c_str());
      f.reset(ogg);
      xiph = ogg->tag();
    }
    for (const auto& [key, values] : xiph->fieldListMap())
      out.others.insert(key.to8Bit(true) + "=" + joined(values));
  }
  return out;
}

TagLib::ID3v2::Frame* text_frame(const char* id, std::initializer_list<const char*> values) {
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(id, 4), TagLib::String::UTF8);
  TagLib::StringList list;
  for (const char* v : values) list.append(TagLib::String(v, TagLib::String::UTF8));
  frame->setText(list);
  return frame;
}

TagLib::ID3v2::Frame* comm_frame(const char* description, const char* language, const char* text) {
  auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
  frame->setDescription(description);
  frame->setLanguage(TagLib::ByteVector(language, 3));
  frame->setText(TagLib::String(text, TagLib::String::UTF8));
  return frame;
}

// Files with several entries where a write keeps one: several comment frames, several genre frames,
// value lists, a comment only in "description". Writing and then restoring what capture() kept gives
// back every entry as it was, also in an ID3v1 tag beside the ID3v2 tag.
TEST_F(TagsTest, RestorePutsBackExactlyWhatAWriteReplaced) {
  struct Case {
    std::string fixture;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"bare-a.mp3",
       [](const fs::path& p) {
         put_id3v1(p, false);
         TagLib::MPEG::File f(p.c_str());
         TagLib::ID3v2::Tag* tag = f.ID3v2Tag();
         tag->removeFrames("COMM");
         tag->removeFrames("TCON");
         for (auto* frame : {comm_frame("", "eng", "Erster"), comm_frame("iTunNORM", "eng", "0000"),
                             comm_frame("Comment", "deu", "Zweiter"), comm_frame("", "\0\0\0", "Dritter"),
                             text_frame("TCON", {"Jazz"}), text_frame("TCON", {"Blues"})})
           tag->addFrame(frame);
         ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3));
       },
       {"comment", "genre", "year", "title"}},
      {"bare-a.wav",
       [](const fs::path& p) {
         TagLib::RIFF::WAV::File f(p.c_str());
         for (auto* frame :
              {text_frame("TPE1", {"Anna", u8(u8"Bärbel").c_str()}), text_frame("TCON", {"Jazz"}),
               text_frame("TCON", {"Blues"}), comm_frame("Comment", "eng", "Notiz")})
           f.ID3v2Tag()->addFrame(frame);
         ASSERT_TRUE(f.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4));
       },
       {"artist", "genre", "comment"}},
      {"a.m4a",
       [](const fs::path& p) {
         TagLib::MP4::File f(p.c_str());
         f.tag()->setItem(
             "\xA9"
             "cmt",
             TagLib::StringList(TagLib::String("Eins")).append("Zwei"));
         f.tag()->removeItem(
             "\xA9"
             "gen");
         ASSERT_TRUE(f.save());
       },
       {"comment", "genre"}},
      {"a.wma",
       [](const fs::path& p) {
         // TagLib saves the values of one name in two places of the file and reads them back in
         // another order each time, so the genre has a single value here.
         TagLib::ASF::File f(p.c_str());
         f.tag()->setAttribute("WM/Genre", TagLib::ASF::Attribute(TagLib::String("Jazz")));
         f.tag()->setAttribute("WM/Year", TagLib::ASF::Attribute(1984u));
         ASSERT_TRUE(f.save());
       },
       {"comment", "genre", "year", "title"}},
      {"a.flac",
       [](const fs::path& p) {
         TagLib::FLAC::File f(p.c_str());
         f.xiphComment()->removeFields("COMMENT");
         f.xiphComment()->addField("DESCRIPTION", "Beschreibung");
         f.xiphComment()->addField("GENRE", "Blues", false);
         ASSERT_TRUE(f.save());
       },
       {"comment", "genre"}},
      {"a.ogg",
       [](const fs::path& p) {
         TagLib::Ogg::Vorbis::File f(p.c_str());
         f.tag()->addField("COMMENT", "Zwei", false);
         ASSERT_TRUE(f.save());
       },
       {"comment", "year"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    fs::path file = copy(c.fixture, "x" + fs::path(c.fixture).extension().string());
    c.prepare(file);
    const Raw before = raw_of(file);
    const TagSet values = read(file);
    Capture captured = capture(file, c.fields);
    EXPECT_EQ(captured.values, values);
    ASSERT_EQ(captured.entries.size(), c.fields.size());

    Changes changes;
    for (const auto& field : c.fields) changes.emplace_back(field, field == "year" ? "" : "Neu");
    write(file, changes);
    ASSERT_NE(raw_of(file), before);
    restore(file, captured.entries);
    EXPECT_EQ(raw_of(file), before);
    EXPECT_EQ(read(file), values);
    EXPECT_TRUE(decodes(file));
    EXPECT_THAT(hidden(), ElementsAre());
  }
}

// Fields without entries are written in the same write, as write() would.
TEST_F(TagsTest, RestoreWritesPlainValuesInTheSameWrite) {
  fs::path flac = copy("a.flac");
  Capture captured = capture(flac, {"comment"});
  write(flac, {{"comment", "Neu"}, {"genre", "Rock"}});
  static int saves = 0;
  saves = 0;
  test_seam::after_step = [](test_seam::WriteStep step, const fs::path&) {
    saves += step == test_seam::WriteStep::saved;
  };
  restore(flac, captured.entries, {{"genre", std::nullopt}, {"title", "Anders"}});
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(read(flac), tagset(u8(u8"Künstler"), "Anders", "Album", std::nullopt, "2019", "Notiz"));
}

TEST_F(TagsTest, RestoreRefusesWhatDoesNotFitBeforeTouchingTheFile) {
  fs::path mp3 = copy("a.mp3");
  fs::path flac = copy("a.flac");
  const Entries from_mp3 = capture(mp3, {"comment"}).entries;
  const std::string before = read_text(flac);
  const std::vector<std::pair<Entries, std::string>> cases = {
      {from_mp3, "Gesicherte Tags passen nicht zum Format der Datei: " + flac.string()},
      {{{"comment", "kein JSON"}}, "Gesicherte Tags nicht lesbar: " + flac.string()},
      {{{"comment", R"({"container": "vorbis"})"}}, "Gesicherte Tags nicht lesbar: " + flac.string()},
      {{{"comment", R"({"container": "vorbis", "values": [1]})"}},
       "Gesicherte Tags nicht lesbar: " + flac.string()},
      {{{"rating", R"({"container": "vorbis", "values": []})"}}, "Unbekannte Felder: {'rating'}"},
  };
  for (const auto& [entries, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(what_of([&] { restore(flac, entries); }), message);
    EXPECT_TRUE(read_text(flac) == before);
    EXPECT_THAT(hidden(), ElementsAre());
  }
  // A bad encoding in an ID3 frame is no better.
  std::string bad = from_mp3.front().second;
  ASSERT_NE(bad.find("\"frames\""), std::string::npos);
  bad =
      R"({"container": "id3v2", "frames": [{"encoding": 9, "language": "eng", "description": "", "text": "x"}]})";
  EXPECT_EQ(what_of([&] {
              restore(mp3, {{"comment", bad}});
            }),
            "Gesicherte Tags nicht lesbar: " + mp3.string());
  // Audio without tags has nothing to capture.
  EXPECT_EQ(capture(copy("a.aac"), {"comment"}).entries, Entries());
  EXPECT_EQ(what_of([&] { capture(mp3, {"rating"}); }), "Unbekannte Felder: {'rating'}");
}

TEST_F(TagsTest, AiffAndWavGetAnId3v24TagOnFirstWrite) {
  for (const std::string fixture : {"plain.aiff", "a.wav"}) {
    SCOPED_TRACE(fixture);
    fs::path file = copy(fixture);
    auto version = [&]() -> unsigned {
      if (fixture == "a.wav") {
        TagLib::RIFF::WAV::File f(file.c_str());
        return f.hasID3v2Tag() ? f.ID3v2Tag()->header()->majorVersion() : 0;
      }
      TagLib::RIFF::AIFF::File f(file.c_str());
      return f.hasID3v2Tag() ? f.tag()->header()->majorVersion() : 0;
    };
    ASSERT_EQ(version(), 0u);
    write(file, {{"title", "Erster"}});
    EXPECT_EQ(version(), 4u);
    EXPECT_EQ(read(file).title, "Erster");
  }
  // RIFF INFO written by ffmpeg stays beside the new tag.
  fs::path wav = copy("a.wav");
  write(wav, {{"album", "Neu"}});
  TagLib::RIFF::WAV::File f(wav.c_str());
  EXPECT_TRUE(f.hasInfoTag());
  EXPECT_EQ(f.InfoTag()->title().to8Bit(true), "Titel");
}

TEST_F(TagsTest, VorbisCommentFallsBackToDescription) {
  fs::path flac = copy("a.flac");
  {
    TagLib::FLAC::File f(flac.c_str());
    f.xiphComment()->removeFields("COMMENT");
    f.xiphComment()->removeFields("DESCRIPTION");
    f.xiphComment()->addField("Description", "Beschreibung");  // any case of letters
    ASSERT_TRUE(f.save());
  }
  EXPECT_EQ(read(flac).comment, "Beschreibung");
  write(flac, {{"comment", "Kommentar"}});
  EXPECT_EQ(read(flac).comment, "Kommentar");
  {
    TagLib::FLAC::File f(flac.c_str());
    EXPECT_EQ(f.xiphComment()->fieldListMap()["DESCRIPTION"].toString().to8Bit(true), "Beschreibung");
  }
  write(flac, {{"comment", std::nullopt}});
  EXPECT_EQ(read(flac).comment, "Beschreibung");
}

// ---- audio properties -------------------------------------------------------------------------

TEST_F(TagsTest, AudioInfoNamesTheFormatAndLosslessness) {
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
      // fixture, copied as, fmt, lossless
      {"a.aiff", "x.AIF", "aiff", true},  {"flac.oga", "x.oga", "ogg", false},
      {"alac.m4a", "x.m4a", "m4a", true}, {"a.m4a", "y.m4a", "m4a", false},
      {"a.flac", "x.flac", "flac", true}, {"a.wav", "x.wav", "wav", true},
      {"a.mp3", "x.mp3", "mp3", false},   {"a.opus", "x.opus", "opus", false},
      {"a.wma", "x.wma", "wma", false},   {"a.mp4", "x.mp4", "mp4", false},
  };
  for (const auto& [fixture, name, fmt, lossless] : cases) {
    SCOPED_TRACE(name);
    AudioInfo info = audio_info(copy(fixture, name));
    EXPECT_EQ(info.fmt, fmt);
    EXPECT_EQ(info.lossless, lossless);
    if (fixture == "flac.oga") continue;  // TagLib reports neither length nor bit rate for FLAC in Ogg
    EXPECT_NEAR(info.duration, 2.0, 0.1);
    EXPECT_GT(info.bitrate, 5000);
    EXPECT_EQ(info.bitrate % 1000, 0);  // reported in kb/s
  }
  AudioInfo pcm = audio_info(originals_->path() / "a.wav");
  EXPECT_EQ(pcm.bitrate, 705000 + 1000);  // 44.1 kHz × 16 bit, as TagLib rounds it
}

// ---- the crash-safe write -----------------------------------------------------------------------

struct StepFailure : std::runtime_error {
  StepFailure() : std::runtime_error("eingespeister Fehler") {}
};
test_seam::WriteStep failing_step;
void fail_at(test_seam::WriteStep step, const fs::path&) {
  if (step == failing_step) throw StepFailure();
}

TEST_F(TagsTest, AFailureAtAnyStepLeavesTheOriginalAndNoTemporary) {
  for (auto step : {test_seam::WriteStep::copied, test_seam::WriteStep::saved, test_seam::WriteStep::synced,
                    test_seam::WriteStep::attributes_copied}) {
    SCOPED_TRACE(static_cast<int>(step));
    for (const std::string fixture : {"a.mp3", "a.flac", "a.m4a"}) {
      fs::path file = copy(fixture);
      std::string before = read_text(file);
      failing_step = step;
      test_seam::after_step = fail_at;
      EXPECT_THROW(write(file, {{"title", "nie"}}), StepFailure);
      test_seam::after_step = nullptr;
      EXPECT_TRUE(read_text(file) == before) << fixture;
      EXPECT_THAT(hidden(), ElementsAre());
    }
  }
  // TagLib failing on the copy: a truncated copy cannot be opened.
  fs::path file = copy("a.mp3");
  std::string before = read_text(file);
  test_seam::after_step = [](test_seam::WriteStep step, const fs::path& temporary) {
    if (step == test_seam::WriteStep::copied) fs::resize_file(temporary, 0);
  };
  EXPECT_EQ(what_of([&] {
              write(file, {{"title", "nie"}});
            }),
            "Kein unterstütztes Audioformat: " + file.string());
  EXPECT_TRUE(read_text(file) == before);
  EXPECT_THAT(hidden(), ElementsAre());
}

// Another program saves the file while a write prepares its new version. Whether it replaced the
// file by a rename, wrote into it, or only changed its mode, its version stays exactly as it left
// it, the write is dropped without a trace, and the failure says why as a cause of its own.
namespace other_program {
fs::path file, version;  // the file being written, and the bytes the other program saves
void (*save)(const fs::path& file) = nullptr;
test_seam::WriteStep at;
bool done = false;
void interfere(test_seam::WriteStep step, const fs::path&) {
  if (step != at || done) return;
  done = true;
  save(file);
}
void replace_by_rename(const fs::path& f) {
  const fs::path beside = f.parent_path() / "andere-sicherung.tmp";
  fs::copy_file(version, beside, fs::copy_options::overwrite_existing);
  fs::rename(beside, f);
}
void write_in_place(const fs::path& f) {
  write_text(f, read_text(version));
}
// One byte of the audio changed where it lies, and the modification time set back as it was: only
// the change time tells.
void write_in_place_keeping_size_and_time(const fs::path& f) {
  const auto time = fs::last_write_time(f);
  const std::string bytes = read_text(f);
  const off_t middle = static_cast<off_t>(bytes.size() / 2);
  const char byte = static_cast<char>(bytes[static_cast<std::size_t>(middle)] ^ 0x5a);
  const int fd = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, &byte, 1, middle), 1);
  ::close(fd);
  fs::last_write_time(f, time);
}
void change_mode(const fs::path& f) {
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
}
}  // namespace other_program

TEST_F(TagsTest, ASaveByAnotherProgramMeanwhileIsNeverOverwritten) {
  struct Case {
    const char* what;
    void (*save)(const fs::path&);
    bool new_bytes;  // whether the other program's save brings other bytes
  };
  const std::vector<Case> cases = {
      {"replaced by a rename", other_program::replace_by_rename, true},
      {"written in place", other_program::write_in_place, true},
      {"written in place, size and time kept", other_program::write_in_place_keeping_size_and_time, true},
      {"only its mode changed", other_program::change_mode, false},
  };
  for (const auto step : {test_seam::WriteStep::copied, test_seam::WriteStep::attributes_copied}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at step " + std::to_string(static_cast<int>(step)));
      const fs::path file = copy("a.mp3", "Lied.mp3");
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      other_program::file = file;
      other_program::version = copy("bare-a.mp3", "Fassung.mp3");
      other_program::save = c.save;
      other_program::at = step;
      other_program::done = false;
      const std::string before = read_text(file);
      test_seam::after_step = other_program::interfere;
      std::string message = "(no error)";
      try {
        write(file, {{"title", "Unsere"}});
      } catch (const FileChanged& e) {
        message = e.what();
      }
      test_seam::after_step = nullptr;
      EXPECT_TRUE(other_program::done);
      EXPECT_EQ(message, "Die Datei wurde inzwischen von einem anderen Programm geändert: " + file.string());
      const std::string now = read_text(file);
      if (c.new_bytes) {
        if (c.save == other_program::write_in_place_keeping_size_and_time) {
          EXPECT_EQ(now.size(), before.size());
          EXPECT_TRUE(now != before);
        } else {
          EXPECT_TRUE(now == read_text(other_program::version));
        }
      } else {
        EXPECT_TRUE(now == before);
        EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      }
      EXPECT_NE(read(file).title, "Unsere");
      EXPECT_THAT(hidden(), ElementsAre());
      fs::remove(other_program::version);
    }
  }
}

// A write through the descriptors a check opened acts on the folder and the file they opened,
// wherever their path leads by now: a folder on the way swapped for a link to another folder that
// holds a song of the same name leaves that song alone.
TEST_F(TagsTest, WritingThroughDescriptorsActsOnTheFolderTheyOpened) {
  const fs::path folder = dir_.path() / "S", parked = dir_.path() / "geparkt", other = dir_.path() / "privat";
  fs::create_directories(folder);
  fs::create_directories(other);
  fs::copy_file(originals_->path() / "a.mp3", folder / "Lied.mp3");
  fs::copy_file(originals_->path() / "a.mp3", other / "Lied.mp3");
  const std::string untouched = read_text(other / "Lied.mp3");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  const int file = ::openat(dir, "Lied.mp3", O_RDONLY);
  ASSERT_GE(file, 0);
  fs::rename(folder, parked);
  fs::create_directory_symlink(other, folder);
  const Opened at{dir, "Lied.mp3", file, false};
  const fs::path shown = folder / "Lied.mp3";

  const Capture before = capture(at, shown, {"title"});
  EXPECT_EQ(before.values.title, "Titel");
  write(at, shown, {{"title", "Neu"}});
  EXPECT_EQ(read(parked / "Lied.mp3").title, "Neu");
  // The written file is a new one in the same folder: the entry, now without a file descriptor.
  restore(Opened{dir, "Lied.mp3", -1, false}, shown, before.entries);
  EXPECT_EQ(read(parked / "Lied.mp3").title, "Titel");
  EXPECT_TRUE(read_text(other / "Lied.mp3") == untouched);
  for (const fs::path& f : {parked, other})
    for (const auto& e : fs::directory_iterator(f)) EXPECT_EQ(e.path().filename(), "Lied.mp3");
  ::close(file);
  ::close(dir);
}

// The entry the descriptors were opened at is no longer the file they hold: the write refuses it
// as changed meanwhile, and neither the file they hold nor the one the entry now leads to changes.
TEST_F(TagsTest, AnEntryThatNoLongerLeadsToTheOpenedFileIsNotWritten) {
  struct Case {
    const char* what;
    bool link;                                                         // the entry was checked as a link
    void (*change)(const fs::path& entry, const fs::path& elsewhere);  // after the file was opened
  };
  const std::vector<Case> cases = {
      {"the file swapped for a link to another", false,
       [](const fs::path& entry, const fs::path& elsewhere) {
         fs::rename(entry, entry.parent_path() / "weg.mp3");
         fs::create_symlink(elsewhere, entry);
       }},
      {"a link pointed at another file since", true,
       [](const fs::path& entry, const fs::path& elsewhere) {
         fs::remove(entry);
         fs::create_symlink(elsewhere, entry);
       }},
      {"another file in its place", false,
       [](const fs::path& entry, const fs::path& elsewhere) {
         fs::remove(entry);
         fs::copy_file(elsewhere, entry);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path real = copy("a.mp3", "Echt.mp3"), elsewhere = copy("a.flac", "Anders.flac");
    const fs::path entry = c.link ? dir_.path() / "Verweis.mp3" : real;
    if (c.link) fs::create_symlink(real, entry);
    const int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int file = ::openat(dir, entry.filename().c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    c.change(entry, elsewhere);
    auto files = [&] {  // every file of the folder by name, links not followed
      std::map<std::string, std::string> out;
      for (const auto& e : fs::directory_iterator(dir_.path()))
        out[e.path().filename().string()] =
            e.is_symlink() ? "-> " + fs::read_symlink(e).string() : read_text(e);
      return out;
    };
    const auto before = files();
    EXPECT_THROW(write(Opened{dir, entry.filename().string(), file, c.link}, entry, {{"title", "nie"}}),
                 FileChanged);
    EXPECT_TRUE(files() == before);
    EXPECT_TRUE(read_text("/dev/fd/" + std::to_string(file)) == read_text(originals_->path() / "a.mp3"));
    ::close(file);
    ::close(dir);
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
  }
}

TEST_F(TagsTest, TheTemporaryIsHiddenBesideTheFileWithItsExtension) {
  fs::path file = copy("a.mp3", "Lied.mp3");
  static fs::path seen;
  test_seam::after_step = [](test_seam::WriteStep, const fs::path& temporary) { seen = temporary; };
  write(file, {{"title", "x"}});
  EXPECT_EQ(seen.parent_path(), file.parent_path());
  EXPECT_THAT(seen.filename().string(),
              ::testing::MatchesRegex("\\.Lied\\.mp3\\.tonwart-[A-Za-z0-9]{6}\\.mp3"));
}

TEST_F(TagsTest, WriteKeepsModeAttributesAndLinks) {
  fs::path file = copy("a.flac");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  bool xattrs = ::setxattr(file.c_str(), "user.herkunft", "cd", 2, 0) == 0;
  fs::path link = dir_.path() / "link.flac";
  fs::create_symlink(file, link);

  write(link, {{"title", "über Link"}});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(file).title, "über Link");
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  if (xattrs) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.herkunft", value, sizeof value), 2);
    EXPECT_STREQ(value, "cd");
  }
  EXPECT_THAT(hidden(), ElementsAre());
}

TEST_F(TagsTest, StaleTemporariesOfTheSameFileAreRemoved) {
  fs::path file = copy("a.mp3", "Lied.mp3");
  fs::path stale = dir_.path() / ".Lied.mp3.tonwart-abc123.mp3";
  fs::path fresh = dir_.path() / ".Lied.mp3.tonwart-def456.mp3";
  fs::path other = dir_.path() / ".Anderes.mp3.tonwart-abc123.mp3";
  for (const auto& p : {stale, fresh, other}) write_text(p, "rest");
  struct utimbuf old {};
  old.actime = old.modtime = ::time(nullptr) - 2 * 3600;
  ASSERT_EQ(::utime(stale.c_str(), &old), 0);
  ASSERT_EQ(::utime(other.c_str(), &old), 0);
  write(file, {{"title", "x"}});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));  // may belong to a write under way
  EXPECT_TRUE(fs::exists(other));  // another file's business
}

// A name of `bytes` bytes: `unit` repeated after `lead`, filled up with "x", then the extension.
std::string name_of(std::size_t bytes, const std::string& lead, const std::string& unit,
                    const std::string& ext) {
  std::string stem = lead;
  while (stem.size() + unit.size() + ext.size() <= bytes) stem += unit;
  stem.append(bytes - ext.size() - stem.size(), 'x');
  return stem + ext;
}

bool valid_utf8(const std::string& s) {
  std::string back;
  icu::UnicodeString::fromUTF8(s).toUTF8String(back);
  return back == s;
}

// Names up to the 255-byte limit take tags: the temporary name is shortened to fit, on a character
// boundary, keeping the extension; leftovers under the shortened name are still cleared away.
TEST_F(TagsTest, NamesUpToTheLimitCanBeTagged) {
  const std::string cjk = u8(u8"\u6771");  // three bytes
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // fixture, name, what it shows
      {"a.mp3", name_of(240, "", "a", ".mp3"), "240 bytes ASCII"},
      {"a.mp3", name_of(255, "", "a", ".mp3"), "255 bytes ASCII"},
      {"a.flac", name_of(255, "", "a", ".flac"), "255 bytes ASCII, longer extension"},
      {"a.mp3", name_of(240, u8(u8"\u00e4"), cjk, ".mp3"), "240 bytes, cut inside a character"},
      {"a.mp3", name_of(255, u8(u8"\u00e4"), cjk, ".mp3"), "255 bytes, cut inside a character"},
      {"a.m4a", name_of(255, "", u8(u8"\u00fc"), ".m4a"), "255 bytes of two-byte characters"},
  };
  for (const auto& [fixture, name, what] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(name.size() == 240 || name.size() == 255);
    ASSERT_TRUE(valid_utf8(name));
    fs::path file = copy(fixture, name);
    static fs::path seen;
    seen.clear();
    test_seam::after_step = [](test_seam::WriteStep, const fs::path& temporary) { seen = temporary; };
    write(file, {{"title", "Lang"}});
    test_seam::after_step = nullptr;
    EXPECT_EQ(read(file).title, "Lang");
    EXPECT_TRUE(decodes(file));
    EXPECT_THAT(hidden(), ElementsAre());

    const std::string temporary = seen.filename().string();
    const std::string ext = fs::path(name).extension().string();
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(valid_utf8(temporary)) << temporary;
    EXPECT_TRUE(temporary.ends_with(ext)) << temporary;
    ASSERT_THAT(temporary, ::testing::MatchesRegex("\\..*\\.tonwart-[A-Za-z0-9]{6}\\..*"));
    const std::string part = temporary.substr(1, temporary.rfind(".tonwart-") - 1);
    EXPECT_TRUE(name.starts_with(part)) << part;

    // A leftover under the same shortened name, from a process killed an hour ago, goes at the next write.
    std::string leftover_name = temporary;
    leftover_name.replace(temporary.size() - ext.size() - 6, 6, "zz9zz9");
    fs::path leftover = dir_.path() / leftover_name;
    write_text(leftover, "rest");
    struct utimbuf old {};
    old.actime = old.modtime = ::time(nullptr) - 2 * 3600;
    ASSERT_EQ(::utime(leftover.c_str(), &old), 0);
    write(file, {{"title", "Wieder"}});
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(read(file).title, "Wieder");
    fs::remove(file);
  }
}

// Whatever fails, the message names the file the user asked for, not its folder or a temporary.
TEST_F(TagsTest, WriteErrorsNameTheFile) {
  fs::path sub = dir_.path() / "fest";
  fs::create_directories(sub);
  fs::copy_file(originals_->path() / "a.mp3", sub / "Lied.mp3");
  fs::create_symlink(sub / "Lied.mp3", dir_.path() / "Verweis.mp3");
  // A folder that takes no new file: read-only, or for root immutable.
  bool locked = false;
  if (::geteuid() == 0) {
    locked = run_process({"chattr", "+i", sub.string()}).exit_status == 0;
  } else {
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
    locked = true;
  }
  if (!locked) GTEST_SKIP() << "running as root without chattr: every folder stays writable";
  for (const fs::path& file : {sub / "Lied.mp3", dir_.path() / "Verweis.mp3"}) {
    SCOPED_TRACE(file.string());
    const std::string message = what_of([&] { write(file, {{"title", "x"}}); });
    EXPECT_TRUE(message.ends_with(": " + file.string())) << message;
  }
  if (::geteuid() == 0)
    run_process({"chattr", "-i", sub.string()});
  else
    fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(read(sub / "Lied.mp3").title, "Titel");
}

// Kills a process that writes tags in a loop at random moments. Every file must then hold one whole
// state (the original or one of the two sets the writer alternates) and still decode. A kill between
// creating and renaming the temporary can leave it behind: it is hidden (never indexed by the scanner)
// and removed by a later write of the same file once it is old; here it is only checked to be ours.
TEST_F(TagsTest, KilledWritesLeaveEveryFileWhole) {
  std::vector<std::string> files;
  for (const std::string fixture : {"a.mp3", "a.flac", "a.m4a", "a.ogg", "a.wav", "a.wma"})
    files.push_back(copy(fixture).string());
  std::map<std::string, TagSet> original;
  for (const auto& f : files) original[f] = read(f);
  auto set = [](const std::string& s, const std::string& year) {
    return tagset("Artist " + s, "Title " + s, "Album " + s, "Genre " + s, year, "Comment " + s);
  };
  const TagSet a = set("A", "1999"), b = set("B", "2001");

  std::mt19937 random(20240615);
  std::uniform_int_distribution<int> delay_ms(0, 120);
  for (int kill = 0; kill < 30; ++kill) {
    tonwart::testing::Program::Options options;
    options.home = dir_.path();
    options.binary = TAG_WRITER_BIN;
    options.args = files;
    tonwart::testing::Program writer(options);
    // Every fifth run first lets a whole round finish, so that the sets are surely written.
    if (kill % 5 == 4) {
      for (int i = 0; i < 600 && writer.output().find("running") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    writer.signal(SIGKILL);
    auto status = writer.wait_exit(std::chrono::seconds(10));
    ASSERT_EQ(status, -SIGKILL) << writer.output();  // it never stops by itself, not even on a failed write
  }
  int changed = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    TagSet now = read(f);
    changed += now != original[f];
    EXPECT_TRUE(now == original[f] || now == a || now == b);
    EXPECT_TRUE(decodes(f));
  }
  EXPECT_EQ(changed, static_cast<int>(files.size()));
  for (const auto& name : hidden())
    EXPECT_THAT(name, ::testing::MatchesRegex("\\..*\\.tonwart-[A-Za-z0-9]{6}\\..*"));
}

}  // namespace
