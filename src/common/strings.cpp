/*
 * Trims, encodes, cuts, folds and escapes text, holding no state between calls. Counting and
 * cutting work on raw bytes and rest on one test for UTF-8 continuation bytes, while ICU decodes
 * characters for Unicode trimming and folding. The trimming and prefix functions return views into
 * the caller's bytes, so these must outlive the result; the others build new strings. The escaping
 * of control characters borrows the hexadecimal encoder for bytes without a short escape.
 */
#include "common/strings.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>

namespace tonwart::strings {

namespace {

// Continuation bytes have the form 10xxxxxx: in "é" (C3 A9), C3 masks to C0 and starts the
// character, A9 masks to 80 and continues it.
bool continues_char(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_space(UChar32 c) {
  return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  // All white space or empty: substr would throw if given npos as its start.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string_view trim_unicode(std::string_view s) {
  const char* p = s.data();
  const auto len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // ICU sets c negative for ill-formed bytes. `begin` moves only after a character is accepted,
    // so the one that stops the loop is kept.
    if (c < 0 || !is_space(c)) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // `begin` is the lower limit, so stepping back cannot enter what the first loop trimmed.
    U8_PREV(p, begin, i, c);
    if (c < 0 || !is_space(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("hex");
  };
  // An even length is what lets the loop below read hex[i + 1].
  if (hex.size() % 2) throw std::invalid_argument("hex");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(n >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: one byte gives two digits, two bytes give three. The
    // single byte FF yields 63 and 48, "_w".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    if (rest == 2) out += ALPHABET[(n >> 6) & 63];
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !continues_char(c);
  return n;
}

std::string_view utf8_prefix_bytes(std::string_view s, std::size_t bytes) {
  if (s.size() <= bytes) return s;
  // s[end] exists because s is longer than `bytes`. "aé" cut to 2 bytes finds A9 at index 2, steps
  // back to C3 and returns "a".
  std::size_t end = bytes;
  while (end > 0 && continues_char(s[end])) --end;  // the first byte left out must start a character
  return s.substr(0, end);
}

std::string_view utf8_prefix_chars(std::string_view s, std::size_t chars) {
  // Counts character starts only; the cut falls at the start numbered `chars` from zero, so "aéb"
  // with 2 stops at index 3.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!continues_char(s[i]) && seen++ == chars) return s.substr(0, i);
  return s;
}

std::string fold_for_search(std::string_view s) {
  // ASCII text, most paths and tags, folds to its lower case and is composed already; a search over
  // a million files folds three texts of each.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Folding precedes composing because it can itself produce combining marks. The default option
  // leaves out the Turkic mappings, so "I" becomes "i" as in the ASCII branch.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU reports an error, the folded but uncomposed text is returned.
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = std::move(composed);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and taken for controls; the cast
    // keeps multi-byte characters intact.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += to_hex(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace tonwart::strings
