#include "language/langnames.h"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tonwart::langnames;
using std::nullopt;
using OptText = std::optional<std::string>;

namespace {

// Runs first in its own process under CTest, so both label languages are loaded here for the first
// time, by many threads at once.
TEST(LangNames, ThreadsAskingFirstAtOnceAllGetTheNames) {
  constexpr int THREADS = 8;
  std::barrier start(THREADS);
  std::vector<std::string> de(THREADS), it(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2) {
        it[i] = lang_name("deu", "it");
        de[i] = lang_name("eng", "de");
      } else {
        de[i] = lang_name("eng", "de");
        it[i] = lang_name("deu", "it");
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < THREADS; ++i) {
    EXPECT_EQ(de[i], "Englisch") << i;
    EXPECT_EQ(it[i], "tedesco") << i;
  }
}

TEST(LangNames, ShortestCode) {
  struct Case {
    OptText code;
    std::string want;
  } cases[] = {
      {"eng", "en"},  {"ita", "it"},    {"deu", "de"}, {" ENG ", "en"}, {"\tDeU\n", "de"},
      {"gsw", "gsw"}, {"en", "en"},     {"EN", "en"},  {"xx", "xx"},    {"xyz", "xyz"},
      {"zxx", "zxx"}, {"engl", "engl"}, {"", ""},      {"   ", ""},     {nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_alpha2(c.code), c.want) << c.code.value_or("<absent>");
}

// The compiled-in table matches the iso-codes file it was made from, entry for entry.
TEST(LangNames, ShortestCodeOfEveryIsoLanguage) {
  std::ifstream in("/usr/share/iso-codes/json/iso_639-3.json");
  if (!in) GTEST_SKIP() << "iso-codes JSON not at /usr/share/iso-codes/json (not a Debian system)";
  auto doc = nlohmann::json::parse(in);
  std::size_t n = 0;
  for (const auto& e : doc.at("639-3")) {
    std::string alpha3 = e.at("alpha_3");
    std::string want = e.contains("alpha_2") ? e.at("alpha_2").get<std::string>() : alpha3;
    EXPECT_EQ(to_alpha2(alpha3), want) << alpha3;
    ++n;
  }
  EXPECT_GT(n, 7000u);
}

TEST(LangNames, DisplayNames) {
  struct Case {
    OptText code;
    OptText ui;
    std::string want;
  } cases[] = {
      // CLDR names, German with a capital, Italian as written
      {"eng", "de", "Englisch"},
      {"eng", "it", "inglese"},
      {"deu", "de", "Deutsch"},
      {"deu", "it", "tedesco"},
      {"en", "de", "Englisch"},
      {"it", "it", "italiano"},
      {"gsw", "de", "Schweizerdeutsch"},  // three letters, no two-letter code, known to CLDR
      {"jw", "de", "Javanisch"},          // the speech model's older code for Javanese
      // blanks and capitals
      {" ENG ", "de", "Englisch"},
      {" ENG ", "it", "inglese"},
      // other or absent label language: German
      {"eng", "fr", "Englisch"},
      {"eng", nullopt, "Englisch"},
      {"eng", "IT", "Englisch"},
      // the special codes, whatever CLDR calls them
      {"zxx", "de", "Instrumental"},
      {"zxx", "it", "Strumentale"},
      {"mul", "de", "Mehrsprachig"},
      {"mul", "it", "Multilingue"},
      {" MUL", "fr", "Mehrsprachig"},
      // unknown to CLDR, known to ISO 639-3: the English reference name
      {"aaa", "de", "Ghotuo"},
      {"aaa", "it", "Ghotuo"},
      {"gel", "de", "Ut-Ma'in"},
      {"gel", "it", "ut-Ma'in"},
      {"oon", "it", "\u00d6nge"},
      // unknown to both: the code itself
      {"xx", "de", "Xx"},
      {"xx", "it", "xx"},
      {"XYZ", "de", "Xyz"},
      {"\u00c4X", "de", "\u00c4x"},
      {"\u00c4X", "it", "\u00e4x"},
      // empty and blank
      {"", "de", ""},
      {"", "it", ""},
      {"  ", "de", ""},
      {nullopt, "it", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lang_name(c.code, c.ui), c.want)
        << c.code.value_or("<absent>") << " / " << c.ui.value_or("<absent>");
  EXPECT_EQ(lang_name("eng"), "Englisch");
}

TEST(LangNames, CommentLabels) {
  struct Case {
    OptText code;
    OptText ui;
    std::string want;
  } cases[] = {
      {"eng", "de", "Sprache: Englisch"},     {"eng", "it", "Lingua: inglese"},
      {"zxx", "de", "Sprache: Instrumental"}, {"zxx", "it", "Lingua: Strumentale"},
      {"mul", "it", "Lingua: Multilingue"},   {" DEU ", "fr", "Sprache: Deutsch"},
      {"de", nullopt, "Sprache: Deutsch"},    {"xx", "it", "Lingua: xx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(comment_label(c.code, c.ui), c.want)
        << c.code.value_or("<absent>") << " / " << c.ui.value_or("<absent>");
  EXPECT_EQ(comment_label("eng"), "Sprache: Englisch");
}

TEST(LangNames, LabelInComment) {
  struct Case {
    OptText comment;
    bool want;
  } cases[] = {
      {"Best of | Sprache: Englisch", true},
      {"LINGUA: inglese", true},
      {"Fremdsprache: ja", true},
      {"sprache:", true},
      {"Lingua:tedesco", true},
      {"x\nSpRaChE: Deutsch", true},
      {nullopt, false},
      {"", false},
      {"Sprache Englisch", false},
      {"Sprache : Englisch", false},
      {"Lingua - inglese", false},
      {"Language: English", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_label(c.comment), c.want) << c.comment.value_or("<absent>");
  // Every label this module makes is recognised.
  for (const char* ui : {"de", "it"})
    for (const char* code : {"eng", "zxx", "mul", "xx"}) EXPECT_TRUE(has_label(comment_label(code, ui)));
}

}  // namespace
