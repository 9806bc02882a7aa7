// The ID3v1 tag beside an MPEG file's ID3v2 tag: read when it is the file's only tag, its fields'
// bytes taken for a capture, and each written field followed byte by byte.
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/mpegfile.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "library/tags_internal.h"

namespace tonwart::tags {

namespace {

TagSet read_id3v1(const TagLib::ID3v1::Tag& v1) {
  TagSet tags;
  tags.artist = _clean(to_utf8(v1.artist()));
  tags.title = _clean(to_utf8(v1.title()));
  tags.album = _clean(to_utf8(v1.album()));
  tags.genre = _clean(to_utf8(v1.genre()));
  if (v1.year() != 0) tags.year = std::to_string(v1.year());
  tags.comment = _clean(to_utf8(v1.comment()));
  return tags;
}

// An MPEG file's ID3v1 tag is its last 128 bytes: "TAG", then fields of fixed size in Latin-1,
// padded with NULs. ID3v1.1 keeps a track number in the last byte of the comment, after a NUL.
constexpr long ID3V1_SIZE = 128;

struct Span {
  std::size_t at, size;
};

Span id3v1_span(std::string_view field, const TagLib::ByteVector& block) {
  if (field == "title") return {3, 30};
  if (field == "artist") return {33, 30};
  if (field == "album") return {63, 30};
  if (field == "year") return {93, 4};
  if (field == "comment") return {97, block[125] == '\0' && block[126] != '\0' ? 28u : 30u};
  return {127, 1};  // genre
}

// The file's ID3v1 tag and where it starts, or nothing.
std::optional<std::pair<long, TagLib::ByteVector>> id3v1_block(TagLib::File& file) {
  const long length = file.length();
  if (length < ID3V1_SIZE) return std::nullopt;
  file.seek(length - ID3V1_SIZE);
  TagLib::ByteVector block = file.readBlock(ID3V1_SIZE);
  if (block.size() != ID3V1_SIZE || !block.startsWith("TAG")) return std::nullopt;
  return std::make_pair(length - ID3V1_SIZE, block);
}

// `text` in Latin-1, composed first (so that a decomposed "é" stays one letter), every character
// Latin-1 cannot hold as "?", cut to `size` bytes and padded with NULs.
std::string latin1(const std::string& text, std::size_t size) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(s, status);
    if (U_SUCCESS(status)) s = composed;
  }
  std::string out;
  for (int32_t i = 0; i < s.length() && out.size() < size; i = s.moveIndex32(i, 1)) {
    UChar32 c = s.char32At(i);
    out += c >= 0 && c <= 0xFF ? static_cast<char>(c) : '?';
  }
  out.resize(size, '\0');
  return out;
}

// Four ASCII digits for a year of four decimal digits (in any script), else nothing.
std::optional<std::string> four_digit_year(const std::string& year) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(year);
  if (s.countChar32() != 4) return std::nullopt;
  std::string out;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    int32_t digit = u_charDigitValue(s.char32At(i));
    if (digit < 0 || digit > 9) return std::nullopt;
    out += static_cast<char>('0' + digit);
  }
  return out;
}

// The bytes an ID3v1 field gets for `value` (as the ID3v2 tag now reads); `current` are the bytes
// there now, kept when ID3v1 has no way to say the value (a year without four digits, a genre
// without a number). An absent value clears the field.
std::string id3v1_bytes(std::string_view field, const std::optional<std::string>& value,
                        const std::string& current) {
  if (field == "genre") {
    if (!value) return std::string(1, '\xFF');  // no genre
    int index = TagLib::ID3v1::genreIndex(to_taglib(*value));
    return index >= 0 && index < 255 ? std::string(1, static_cast<char>(index)) : current;
  }
  if (field == "year") {
    if (!value) return std::string(current.size(), '\0');
    return four_digit_year(*value).value_or(current);
  }
  return latin1(value.value_or(""), current.size());
}

}  // namespace

std::optional<TagSet> id3v1_only(TagLib::File* file) {
  auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file);
  if (!mpeg || mpeg->hasID3v2Tag() || !mpeg->hasID3v1Tag()) return std::nullopt;
  TagSet tags = read_id3v1(*mpeg->ID3v1Tag());
  tags.year = _year(tags.year);
  return tags;
}

std::optional<std::string> id3v1_field(TagLib::File& file, std::string_view field) {
  auto found = id3v1_block(file);
  if (!found) return std::nullopt;
  const TagLib::ByteVector& block = found->second;
  const Span span = id3v1_span(field, block);
  return std::string(block.data() + span.at, span.size);
}

void follow_in_id3v1(TagLib::File& file, const Id3v1Changes& changes, const TagSet& values) {
  auto found = id3v1_block(file);
  if (!found) return;
  auto& [at, block] = *found;
  for (const auto& [field, kept] : changes) {
    Span span = id3v1_span(field, block);
    const std::string current(block.data() + span.at, span.size);
    std::string bytes = kept ? *kept : id3v1_bytes(field, values[field], current);
    // A comment kept from an ID3v1.1 tag that has since lost its track: the rest of the field is cleared.
    if (bytes.size() < span.size) bytes.resize(span.size, '\0');
    // A comment kept from an ID3v1.0 tag that has since got a track: as it was, without the track.
    if (field == COMMENT) span.size = std::min<std::size_t>(bytes.size(), 30);
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(span.size),
              block.begin() + static_cast<long>(span.at));
  }
  file.seek(at);
  file.writeBlock(block);
}

}  // namespace tonwart::tags
