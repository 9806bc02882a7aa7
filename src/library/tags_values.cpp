// Value cleaning with ICU: what read() gives of a field's text, the year in it, the bit rate, and
// the field names and text lists shared by the containers.
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "library/tags_internal.h"

namespace tonwart::tags {

// Turns raw tag text into the values read() gives, and holds the lookups the containers share.
// Text is trimmed by _clean; Container::values() then passes the year on to _year, which cleans
// again and so takes raw text too. TagSet's access by name rests on field_index, so an unknown
// name throws there before a slot is touched.
std::size_t field_index(std::string_view field) {
  auto it = std::find(FIELDS.begin(), FIELDS.end(), field);
  if (it == FIELDS.end()) throw std::out_of_range("no tag field " + std::string(field));
  return static_cast<std::size_t>(it - FIELDS.begin());
}

std::optional<std::string>& TagSet::operator[](std::string_view field) {
  // The slots must stand in the order of FIELDS, since the index is a position in that list.
  std::optional<std::string>* slots[] = {&artist, &title, &album, &genre, &year, &comment};
  return *slots[field_index(field)];
}

const std::optional<std::string>& TagSet::operator[](std::string_view field) const {
  // The lookup only picks a member and changes none, and the result is const again.
  return const_cast<TagSet&>(*this)[field];
}

Json strings_json(const TagLib::StringList& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(to_utf8(s));
  return out;
}

TagLib::StringList strings_of(const Json& j) {
  TagLib::StringList out;
  // get() throws on an element that is not a string, which is how restore() comes to reject such
  // an entry.
  for (const auto& s : j) out.append(to_taglib(s.get<std::string>()));
  return out;
}

std::optional<std::string> _clean(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string& s = *value;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  // For "\0 A " (4 bytes) the white space loops move only end, to 3, the NUL loops move begin to
  // 1, and " A" is left.
  int32_t begin = 0, end = length;
  // Unicode white space first, then NUL; white space that only reaches an end once NULs go stays.
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, end, c);
    // A negative c means malformed UTF-8: trimming stops there and the bytes are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  while (begin < end && s[static_cast<std::size_t>(begin)] == '\0') ++begin;
  while (end > begin && s[static_cast<std::size_t>(end - 1)] == '\0') --end;
  if (begin == end) return std::nullopt;
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string> _year(const std::optional<std::string>& value) {
  std::optional<std::string> text = _clean(value);
  if (!text) return std::nullopt;
  // ICU's \d is any character of the category Nd, so "١٩٨٤" counts as a year.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    // Compiled once, on the first call, and shared by later ones.
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("(1[89]\\d\\d|20\\d\\d)"), parse_error, status));
    if (U_FAILURE(status)) throw std::logic_error("year pattern does not compile");
    return p;
  }();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(*text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  // The pattern has no word boundaries: "11984" gives "1984", while "1799" has no match and comes
  // back whole. An ICU failure also falls back to the cleaned text.
  if (U_FAILURE(status) || !matcher->find()) return text;
  icu::UnicodeString found = matcher->group(status);
  if (U_FAILURE(status)) return text;
  std::string year;
  found.toUTF8String(year);
  return year;
}

long long _bitrate(int reported_kbps, double duration, unsigned long long size_bytes) {
  if (reported_kbps > 0) return static_cast<long long>(reported_kbps) * 1000;
  // Keeps the division below from a zero or negative duration. For 1000 bytes in 3 s, 8000 / 3 is
  // cut to 2666.
  if (duration <= 0) return 0;
  return static_cast<long long>(static_cast<double>(size_bytes) * 8 / duration);
}

}  // namespace tonwart::tags
