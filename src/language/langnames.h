// Language names and comment labels: turns a language code (three letters from MusicBrainz, mostly
// two from the speech model) into its display name in German or Italian, builds the label that
// proposals append to a comment ("Sprache: Englisch", "Lingua: inglese"), and recognises a comment
// that already carries one, so that no file is labelled twice.
//
// Names come from the CLDR display names that ICU ships; a language CLDR does not name falls back
// to its English reference name from the ISO 639-3 table compiled into the program, else to the
// code itself.
//
// Label language: "de" or "it"; any other value, and an absent one, counts as "de".
// Codes: surrounding white space is ignored and capitals count as small letters; an absent code
// counts as empty text.
//
// Thread-safety: every function may be called from any thread at any time. The display names of a
// label language are loaded on its first use (once, even when several threads ask at the same
// moment) and kept until the process ends. None of the functions throws, apart from
// std::bad_alloc.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tonwart::langnames {

// The two special codes and their fixed names, used as they stand whatever CLDR says.
struct SpecialName {
  std::string_view code;
  std::string_view de;
  std::string_view it;
};
inline constexpr std::array<SpecialName, 2> SPECIAL{{
    {"zxx", "Instrumental", "Strumentale"},  // no linguistic content
    {"mul", "Mehrsprachig", "Multilingue"},  // several languages
}};

// The label word per label language.
struct LabelWord {
  std::string_view ui;
  std::string_view word;
};
inline constexpr std::array<LabelWord, 2> LABEL{{
    {"de", "Sprache"},
    {"it", "Lingua"},
}};

// The shortest code of the language: a three-letter ISO 639-3 code with a two-letter ISO 639-1
// counterpart gives that ("eng" → "en"); every other code comes back trimmed and lower-cased
// ("gsw" → "gsw", "EN " → "en").
std::string to_alpha2(std::optional<std::string_view> code);

// The display name of the language in the label language `ui`: "zxx" and "mul" from SPECIAL;
// otherwise the CLDR name of the shortest code; failing that, for a three-letter ISO 639-3 code,
// its English reference name; failing that, the trimmed, lower-cased code itself. German names
// start with a capital ("Englisch", "Xx"); Italian ones stay as CLDR writes them ("inglese").
// An empty or blank code gives "".
std::string lang_name(std::optional<std::string_view> code,
                      std::optional<std::string_view> ui = std::nullopt);

// The comment label: the label word, ": ", and lang_name in that label language
// ("Sprache: Englisch", "Lingua: inglese").
std::string comment_label(std::optional<std::string_view> code,
                          std::optional<std::string_view> ui = std::nullopt);

// True when the comment already carries a label in either language: it contains "sprache:" or
// "lingua:" anywhere, in any mix of capitals, the colon directly after the word (also inside a
// longer word, as in "Fremdsprache:"). False for an absent or empty comment.
bool has_label(std::optional<std::string_view> comment);

}  // namespace tonwart::langnames
