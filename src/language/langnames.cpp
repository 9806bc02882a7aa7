#include "language/langnames.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tonwart::langnames {

namespace {

// Arrays, not pointers: a table of pointers must be relocated, page by page, at every start of the
// program, this one in 46 pages; arrays stay in the file until a language is looked up. A name too
// long for its array does not compile.
struct IsoEntry {
  char alpha3[4];
  char alpha2[3];  // "" when the language has no two-letter code
  char name[72];   // English reference name
};

// The ISO 639-3 table, generated at build time from iso-codes' JSON, sorted by alpha-3.
constexpr IsoEntry ISO_639_3[] = {
#include "iso639_table.inc"
};

const IsoEntry* _iso_entry(std::string_view alpha3) {
  if (alpha3.size() != 3) return nullptr;
  auto it = std::lower_bound(std::begin(ISO_639_3), std::end(ISO_639_3), alpha3,
                             [](const IsoEntry& e, std::string_view key) { return e.alpha3 < key; });
  if (it == std::end(ISO_639_3) || it->alpha3 != alpha3) return nullptr;
  return it;
}

bool _is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trimmed and lower-cased. Codes are ASCII; anything else is lower-cased the full Unicode way so an
// odd input still comes back as its own lower-case self.
std::string _clean(std::optional<std::string_view> code) {
  std::string_view s = code.value_or(std::string_view{});
  while (!s.empty() && _is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && _is_space(s.back())) s.remove_suffix(1);
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool _italian(std::optional<std::string_view> ui) {
  return ui && *ui == "it";
}

using Names = std::unordered_map<std::string, std::string>;

// The CLDR display names of one label language, keyed by CLDR language code. ICU names a language
// one code at a time, so the set is filled by asking it for every code a name can be wanted for:
// each ISO 639-3 language under its shortest code, ICU's own list of codes, and the older codes
// still in use (the speech model says "jw" for Javanese). ICU answers an unknown code with the code
// itself: that means it knows no name, and the code is left out.
Names _load(const char* ui) {
  static constexpr const char* OLD_CODES[] = {"in", "iw", "ji", "jw", "mo", "sh"};
  const icu::Locale display(ui);
  Names names;
  names.reserve(8192);
  auto add = [&](const std::string& code) {
    if (names.count(code)) return;
    icu::UnicodeString name;
    icu::Locale(code.c_str()).getDisplayLanguage(display, name);
    std::string text;
    name.toUTF8String(text);
    if (!text.empty() && text != code) names.emplace(code, std::move(text));
  };
  for (const IsoEntry& e : ISO_639_3) add(*e.alpha2 ? e.alpha2 : e.alpha3);
  for (const char* const* p = icu::Locale::getISOLanguages(); *p; ++p) add(*p);
  for (const char* code : OLD_CODES) add(code);
  return names;
}

// Loaded on first use; a function-local static is initialised exactly once even when two threads
// arrive together (the second waits for the first), and never changes afterwards.
const Names& _locale(bool italian) {
  if (italian) {
    static const Names it = _load("it");
    return it;
  }
  static const Names de = _load("de");
  return de;
}

// The name with its first character in upper case (the German way of writing language names).
std::string _capitalised(const std::string& name) {
  if (name.empty()) return name;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(name.data(), i, static_cast<int32_t>(name.size()), c);
  if (c < 0) return name;  // not valid UTF-8: leave it as it is
  icu::UnicodeString first(c);
  std::string out;
  first.toUpper(icu::Locale::getGerman()).toUTF8String(out);
  out.append(name, static_cast<std::size_t>(i), std::string::npos);
  return out;
}

}  // namespace

std::string to_alpha2(std::optional<std::string_view> code) {
  std::string c = _clean(code);
  if (const IsoEntry* e = _iso_entry(c); e && *e->alpha2) return e->alpha2;
  return c;
}

std::string lang_name(std::optional<std::string_view> code, std::optional<std::string_view> ui) {
  const bool italian = _italian(ui);
  const std::string c = _clean(code);
  for (const SpecialName& s : SPECIAL)
    if (c == s.code) return std::string(italian ? s.it : s.de);

  std::string name;
  const Names& names = _locale(italian);
  if (auto it = names.find(to_alpha2(c)); it != names.end()) name = it->second;
  if (name.empty()) {
    const IsoEntry* e = _iso_entry(c);
    name = e ? e->name : c;
  }
  return italian ? name : _capitalised(name);
}

std::string comment_label(std::optional<std::string_view> code, std::optional<std::string_view> ui) {
  const bool italian = _italian(ui);
  std::string label(LABEL[italian ? 1 : 0].word);
  label += ": ";
  label += lang_name(code, italian ? "it" : "de");
  return label;
}

bool has_label(std::optional<std::string_view> comment) {
  if (!comment) return false;
  // ASCII lower-casing is enough: no character outside ASCII lower-cases to one of the ASCII letters
  // of the label words, so full Unicode lower-casing would find exactly the same labels.
  std::string lower(*comment);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const LabelWord& l : LABEL) {
    std::string needle(l.word);
    for (char& c : needle) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    needle += ':';
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tonwart::langnames
