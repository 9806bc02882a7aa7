#include "text/normalize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text/normalize_internal.h"

using namespace tonwart::normalize;

namespace {

struct TextCase {
  std::string in;
  std::string out;
};

// ----------------------------------------------------------------------------------------- folding

TEST(Fold, FoldsAccentsConjunctionsAndForeignLetters) {
  const std::vector<TextCase> cases = {
      {"Beyoncé & Jay-Z", "beyonce and jay z"},
      {"Simon und Garfunkel", "simon and garfunkel"},
      {"Straße", "strasse"},
      {"Işık", "isik"},
      {"İstanbul", "istanbul"},
      {"Vitamin E", "vitamin and"},
      {"Vitamin and", "vitamin and"},
      {"Bjørn", "bj rn"},
      {"ﬁne ½", "fine 1 2"},
      {"STRAẞE", "stra e"},  // capital sharp s: lower-cased only after the ß step
      {"Кино", ""},
      {"Tom y Jerry, Toi et Moi, Ali ve Veli", "tom and jerry toi and moi ali and veli"},
      {"Und und UND", "and and and"},  // matched after lower-casing
      {"  Many   spaces\tand\nlines  ", "many spaces and lines"},
      {"", ""},
      {"Ünïcödé", "unicode"},
      {"Ⅻ Ⓐ", "xii a"},  // compatibility forms decompose
  };
  for (const auto& c : cases) EXPECT_EQ(_fold(c.in), c.out) << c.in;
}

// Step 6 sees a word as the Part's rules define it: letters of any category L, numbers Nd/Nl/No and
// "_". Marks, connector punctuation and joiners end a word; neighbouring letters of any script and
// numbers without a decomposition do not.
TEST(Fold, ConjunctionsAreWholeWordsUnderTheseWordRules) {
  const std::vector<TextCase> cases = {
      {"e\u203Fx", "and x"},  // U+203F undertie is connector punctuation, not a word character
      {"e\u200Dx", "and x"},  // zero-width joiner is not a word character
      {"e\u0941", "and"},     // a mark with combining class 0 survives step 3 and ends the word
      {"e\u09F4", "e"},       // U+09F4 is a number (No) without decomposition: still part of the word
      {"\u041Ae", "e"},       // a Cyrillic letter next to it makes "e" part of a longer word
      {"\U00010400e", "e"},   // so does a letter outside the BMP (Deseret)
      {"e\U00010400", "e"},  {"y_e", "y e"},    // "_" joins words
      {"e-y", "and and"},    {"\u0661e", "e"},  // so does a decimal digit of another script
  };
  for (const auto& c : cases) EXPECT_EQ(_fold(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------------- cleaning

TEST(CleanPart, RemovesFeaturesBracketsAndVersionTails) {
  const std::vector<TextCase> cases = {
      {"Song Title (feat. Someone) [Live]", "song title"},
      {"Song - 2011 Remastered Version", "song"},
      {"Tanz mit mir", "tanz mit mir"},  // "mit" marks a featured artist only inside brackets
      {"Komm mit", "komm mit"},
      {"Song (mit Udo)", "song"},
      {"Song [Mit Udo] Extra", "song extra"},
      {"Song ( mit Udo)", "song"},  // not a marker here, but the brackets go as brackets do
      {"A - B - Live", "a"},
      {"Live - Song", "live song"},
      {"a (b (c) d)", "a d"},
      {"Song - Part 2", "song part 2"},
      {"Song ft. Other", "song"},
      {"Song [Featuring Other] Extra", "song extra"},
      {"SONG (FEAT. X) - RADIO EDIT", "song"},
      {"Submit the Feature", "submit the feature"},  // "mit" and "feat" only as whole words
      {"Song {Demo] More", "song more"},             // bracket kinds need not pair up
      {"Song - Remastered2011", "song"},             // remaster with word characters after it
      {"Song - Lyric Video", "song"},
      {"Song - Livestream", "song livestream"},  // "live" must end on a word boundary here
      {"Song -Live", "song live"},               // white space is needed on both sides of the dash
      {"Song\u00A0-\u2003Live", "song"},         // any Unicode white space counts
      {"Song\v-\u0085Live", "song"},             // ... including U+000B and U+0085
  };
  for (const auto& c : cases) EXPECT_EQ(_clean_part(c.in), c.out) << c.in;
}

// "." is any character but the line feed; "$" is the end, or just before a line feed that ends the text.
TEST(CleanPart, DotAndDollarKnowOnlyTheLineFeed) {
  const std::vector<TextCase> cases = {
      {"Song - Live\n", "song"},         {"Song - Live\n\n", "song live"},
      {"Song - Live\nX", "song live x"}, {"Song - Live\rX", "song"},
      {"Song - Live\u2028X", "song"},    {"Song - Live\u0085X", "song"},
      {"Song feat. X\n", "song"},        {"Song feat. X\nZ", "song feat x z"},
      {"Song feat. X\rY", "song"},       {"Song (feat. X\nY) Z", "song z"},
  };
  for (const auto& c : cases) EXPECT_EQ(_clean_part(c.in), c.out) << c.in;
}

// Case-insensitive means each letter against its simple case variants; no letter matches two.
TEST(CleanPart, CaseInsensitiveComparesLetterByLetter) {
  const std::vector<TextCase> cases = {
      {"Song - 2011 Remaſtered", "song"},  // long s is a case variant of s
      {"Song - Oﬃcial", "song official"},  // the ligature ﬃ is not the three letters f, f, i
      {"Song FT. X", "song"},
      {"Song Ft X", "song"},
  };
  for (const auto& c : cases) EXPECT_EQ(_clean_part(c.in), c.out) << c.in;
}

// ------------------------------------------------------------------------------------- file names

struct NameCase {
  std::string filename;
  std::string artist;
  std::string title;
};

TEST(FromFilename, SplitsStemIntoArtistAndTitle) {
  const std::vector<NameCase> cases = {
      {"01 - Queen - Bohemian Rhapsody.mp3", "Queen", "Bohemian Rhapsody"},
      {"07_Artist_-_Title.flac", "Artist", "Title"},
      {"Jay-Z - Song.mp3", "Jay-Z", "Song"},
      {"Artist-Title.mp3", "Artist", "Title"},
      {"Artist -Title.mp3", "Artist ", "Title"},  // not trimmed
      {"CD2 03 Song.mp3", "", "CD2 03 Song"},
      {"cd2 03 Song.mp3", "", "Song"},
      {"cd 1 12. Title.mp3", "", "Title"},
      {"1999 - Prince.mp3", "1999", "Prince"},
      {"99 Luftballons.mp3", "", "Luftballons"},
      {" 3-A - B.ogg", "A", "B"},
      {"\u0660\u0667 - A - B.mp3", "A", "B"},  // any decimal digits
      {"07\u0085Song.mp3", "", "Song"},        // any Unicode white space after the number
      {"07\vSong.mp3", "", "Song"},
      {"a.b.mp3", "", "a.b"},
      {".hidden", "", ".hidden"},
      {"name.", "", "name."},
      {"Title", "", "Title"},
      {"/music/Some Dir.x/Artist - Title.m4a", "Artist", "Title"},
      {"", "", ""},
      {"01 - Art\xFF - T.mp3", "Art\xFF", "T"},  // bytes after the number are kept as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_from_filename(c.filename), std::make_pair(c.artist, c.title)) << c.filename;
  }
}

// ------------------------------------------------------------------------------------------- keys

struct KeyCase {
  std::optional<std::string> artist, title, filename;
  std::string key;
};

TEST(NormKey, BuildsKeyFromTagsOrFileName) {
  const std::optional<std::string> none;
  const std::vector<KeyCase> cases = {
      {"AC/DC", "Back In Black (Live)", "whatever.mp3", "ac dc - back in black"},
      {none, none, "01 - Queen - Bohemian Rhapsody.mp3", "queen - bohemian rhapsody"},
      {"Queen", none, "Bohemian Rhapsody.mp3", " - bohemian rhapsody"},
      {none, none, "07_Artist_-_Title.flac", "artist - title"},
      {none, none, "Jay-Z - Song.mp3", "jay z - song"},
      {none, none, "Artist-Title.mp3", "artist - title"},
      {none, none, "CD2 03 Song.mp3", " - cd2 03 song"},
      {none, none, "cd2 03 Song.mp3", " - song"},
      {none, none, "1999 - Prince.mp3", "1999 - prince"},
      {none, none, "99 Luftballons.mp3", " - luftballons"},
      {"Кино", "Группа крови", "whatever.mp3", " - "},
      {none, "Title", "Artist - Other.mp3", "artist - other"},  // a present title is dropped too
      {"", "Title", "Artist - Other.mp3", "artist - other"},    // empty counts as absent
      {none, none, none, " - "},
      {"Artist", none, none, "artist - "},
      {none, "Title", "", " - title"},  // an empty file name is no file name
      {"Beyoncé feat. Jay-Z", "Crazy in Love - 2003 Remaster", "x.mp3", "beyonce - crazy in love"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> a = c.artist, t = c.title, f = c.filename;
    EXPECT_EQ(norm_key(a, t, f), c.key) << c.artist.value_or("<none>") << " | " << c.title.value_or("<none>")
                                        << " | " << c.filename.value_or("<none>");
  }
}

TEST(NormKey, AcceptsOptionalStringsAndLiterals) {
  const std::optional<std::string> artist = "Queen", title;
  EXPECT_EQ(norm_key(artist, title, "Queen - Innuendo.mp3"), "queen - innuendo");
  EXPECT_EQ(norm_key("A", "B"), "a - b");
  EXPECT_EQ(norm_key(std::nullopt, std::nullopt, std::nullopt), " - ");
}

// ---------------------------------------------------------------------------------------- markers

MarkerSet markers_of(std::vector<std::string_view> names) {
  MarkerSet s;
  for (auto n : names) s.insert(n);
  return s;
}

struct MarkerCase {
  std::string text;
  std::vector<std::string_view> markers;
};

TEST(VariantMarkers, FindsMarkersByWordStart) {
  const std::vector<MarkerCase> cases = {
      {"Song (Live Acoustic Version)", {"live", "acoustic"}},
      {"Deluxe Edition", {"edit"}},
      {"Liverpool", {"live"}},
      {"Concerto Grosso", {"live"}},
      {"Remixed", {"remix"}},
      {"Song - Mix", {"remix"}},
      {"Mixed Feelings", {}},
      {"", {}},
      {"Plain Song", {}},
      {"Oliver", {}},  // start must be on a word boundary
      {"UNPLUGGED Konzert", {"live"}},
      {"Club Mix (Radio Edit) Karaoke Cover Instrumental",
       {"remix", "edit", "karaoke", "cover", "instrumental"}},
      {"Versione Strumentale Acustica", {"instrumental", "acoustic"}},
      {"Akustik RMX", {"acoustic", "remix"}},
      {"Song Mix\n", {"remix"}},
      {"Mix_", {}},              // "_" is a word character, so "mix" does not end there
      {"Mix\u00B2", {}},         // neither does it before a number of category No
      {"\u00B2Live", {}},        // nor does a word start after one
      {"Mix\u0301", {"remix"}},  // a combining mark is no word character
      {"\u0301Live", {"live"}},
      {"\u203FLive", {"live"}},       // nor is connector punctuation
      {"x\u200DLive", {"live"}},      // nor a joiner
      {"\u212Aaraoke", {"karaoke"}},  // Kelvin sign: a case variant of k
      {"Acou\uFB06ic", {}},           // the ligature ﬆ is one letter, not "st"
      {"ЖLive", {}},                  // a Cyrillic letter before it is part of the word
      {"\U00010428Live", {}},         // so is a letter outside the BMP
      {"\U00010428 Live", {"live"}},
      {"Live\U00010428", {"live"}},  // the end of a marker need not be a boundary
  };
  for (const auto& c : cases) {
    const MarkerSet got = variant_markers(c.text);
    EXPECT_EQ(got, markers_of(c.markers)) << c.text << " gave " << ::testing::PrintToString(got.names());
  }
  EXPECT_TRUE(variant_markers(std::nullopt).empty());
}

TEST(MarkerSet, BehavesAsASetOfNames) {
  MarkerSet a;
  EXPECT_TRUE(a.empty());
  a.insert("live");
  a.insert("cover");
  a.insert("live");
  EXPECT_EQ(a.size(), 2u);
  EXPECT_TRUE(a.contains("live"));
  EXPECT_FALSE(a.contains("remix"));
  EXPECT_FALSE(a.contains("nonsense"));
  EXPECT_EQ(a.names(), (std::vector<std::string_view>{"live", "cover"}));
  EXPECT_EQ(a, markers_of({"cover", "live"}));
  EXPECT_NE(a, markers_of({"live"}));
  EXPECT_THROW(a.insert("nonsense"), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------- threads

// Many threads at once, each starting cold (its own matchers) while others are mid-call, must all
// give the single-threaded answers.
TEST(Normalize, GivesTheSameAnswersOnSeveralThreads) {
  const std::vector<std::string> texts = {
      "01 - Queen - Bohemian Rhapsody (Live) [feat. X].mp3",
      "Beyoncé & Jay-Z - Crazy - Remix.flac",
      "Simon und Garfunkel - Concerto (Radio Edit)",
      "cd2 03 Some Song - 2011 Remastered.mp3",
      "Кино - Группа крови (Acoustic)",
      "Vitamin E - Mixed Feelings",
  };
  struct Answer {
    std::string fold, clean, key;
    std::pair<std::string, std::string> split;
    MarkerSet markers;
    bool operator==(const Answer&) const = default;
  };
  auto answer = [](const std::string& t) {
    return Answer{_fold(t), _clean_part(t), norm_key(std::nullopt, "x", t), _from_filename(t),
                  variant_markers(t)};
  };
  std::vector<Answer> expected;
  for (const auto& t : texts) expected.push_back(answer(t));

  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int round = 0; round < 300; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i)
          if (!(answer(texts[(i + n) % texts.size()]) == expected[(i + n) % texts.size()])) ++mismatches[n];
    });
  }
  for (auto& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(mismatches[n], 0) << "thread " << n;
}

}  // namespace
