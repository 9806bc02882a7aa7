// Small text helpers shared by every module, one definition each.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tonwart::strings {

// Without surrounding ASCII white space (space, \t, \n, \r, \f, \v): for protocol texts, tool
// output and stored settings.
std::string_view trim_ascii(std::string_view s);

// Without surrounding white space as a reader sees it: every character with the Unicode
// White_Space property (the no-break space too) and the ASCII separators 0x1C–0x1F. For tag values
// and names. Invalid UTF-8 at an edge stops the trimming there.
std::string_view trim_unicode(std::string_view s);

// Bytes as lower-case hexadecimal digits, two a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// The bytes of lower-case hexadecimal digits; throws std::invalid_argument for an odd length or a
// character that is not one of 0-9, a-f.
std::string from_hex(std::string_view hex);

// URL-safe Base64 (RFC 4648 section 5) without the trailing "=".
std::string base64url(std::span<const std::uint8_t> bytes);

// The number of characters of UTF-8 text: every byte that does not continue a character starts one.
std::size_t utf8_length(std::string_view s);
// The longest prefix of UTF-8 text of at most `bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix_bytes(std::string_view s, std::size_t bytes);
// The first `chars` characters of UTF-8 text (all of it when it is shorter).
std::string_view utf8_prefix_chars(std::string_view s, std::size_t chars);

// Text with every ASCII control character (0x00–0x1F, 0x7F) written as an escape: "\n", "\r",
// "\t", others as "\x1b". For values in a line-based log, where a line feed in a file name could
// otherwise start a line that looks like a record of its own.
std::string escape_controls(std::string_view s);

// Text as a search compares it: full Unicode case folding (every script: "Ä" and "ä", "Б" and
// "б" compare equal) in the composed normal form NFC (so "ë" typed and "e" + combining diaeresis
// stored compare equal). Invalid UTF-8 reads as U+FFFD. "%" and "_" stay as they are.
std::string fold_for_search(std::string_view s);

}  // namespace tonwart::strings
