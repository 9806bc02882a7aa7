// Name normalisation: makes artist and title texts comparable. norm_key folds an artist and a title
// into one matching key so that differently written names of one recording (accents, "&" or "und", a
// featured artist, a live mark in brackets, a remaster note after a dash) give equal or nearly equal
// keys; _from_filename splits a file name into artist and title when tags are missing; variant_markers
// finds the variant marks (live, remix, edit, ...) of a text.
//
// All texts are UTF-8, in and out. An invalid byte sequence in the input reads as U+FFFD (which folds
// to a space). The module holds no state besides VARIANTS and its compiled expressions, which are
// compiled once on first use and shared; every function is pure and may run on several threads at
// once. A failure to set up the expressions (which would be a programming error) throws tonwart::Error.
//
// The expressions follow these rules, whatever the regex engine's own defaults: a word character is a
// Unicode letter (L*), a Unicode number (Nd, Nl, No) or "_", and \b is a change between word and
// non-word character (the ends of the text count as non-word); \s is any Unicode White_Space; \d is
// any decimal digit (Nd); "." is any character but the line feed; "$" matches at the end of the text
// or before a line feed that ends it; case-insensitive expressions compare each letter under Unicode
// simple case folding (so "K" (Kelvin sign) matches "k", "ſ" matches "s", but "ß" never matches "ss").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tonwart::normalize {

// Variant markers: name and its alternatives. A marker's expression is "\b(?:" + alternatives + ")",
// case-insensitive: only the start of a match must lie on a word boundary (and the end of "mix\b").
struct Variant {
  std::string_view name;
  std::string_view alternatives;
};
inline constexpr std::array<Variant, 7> VARIANTS = {{
    {"live", "live|unplugged|konzert|concerto"},
    {"remix", "remix|rmx|extended mix|club mix|dub mix|mix\\b"},
    {"edit", "radio edit|edit|single version|short version"},
    {"acoustic", "acoustic|akustik|acustic[oa]"},
    {"instrumental", "instrumental|strumentale"},
    {"karaoke", "karaoke"},
    {"cover", "cover"},
}};

// The cleaning expressions, as written in the rules above (the compiled forms live in the .cpp).
// FEAT (case-insensitive): a featured artist ("feat", "ft", "featuring") up to the next ")" or "]"
// or the end, with the bracket around it. The German "mit" counts only right after an opening
// bracket ("Song (mit Udo)"): elsewhere it is an ordinary word of a title ("Tanz mit mir").
inline constexpr std::string_view FEAT =
    R"(\s*(?:[\(\[]?\b(?:feat|ft|featuring)|[\(\[]mit)\b\.?.*?(?=[\)\]]|$)[\)\]]?)";
// BRACKETS (case-sensitive): one bracketed part; the kinds of bracket need not pair up.
inline constexpr std::string_view BRACKETS = R"([\(\[\{][^\)\]\}]*[\)\]\}])";
// TRAILING (case-insensitive): from the first " - " whose rest holds a version word, to the end.
inline constexpr std::string_view TRAILING =
    R"(\s+-\s+(?:.*\b(?:remaster\w*|version|edit|live|remix|mix|official|video|audio|lyrics?)\b.*)$)";
// TRACKNO (case-sensitive): a leading track number, optionally after a lower-case "cd" number.
inline constexpr std::string_view TRACKNO = R"(^\s*(?:cd\s*\d+\s*)?\d{1,3}(?:\s*[._\-]\s*|\s+))";

// An unordered set of marker names of VARIANTS, one bit per marker (bit i = VARIANTS[i]).
struct MarkerSet {
  std::uint8_t bits = 0;

  // Whether the set holds that marker; false for a name that is not in VARIANTS.
  bool contains(std::string_view name) const;
  // Adds a marker; throws std::invalid_argument for a name that is not in VARIANTS.
  void insert(std::string_view name);
  bool empty() const { return bits == 0; }
  std::size_t size() const;
  // The names held, in the order of VARIANTS.
  std::vector<std::string_view> names() const;
  bool operator==(const MarkerSet&) const = default;
};

// (artist, title) from a file name (a whole path is fine: only its last component counts), neither
// trimmed nor folded. The stem loses its last extension (only from a dot that is neither the first nor
// the last character), "_" becomes " ", a leading TRACKNO goes, and the rest is split at the first
// " - ", else at the first "-"; without any "-" the artist is "" and the title is the whole rest.
std::pair<std::string, std::string> _from_filename(std::string_view filename);

// The matching key "<artist part> - <title part>", both parts _clean_part'ed (either may be empty, so
// " - " is the only "-" in a key). When the artist or the title is absent or empty and a non-empty file
// name is given, both come from _from_filename(filename) instead, even the one that was present.
std::string norm_key(std::optional<std::string_view> artist, std::optional<std::string_view> title,
                     std::optional<std::string_view> filename = std::nullopt);

// The markers of VARIANTS whose expression matches anywhere in the text; absent counts as empty.
MarkerSet variant_markers(std::optional<std::string_view> text);

}  // namespace tonwart::normalize
