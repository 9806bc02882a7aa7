#include "library/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "support/process.h"

using namespace tonwart;
using Json = nlohmann::ordered_json;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { conn.emplace(db::connect(tmp.path() / "t.db")); }
  void reset(const std::map<std::string, std::string>& stored) {
    conn->execute("DELETE FROM settings");
    conn->commit();
    for (const auto& [key, value] : stored) db::set_setting(*conn, key, value);
  }

  tonwart::testing::TempDir tmp;
  std::optional<db::Connection> conn;
};

}  // namespace

// Only an absent row falls back to the default; a stored text, even an empty one, is read as it is,
// except where a reader gives it a meaning (no key, language phase on only for exactly "1").
TEST_F(SettingsTest, ReadersTakeTheStoredTextOrTheDefault) {
  struct Case {
    std::map<std::string, std::string> stored;
    std::optional<std::string> root, key;
    std::string comment_lang, ui_lang;
    bool use_whisper;
    std::string editable;
  };
  const Case cases[] = {
      {{},
       std::nullopt,
       std::nullopt,
       "de",
       "de",
       true,
       R"({"acoustid_key":"","comment_lang":"de","ui_lang":"de","use_whisper":"1"})"},
      {{{"root", ""}, {"acoustid_key", ""}, {"comment_lang", ""}, {"ui_lang", ""}, {"use_whisper", ""}},
       "",
       std::nullopt,
       "",
       "",
       false,
       R"({"acoustid_key":"","comment_lang":"","ui_lang":"","use_whisper":""})"},
      {{{"root", "/m"},
        {"acoustid_key", "k"},
        {"comment_lang", "it"},
        {"ui_lang", "it"},
        {"use_whisper", "1"}},
       "/m",
       "k",
       "it",
       "it",
       true,
       R"({"acoustid_key":"k","comment_lang":"it","ui_lang":"it","use_whisper":"1"})"},
      {{{"comment_lang", "fr"}, {"use_whisper", " 1"}},
       std::nullopt,
       std::nullopt,
       "fr",
       "de",
       false,
       R"({"acoustid_key":"","comment_lang":"fr","ui_lang":"de","use_whisper":" 1"})"},
      {{{"use_whisper", "0"}},
       std::nullopt,
       std::nullopt,
       "de",
       "de",
       false,
       R"({"acoustid_key":"","comment_lang":"de","ui_lang":"de","use_whisper":"0"})"},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    SCOPED_TRACE(c.editable);
    EXPECT_EQ(settings::root(*conn), c.root);
    EXPECT_EQ(settings::acoustid_key(*conn), c.key);
    EXPECT_EQ(settings::comment_lang(*conn), c.comment_lang);
    EXPECT_EQ(settings::ui_lang(*conn), c.ui_lang);
    EXPECT_EQ(settings::use_whisper(*conn), c.use_whisper);
    EXPECT_EQ(settings::editable(*conn).dump(), c.editable);
  }
}

// The label language counts as changed when the text as sent differs from the stored one (or its
// default); the stored text is trimmed. Names outside the editable four, root among them, are not
// written.
TEST_F(SettingsTest, StoreReportsALabelLanguageChangeAndWritesOnlyEditableNames) {
  struct Case {
    std::map<std::string, std::string> stored;
    const char* body;
    bool changed;
    std::optional<std::string> comment_lang;
  };
  const Case cases[] = {
      {{}, R"({"comment_lang":"de"})", false, "de"},
      {{}, R"({"comment_lang":" de "})", true, "de"},
      {{{"comment_lang", "it"}}, R"({"comment_lang":"de"})", true, "de"},
      {{{"comment_lang", "it"}}, R"({"comment_lang":"it","ui_lang":"it"})", false, "it"},
      {{}, R"({"comment_lang":null})", true, ""},
      {{}, R"({"ui_lang":"it","root":"/elsewhere","colour":"red"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(settings::store(*conn, Json::parse(c.body)), c.changed);
    EXPECT_EQ(db::get_setting(*conn, "comment_lang"), c.comment_lang);
    EXPECT_EQ(db::get_setting(*conn, "root"), std::nullopt);
    EXPECT_EQ(db::get_setting(*conn, "colour"), std::nullopt);
    EXPECT_FALSE(conn->in_transaction());  // every write is committed at once
  }
}
