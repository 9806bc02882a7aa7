// The shared text helpers: each is the one definition several modules rely on.
#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tonwart;

TEST(Strings, TrimsAsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(strings::trim_ascii(" \t\r\n\f\v de \n"), "de");
  EXPECT_EQ(strings::trim_ascii("\u00a0de"), "\u00a0de");  // a no-break space is not ASCII white space
  EXPECT_EQ(strings::trim_ascii("   "), "");
  EXPECT_EQ(strings::trim_unicode("\u00a0\u3000 Titel \x1f\u2003"), "Titel");
  EXPECT_EQ(strings::trim_unicode(" a b "), "a b");
  EXPECT_EQ(strings::trim_unicode("\x1c\xff\x1f"),
            "\xff");  // invalid UTF-8 stays, white space around it goes
}

TEST(Strings, HexRoundTripsAndRefusesBadDigits) {
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(strings::to_hex(bytes), "007f80ff");
  EXPECT_EQ(strings::from_hex("007f80ff"), bytes);
  EXPECT_THROW(strings::from_hex("abc"), std::invalid_argument);
  EXPECT_THROW(strings::from_hex("0G"), std::invalid_argument);
  EXPECT_THROW(strings::from_hex("AB"), std::invalid_argument);  // lower case only, as written
}

TEST(Strings, Base64urlWithoutPadding) {
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x00, 0x10};
  EXPECT_EQ(strings::base64url(std::span(bytes).first(3)), "-_-_");
  EXPECT_EQ(strings::base64url(std::span(bytes).first(4)), "-_-_AA");
  EXPECT_EQ(strings::base64url(bytes), "-_-_ABA");
  EXPECT_EQ(strings::base64url({}), "");
}

TEST(Strings, Utf8PrefixesNeverSplitACharacter) {
  const std::string text = "a\u00e9\u20ac\U0001f3b5";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(strings::utf8_length(text), 4u);
  EXPECT_EQ(strings::utf8_prefix_bytes(text, 2), "a");
  EXPECT_EQ(strings::utf8_prefix_bytes(text, 3), "a\u00e9");
  EXPECT_EQ(strings::utf8_prefix_bytes(text, 9), "a\u00e9\u20ac");
  EXPECT_EQ(strings::utf8_prefix_bytes(text, 100), text);
  EXPECT_EQ(strings::utf8_prefix_chars(text, 0), "");
  EXPECT_EQ(strings::utf8_prefix_chars(text, 3), "a\u00e9\u20ac");
  EXPECT_EQ(strings::utf8_prefix_chars(text, 9), text);
}

// Search folding: ASCII takes a short way that must give what full folding gives (its capitals
// become small, nothing else changes); other text is folded and composed.
TEST(Strings, SearchFoldingOfAsciiAndOfOtherText) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(strings::fold_for_search(one),
              std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c)))
        << c;
  }
  struct Case {
    std::string text, folded;
  } cases[] = {
      {"Die ÄRZTE - Zoë", "die ärzte - zoë"},
      {"ZOE\u0308 Straße", "zoë strasse"},  // composed, and ß folds to ss
      {"ΣΟΦΙΑ", "σοφια"},
      {"%_Mixed_% ÉTÉ", "%_mixed_% été"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(strings::fold_for_search(k.text), k.folded) << k.text;
}
