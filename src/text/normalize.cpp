#include "text/normalize.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/error.h"
#include "text/normalize_internal.h"

namespace tonwart::normalize {

namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

// ---------------------------------------------------------------------------------------------------
// Our expressions are written with the usual \w, \b, \s, \d, ".", "$" and "^", but ICU gives some of
// these other meanings by default (its \w takes in marks, connector punctuation and joiners but not
// No numbers, and its \b skips marks; its "." and "$" know more line ends than the line feed; its
// case-insensitive mode uses full case folding, so "ss" would match "ß"). So each expression is
// rewritten into explicit ICU sets and lookarounds before it is compiled (\s and \d too, so nothing
// rests on a default), and case-insensitivity becomes a set of the case variants of each letter.

constexpr std::string_view WORD_ITEMS = R"(\p{L}\p{Nd}\p{Nl}\p{No}_)";
constexpr std::string_view SPACE_ITEMS = R"(\p{White_Space})";
constexpr std::string_view DIGIT_ITEMS = R"(\p{Nd})";

// All code points whose simple case folding is not the code point itself, with their folding.
// Built once by walking the code space (a few milliseconds).
const std::vector<std::pair<UChar32, UChar32>>& folding_pairs() {
  static const std::vector<std::pair<UChar32, UChar32>> pairs = [] {
    std::vector<std::pair<UChar32, UChar32>> out;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      if (f != c) out.emplace_back(c, f);
    }
    return out;
  }();
  return pairs;
}

// Every code point that simple case folding makes equal to c (c included), in ascending order.
std::vector<UChar32> case_variants(UChar32 c) {
  const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
  std::vector<UChar32> out{f};
  for (const auto& [x, fx] : folding_pairs())
    if (fx == f) out.push_back(x);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void append_code_point(std::string& out, UChar32 c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

// Rewrites one of our expressions into ICU syntax. It knows only what our expressions use (groups,
// lookarounds, quantifiers, sets without ranges, the escapes above) and throws for anything else, so
// a new expression cannot quietly come to mean something else.
class Translator {
 public:
  Translator(std::string_view src, bool case_insensitive) : src_(src), ci_(case_insensitive) {}

  std::string run() {
    while (i_ < src_.size()) {
      const char c = src_[i_];
      if (c == '\\') {
        escape_outside();
      } else if (c == '[') {
        ++i_;
        char_class();
      } else if (c == '.') {
        ++i_;
        out_ += R"([^\n])";
      } else if (c == '$') {
        ++i_;
        out_ += R"((?=\n?\z))";
      } else if (c == '^') {
        ++i_;
        out_ += R"(\A)";
      } else if (c == '(') {
        ++i_;
        out_ += '(';
        group_opening();
      } else if (c == ')' || c == '|' || c == '*' || c == '+' || c == '?') {
        ++i_;
        out_ += c;
      } else if (c == '{') {
        counted_quantifier();
      } else {
        literal(next_code_point());
      }
    }
    return out_;
  }

 private:
  [[noreturn]] void unsupported() const {
    throw Error("normalize: unsupported expression syntax at " + std::to_string(i_) + " in " +
                std::string(src_));
  }

  UChar32 next_code_point() {
    UChar32 c;
    int32_t i = static_cast<int32_t>(i_);
    U8_NEXT(src_.data(), i, static_cast<int32_t>(src_.size()), c);
    if (c < 0) unsupported();
    i_ = static_cast<std::size_t>(i);
    return c;
  }

  void escape_outside() {
    if (i_ + 1 >= src_.size()) unsupported();
    const char e = src_[i_ + 1];
    i_ += 2;
    const std::string word = "[" + std::string(WORD_ITEMS) + "]";
    switch (e) {
      case 'w': out_ += word; return;
      case 'W': out_ += "[^" + std::string(WORD_ITEMS) + "]"; return;
      case 's': out_ += "[" + std::string(SPACE_ITEMS) + "]"; return;
      case 'S': out_ += "[^" + std::string(SPACE_ITEMS) + "]"; return;
      case 'd': out_ += "[" + std::string(DIGIT_ITEMS) + "]"; return;
      case 'D': out_ += "[^" + std::string(DIGIT_ITEMS) + "]"; return;
      // A boundary: word character on exactly one side; the ends of the text count as non-word.
      // Where the expression itself puts a letter on one side, only the other side needs a look,
      // which is the same condition and much quicker for ICU to test at every position.
      case 'b':
        if (word_follows(i_))
          out_ += "(?<!" + word + ")";
        else if (word_precedes(i_ - 2))
          out_ += "(?!" + word + ")";
        else
          out_ += "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
        return;
      case 'B': out_ += "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))"; return;
      default:
        if (static_cast<unsigned char>(e) >= 0x80 || std::isalnum(static_cast<unsigned char>(e)))
          unsupported();
        literal(static_cast<UChar32>(e));
    }
  }

  static bool is_word_literal(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
  static bool is_quantifier(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

  // End of the group that opens at src_[open] ("(" or "(?:"), and the starts of its top-level
  // alternatives; npos when the source is not as simple as ours.
  std::size_t group_end(std::size_t open, std::vector<std::size_t>* starts) const {
    std::size_t k = open + 1;
    if (src_.compare(k, 2, "?:") == 0) k += 2;
    if (starts) starts->push_back(k);
    for (int depth = 0; k < src_.size(); ++k) {
      const char c = src_[k];
      if (c == '\\') {  // an escape is never structure
        ++k;
        continue;
      }
      if (c == '[') {  // nor is anything in a set
        while (++k < src_.size() && src_[k] != ']')
          if (src_[k] == '\\') ++k;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && depth-- == 0) return k;
      if (c == '|' && depth == 0 && starts) starts->push_back(k + 1);
    }
    return std::string_view::npos;
  }

  // Whether every match of what starts at src_[pos] begins with a word character: a letter, digit
  // or "_" that no quantifier can make optional, or a non-capturing group of such alternatives.
  bool word_follows(std::size_t pos) const {
    auto plain = [&](std::size_t k) {
      return k < src_.size() && is_word_literal(src_[k]) &&
             !(k + 1 < src_.size() && is_quantifier(src_[k + 1]));
    };
    if (src_.compare(pos, 3, "(?:") != 0) return plain(pos);
    std::vector<std::size_t> starts;
    const std::size_t end = group_end(pos, &starts);
    if (end == std::string_view::npos || (end + 1 < src_.size() && is_quantifier(src_[end + 1])))
      return false;
    return std::all_of(starts.begin(), starts.end(), plain);
  }

  // Whether every match of what ends just before src_[pos] ends with a word character: an unescaped
  // letter, digit or "_", or a group whose alternatives all end so.
  bool word_precedes(std::size_t pos) const {
    auto plain_before = [&](std::size_t k) {  // the character before src_[k]
      return k >= 1 && is_word_literal(src_[k - 1]) && !(k >= 2 && src_[k - 2] == '\\');
    };
    if (pos == 0) return false;
    if (src_[pos - 1] != ')') return plain_before(pos);
    int depth = 0;
    std::size_t open = pos - 1;
    for (;; --open) {
      if (src_[open] == ')') ++depth;
      if (src_[open] == '(' && --depth == 0) {
        if (open > 0 && src_[open - 1] == '\\') return false;
        break;
      }
      if (open == 0) return false;
    }
    std::vector<std::size_t> starts;
    if (group_end(open, &starts) != pos - 1) return false;
    for (std::size_t i = 1; i < starts.size(); ++i)
      if (!plain_before(starts[i] - 1)) return false;  // the end of the alternative before this "|"
    return plain_before(pos - 1);
  }

  // After "(": passes "?:", "?=", "?!", "?<=", "?<!" through; a plain "(" is a capturing group.
  void group_opening() {
    if (i_ >= src_.size() || src_[i_] != '?') return;
    out_ += '?';
    ++i_;
    if (i_ < src_.size() && (src_[i_] == ':' || src_[i_] == '=' || src_[i_] == '!')) {
      out_ += src_[i_++];
    } else if (i_ + 1 < src_.size() && src_[i_] == '<' && (src_[i_ + 1] == '=' || src_[i_ + 1] == '!')) {
      out_ += src_.substr(i_, 2);
      i_ += 2;
    } else {
      unsupported();
    }
  }

  void counted_quantifier() {
    const std::size_t end = src_.find('}', i_);
    if (end == std::string_view::npos) unsupported();
    for (std::size_t k = i_ + 1; k < end; ++k)
      if (!std::isdigit(static_cast<unsigned char>(src_[k])) && src_[k] != ',') unsupported();
    out_ += src_.substr(i_, end - i_ + 1);
    i_ = end + 1;
  }

  // A literal character outside a set: itself, or the set of its case variants.
  void literal(UChar32 c) {
    if (!ci_) {
      append_code_point(out_, c);
      return;
    }
    const std::vector<UChar32> variants = case_variants(c);
    if (variants.size() == 1) {
      append_code_point(out_, c);
      return;
    }
    out_ += '[';
    for (UChar32 v : variants) append_code_point(out_, v);
    out_ += ']';
  }

  void set_member(UChar32 c) {
    if (!ci_) {
      append_code_point(out_, c);
      return;
    }
    for (UChar32 v : case_variants(c)) append_code_point(out_, v);
  }

  // After "[": members until the closing "]". Every member is written as \x{..}, so nothing inside
  // can take on one of ICU's own set meanings (nested sets, "&&", variables).
  void char_class() {
    out_ += '[';
    if (i_ < src_.size() && src_[i_] == '^') {
      out_ += '^';
      ++i_;
    }
    bool first = true;
    while (true) {
      if (i_ >= src_.size()) unsupported();
      const char c = src_[i_];
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '\\') {
        if (i_ + 1 >= src_.size()) unsupported();
        const char e = src_[i_ + 1];
        i_ += 2;
        if (e == 'w') {
          out_ += WORD_ITEMS;
        } else if (e == 's') {
          out_ += SPACE_ITEMS;
        } else if (e == 'd') {
          out_ += DIGIT_ITEMS;
        } else if (static_cast<unsigned char>(e) < 0x80 && !std::isalnum(static_cast<unsigned char>(e))) {
          set_member(static_cast<UChar32>(e));
        } else {
          unsupported();
        }
      } else if (c == '-' || c == '[') {
        unsupported();  // ranges and nested sets are not needed by our expressions
      } else {
        set_member(next_code_point());
      }
    }
    out_ += ']';
  }

  std::string_view src_;
  bool ci_;
  std::size_t i_ = 0;
  std::string out_;
};

std::unique_ptr<RegexPattern> compile(std::string_view source, bool case_insensitive) {
  const std::string icu_source = Translator(source, case_insensitive).run();
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  std::unique_ptr<RegexPattern> p(
      RegexPattern::compile(UnicodeString::fromUTF8(icu_source), 0, parse_error, status));
  if (U_FAILURE(status) || !p)
    throw Error("normalize: expression does not compile (" + std::string(u_errorName(status)) +
                "): " + std::string(source));
  return p;
}

// Every FEAT match holds one of these words; a text without any skips FEAT's slower search.
constexpr std::string_view FEAT_WORDS = "feat|ft|featuring|mit";
static_assert(FEAT.find("(?:feat|ft|featuring)") != std::string_view::npos &&
              FEAT.find("mit") != std::string_view::npos);

// The compiled expressions, made once and shared read-only by all threads (RegexPattern is immutable).
struct Patterns {
  std::unique_ptr<RegexPattern> feat, feat_words, brackets, trailing, trackno, conjunction, any_variant;
  std::array<std::unique_ptr<RegexPattern>, VARIANTS.size()> variants;

  Patterns() {
    feat = compile(FEAT, true);
    feat_words = compile(FEAT_WORDS, true);
    brackets = compile(BRACKETS, false);
    trailing = compile(TRAILING, true);
    trackno = compile(TRACKNO, false);
    conjunction = compile(R"(\b(?:und|e|y|et|ve)\b)", false);
    std::string all;
    for (std::size_t i = 0; i < VARIANTS.size(); ++i) {
      const std::string source = "\\b(?:" + std::string(VARIANTS[i].alternatives) + ")";
      variants[i] = compile(source, true);
      if (i) all += '|';
      all += VARIANTS[i].alternatives;
    }
    // A text without a match of this one has no marker at all (the common case): one search, not seven.
    any_variant = compile("\\b(?:" + all + ")", true);
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::unique_ptr<RegexMatcher> matcher_for(const RegexPattern& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(pattern.matcher(status));
  if (U_FAILURE(status) || !m)
    throw Error("normalize: no matcher (" + std::string(u_errorName(status)) + ")");
  return m;
}

// One matcher per expression and thread: a matcher holds search state, so it is never shared, and
// making them once per thread keeps allocation off the per-file path.
struct Matchers {
  std::unique_ptr<RegexMatcher> feat, feat_words, brackets, trailing, trackno, conjunction, any_variant;
  std::array<std::unique_ptr<RegexMatcher>, VARIANTS.size()> variants;

  Matchers() {
    const Patterns& p = patterns();
    feat = matcher_for(*p.feat);
    feat_words = matcher_for(*p.feat_words);
    brackets = matcher_for(*p.brackets);
    trailing = matcher_for(*p.trailing);
    trackno = matcher_for(*p.trackno);
    conjunction = matcher_for(*p.conjunction);
    any_variant = matcher_for(*p.any_variant);
    for (std::size_t i = 0; i < VARIANTS.size(); ++i) variants[i] = matcher_for(*p.variants[i]);
  }
};

Matchers& matchers() {
  thread_local Matchers m;
  return m;
}

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status))
    throw Error(std::string("normalize: ") + what + " failed (" + u_errorName(status) + ")");
}

// Replaces every match in text (left to right, not overlapping); leaves text untouched without one.
void replace_all(RegexMatcher& m, UnicodeString& text, const UnicodeString& replacement) {
  UErrorCode status = U_ZERO_ERROR;
  m.reset(text);
  const bool found = m.find(0, status);
  check(status, "search");
  if (!found) return;
  UnicodeString result = m.replaceAll(replacement, status);
  check(status, "replace");
  text = std::move(result);
}

bool search(RegexMatcher& m, const UnicodeString& text, int64_t from = 0) {
  UErrorCode status = U_ZERO_ERROR;
  m.reset(text);
  const bool found = m.find(from, status);
  check(status, "search");
  return found;
}

bool contains_any(const UnicodeString& s, std::u16string_view chars) {
  const char16_t* p = s.getBuffer();
  for (int32_t i = 0, n = s.length(); i < n; ++i)
    if (chars.find(p[i]) != std::u16string_view::npos) return true;
  return false;
}

// Step 1: letters that NFKD and lower-casing would not bring to a-z the way a reader expects.
UnicodeString replace_special_letters(const UnicodeString& input) {
  if (!contains_any(input, u"\u0131\u0130\u00DF")) return input;
  const int32_t n = input.length();
  const char16_t* in = input.getBuffer();
  UnicodeString replaced;
  char16_t* out = replaced.getBuffer(2 * n);
  int32_t len = 0;
  for (int32_t i = 0; i < n; ++i) {
    const char16_t c = in[i];
    if (c == u'\u0131' || c == u'\u0130') {
      out[len++] = u'i';
    } else if (c == u'\u00DF') {
      out[len++] = u's';
      out[len++] = u's';
    } else {
      out[len++] = c;
    }
  }
  replaced.releaseBuffer(len);
  return replaced;
}

// Step 2: NFKD.
void decompose(UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* nfkd = [] {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(st);
    check(st, "NFKD");
    return n;
  }();
  if (!nfkd->isNormalized(s, status)) {
    check(status, "NFKD check");
    UnicodeString decomposed = nfkd->normalize(s, status);
    check(status, "NFKD");
    s = std::move(decomposed);
  }
  check(status, "NFKD check");
}

// Step 3: drop what NFKD split off, every character with a non-zero canonical combining class.
void drop_combining(UnicodeString& s) {
  UnicodeString kept;
  bool dropped = false;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    const int32_t len = U16_LENGTH(c);
    if (c >= 0x300 && u_getCombiningClass(c) != 0) {  // nothing below U+0300 combines
      if (!dropped) kept.setTo(s, 0, i);
      dropped = true;
    } else if (dropped) {
      kept.append(s, i, len);
    }
    i += len;
  }
  if (dropped) s = std::move(kept);
}

// Steps 7 + 8: every run of characters outside a-z / 0-9 (the space included) becomes one space,
// and none is left at either end.
std::string collapse_to_ascii(const UnicodeString& s) {
  std::string out;
  out.reserve(static_cast<std::size_t>(s.length()));
  bool gap = false;
  for (int32_t i = 0; i < s.length(); ++i) {
    const char16_t c = s.charAt(i);
    if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  return out;
}

// The folding steps on ICU's UTF-16 text; returns UTF-8.
std::string fold_utf16(const UnicodeString& input) {
  UnicodeString s = replace_special_letters(input);
  decompose(s);
  drop_combining(s);
  // 4. Full lower-case mapping, language-neutral.
  s.toLower(icu::Locale::getRoot());
  // 5. "&" reads as "and".
  static const UnicodeString amp(u"&"), and_word(u" and ");
  s.findAndReplace(amp, and_word);
  // 6. The conjunctions of a few languages read as "and" too.
  replace_all(*matchers().conjunction, s, and_word);
  return collapse_to_ascii(s);
}

std::string clean_part_utf16(UnicodeString s) {
  Matchers& m = matchers();
  static const UnicodeString nothing, space(u" ");
  // Cheap tests first: most titles have no featured artist, no bracket and no dash, and each of
  // these expressions needs one to match.
  if (search(*m.feat_words, s)) replace_all(*m.feat, s, nothing);
  if (contains_any(s, u"([{") && contains_any(s, u")]}")) replace_all(*m.brackets, s, space);
  if (s.indexOf(u'-') >= 0) replace_all(*m.trailing, s, nothing);
  return fold_utf16(s);
}

UnicodeString from_utf8(std::string_view text) {
  return UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

bool MarkerSet::contains(std::string_view name) const {
  for (std::size_t i = 0; i < VARIANTS.size(); ++i)
    if (VARIANTS[i].name == name) return (bits >> i) & 1u;
  return false;
}

void MarkerSet::insert(std::string_view name) {
  for (std::size_t i = 0; i < VARIANTS.size(); ++i) {
    if (VARIANTS[i].name == name) {
      bits = static_cast<std::uint8_t>(bits | (1u << i));
      return;
    }
  }
  throw std::invalid_argument("unknown variant marker: " + std::string(name));
}

std::size_t MarkerSet::size() const {
  return static_cast<std::size_t>(std::popcount(bits));
}

std::vector<std::string_view> MarkerSet::names() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < VARIANTS.size(); ++i)
    if ((bits >> i) & 1u) out.push_back(VARIANTS[i].name);
  return out;
}

std::string _fold(std::string_view text) {
  return fold_utf16(from_utf8(text));
}

std::string _clean_part(std::string_view text) {
  return clean_part_utf16(from_utf8(text));
}

std::pair<std::string, std::string> _from_filename(std::string_view filename) {
  // 1. The stem of the last path component.
  std::string_view name = filename;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 != name.size())
    name = name.substr(0, dot);

  // 2. Underscores stand for spaces.
  std::string text(name);
  std::replace(text.begin(), text.end(), '_', ' ');

  // 3. A leading track number goes. The bytes after it are kept as they are (the matched prefix is
  // plain valid text, so its UTF-8 length is its length in the original).
  const UnicodeString u = from_utf8(text);
  RegexMatcher& m = *matchers().trackno;
  if (search(m, u)) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t end = static_cast<int32_t>(m.end64(status));
    check(status, "match end");
    std::string prefix;
    u.tempSubString(0, end).toUTF8String(prefix);
    text.erase(0, prefix.size());
  }

  // 4. Artist before the first " - ", else before the first "-"; without a dash there is no artist.
  if (const auto pos = text.find(" - "); pos != std::string::npos)
    return {text.substr(0, pos), text.substr(pos + 3)};
  if (const auto pos = text.find('-'); pos != std::string::npos)
    return {text.substr(0, pos), text.substr(pos + 1)};
  return {std::string(), std::move(text)};
}

std::string norm_key(std::optional<std::string_view> artist, std::optional<std::string_view> title,
                     std::optional<std::string_view> filename) {
  const bool incomplete = !artist || artist->empty() || !title || title->empty();
  std::string key;
  if (incomplete && filename && !filename->empty()) {
    auto [a, t] = _from_filename(*filename);
    key = _clean_part(a);
    key += " - ";
    key += _clean_part(t);
  } else {
    key = artist ? _clean_part(*artist) : std::string();
    key += " - ";
    if (title) key += _clean_part(*title);
  }
  return key;
}

MarkerSet variant_markers(std::optional<std::string_view> text) {
  MarkerSet set;
  if (!text || text->empty()) return set;
  const UnicodeString u = from_utf8(*text);
  Matchers& m = matchers();
  if (search(*m.any_variant, u)) {
    // No marker can match left of the first match of any of them.
    UErrorCode status = U_ZERO_ERROR;
    const int64_t first = m.any_variant->start64(status);
    check(status, "match start");
    for (std::size_t i = 0; i < VARIANTS.size(); ++i) {
      if (search(*m.variants[i], u, first)) set.bits = static_cast<std::uint8_t>(set.bits | (1u << i));
    }
  }
  return set;
}

}  // namespace tonwart::normalize
