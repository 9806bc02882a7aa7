// Tags through TagLib: the container is picked by the file class TagLib chose (ID3v2 for MPEG, AIFF
// and WAV, then MP4, ASF, and Vorbis comments), values are cleaned with ICU, and a write never
// touches the original in place: TagLib saves into a copy beside it, which is renamed over it.
//
// TagLib's strings end at the first NUL, so values reach _clean without NULs from the file.
//
// Raw AAC (ADTS, ".aac"): TagLib 1.13 recognises no format in such a file (its FileRef stays null).
// When FFmpeg's reader of AAC streams takes it, it is audio without tags: read gives every field
// absent, audio_info measures it with FFmpeg, and write refuses it like any file that cannot hold tags.
// FFmpeg is reached through the media module (media/media.h), loaded only when such a file turns up;
// without the module the file cannot be read, and says why.
#include "library/tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "common/error.h"
#include "common/log.h"
#include "common/strings.h"
#include "library/tags_internal.h"
#include "media/media.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tonwart::tags {

namespace test_seam {
void (*after_step)(WriteStep step, const fs::path& temporary) = nullptr;
}  // namespace test_seam

namespace {

constexpr std::string_view COMMENT = "comment";

// Write leftovers of ours (from a process killed mid-write) older than this are removed on the next
// write of the same file; younger ones may belong to a write still under way in another process.
constexpr auto STALE_TEMPORARY = std::chrono::hours(1);
constexpr std::string_view TEMP_MARK = ".tonwart-";
constexpr std::size_t TEMP_RANDOM = 6;  // the XXXXXX of mkstemps

TagLib::String to_taglib(std::string_view s) {
  return TagLib::String(std::string(s), TagLib::String::UTF8);
}
std::string to_utf8(const TagLib::String& s) {
  return s.to8Bit(true);
}

[[noreturn]] void throw_errno(int err, const fs::path& path) {
  platform::throw_errno(err, path.string());
}

// TagLib only answers "no file" for a missing or unreadable one; the system says why, naming `shown`.
void check_readable(const fs::path& path, const fs::path& shown) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw_errno(errno, shown);
}

// The extension as is_audio() sees it: from the last dot that is neither first nor last in the name.
std::string extension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// ---- raw AAC streams through FFmpeg ---------------------------------------------------------

// Whether FFmpeg's reader of AAC streams takes the file, and with `measure` its length and bit rate
// (the frames counted: FFmpeg's own length of such a stream is only estimated from the bit rate of its
// first frames). Throws Error naming `shown` when the media module cannot be had.
bool probe_adts(const fs::path& path, const fs::path& shown, double* seconds = nullptr,
                long long* bitrate = nullptr) {
  try {
    return media::api().adts_probe(path.c_str(), seconds != nullptr, seconds, bitrate) == 1;
  } catch (const media::ModuleUnavailable& e) {
    throw Error("Audio nicht lesbar: " + shown.string() + " (" + e.what() + ")");
  }
}

// Length and bit rate of a raw AAC stream, or nothing when FFmpeg does not take the file for one.
std::optional<std::pair<double, long long>> measure_adts(const fs::path& path) {
  double seconds = 0;
  long long bitrate = 0;
  if (!probe_adts(path, path, &seconds, &bitrate)) return std::nullopt;
  return std::make_pair(seconds, bitrate);
}

// A file TagLib knows no format in that is still audio: a raw AAC stream FFmpeg reads.
bool untagged_audio(const fs::path& path, const fs::path& shown) {
  return extension(shown) == ".aac" && probe_adts(path, shown);
}

// ---- opening --------------------------------------------------------------------------------

// Opens `path` through TagLib; errors name `shown` (the user's path when `path` is a temporary copy).
// The FileRef is null for audio that TagLib knows no format in (untagged_audio); for anything else
// that TagLib does not open this fails with "Kein unterstütztes Audioformat".
TagLib::FileRef _open(const fs::path& path, const fs::path& shown, bool properties) {
  check_readable(path, shown);
  TagLib::FileRef ref(path.c_str(), properties, TagLib::AudioProperties::Average);
  if (ref.isNull()) {
    if (untagged_audio(path, shown)) return ref;
    throw Error("Kein unterstütztes Audioformat: " + shown.string());
  }
  // TagLib takes any file named .mp3 for MPEG; without a single audio frame it is none.
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file()); mpeg && mpeg->firstFrameOffset() < 0)
    throw Error("Kein unterstütztes Audioformat: " + shown.string());
  return ref;
}

std::size_t field_index(std::string_view field) {
  auto it = std::find(FIELDS.begin(), FIELDS.end(), field);
  if (it == FIELDS.end()) throw std::out_of_range("no tag field " + std::string(field));
  return static_cast<std::size_t>(it - FIELDS.begin());
}

// ---- which container ------------------------------------------------------------------------

// The file's ID3v2 tag when its format keeps one (created when asked), else nullptr.
TagLib::ID3v2::Tag* id3_tag(TagLib::File* file, bool create) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
    if (mpeg->hasID3v2Tag()) return mpeg->ID3v2Tag();
    if (!create) return nullptr;
    // An old file with only an ID3v1 tag keeps its values in the new ID3v2 tag.
    auto* v2 = mpeg->ID3v2Tag(true);
    if (mpeg->hasID3v1Tag()) TagLib::Tag::duplicate(mpeg->ID3v1Tag(), v2, false);
    return v2;
  }
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return aiff->tag();
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return wav->ID3v2Tag();
  return nullptr;
}

TagLib::Ogg::XiphComment* vorbis_comments(TagLib::File* file, bool create) {
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) return flac->xiphComment(create);
  return dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag());
}

// ---- reading --------------------------------------------------------------------------------

std::optional<std::string> first_text(const TagLib::ID3v2::Frame* frame) {
  if (auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
    TagLib::StringList values = text->fieldList();
    if (values.isEmpty()) return std::nullopt;
    return to_utf8(values.front());
  }
  return to_utf8(frame->toString());
}

// TCON may hold an ID3v1 genre number ("17", "(17)" in older tags); show its name instead.
std::optional<std::string> genre_name(std::optional<std::string> value) {
  if (!value || value->empty() || value->size() > 3 ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return value;
  TagLib::String name = TagLib::ID3v1::genre(std::stoi(*value));
  return name.isEmpty() ? value : std::optional<std::string>(to_utf8(name));
}

bool plain_comment(const TagLib::ID3v2::CommentsFrame& frame) {
  return frame.description() == "" || frame.description() == "Comment";
}

std::optional<std::string> text_of(const TagLib::ASF::Attribute& a) {
  switch (a.type()) {
    case TagLib::ASF::Attribute::UnicodeType: return to_utf8(a.toString());
    case TagLib::ASF::Attribute::DWordType: return std::to_string(a.toUInt());
    case TagLib::ASF::Attribute::QWordType: return std::to_string(a.toULongLong());
    case TagLib::ASF::Attribute::WordType: return std::to_string(a.toUShort());
    case TagLib::ASF::Attribute::BoolType: return a.toBool() ? "True" : "False";
    default: return std::nullopt;
  }
}

// ASF keeps Title, Author and Description in the content description object, the rest as attributes.
enum class AsfPlace { attribute, title, author, description };
AsfPlace asf_place(std::string_view key) {
  if (key == "Title") return AsfPlace::title;
  if (key == "Author") return AsfPlace::author;
  if (key == "Description") return AsfPlace::description;
  return AsfPlace::attribute;
}

std::optional<std::string> asf_read(const TagLib::ASF::Tag& tag, std::string_view key) {
  TagLib::String fixed;
  switch (asf_place(key)) {
    case AsfPlace::title: fixed = tag.title(); break;
    case AsfPlace::author: fixed = tag.artist(); break;
    case AsfPlace::description: fixed = tag.comment(); break;
    case AsfPlace::attribute: break;
  }
  if (!fixed.isEmpty()) return to_utf8(fixed);
  TagLib::String name = to_taglib(key);
  if (!tag.contains(name)) return std::nullopt;
  TagLib::ASF::AttributeList list = tag.attribute(name);
  if (list.isEmpty()) return std::nullopt;
  return text_of(list.front());
}

void asf_write(TagLib::ASF::Tag& tag, std::string_view key, const std::string& value) {
  TagLib::String text = to_taglib(value);
  switch (asf_place(key)) {
    case AsfPlace::title: tag.setTitle(text); break;
    case AsfPlace::author: tag.setArtist(text); break;
    case AsfPlace::description: tag.setComment(text); break;
    case AsfPlace::attribute:
      if (value.empty())
        tag.removeItem(to_taglib(key));
      else
        tag.setAttribute(to_taglib(key), TagLib::ASF::Attribute(text));
      return;
  }
  // A same-named attribute would contradict the content description; the field lives there alone.
  tag.removeItem(to_taglib(key));
}

TagLib::String mp4_key(std::string_view key) {
  return TagLib::String(std::string(key), TagLib::String::Latin1);
}

TagLib::String vorbis_key(std::string_view key) {
  return to_taglib(key).upper();
}

std::optional<std::string> _id3_comment(const TagLib::ID3v2::Tag& id3);

// The values of an ID3v2 tag, the year not yet reduced to its year.
TagSet read_id3(const TagLib::ID3v2::Tag& id3) {
  TagSet tags;
  for (std::size_t i = 0; i < ID3_FRAMES.size(); ++i) {
    const TagLib::ID3v2::FrameList& frames = id3.frameList(TagLib::ByteVector(ID3_FRAMES[i].data(), 4));
    if (!frames.isEmpty()) tags[FIELDS[i]] = _clean(first_text(frames.front()));
  }
  tags.genre = genre_name(tags.genre);
  tags.comment = _id3_comment(id3);
  return tags;
}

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

// ---- the ID3v1 tag beside an ID3v2 tag -----------------------------------------------------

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

// The ID3v1 fields a write touches: each with the bytes a capture kept of it, to be put back as they
// were, or with none, to follow the value the ID3v2 tag reads after the write.
using Id3v1Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Brings the ID3v1 tag at the end of a saved file in line with the write, so that players reading only
// ID3v1 show nothing stale; `values` are the ID3v2 tag's. A file without an ID3v1 tag gets none.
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

// ---- writing --------------------------------------------------------------------------------

// TagLib turns TDRC into TYER/TDAT/TIME for ID3v2.3 by position, keeping only a well-formed time stamp
// ("ca. 1975" would become "ca. ", "75" would vanish). Any other text goes into TYER unchanged, which
// TagLib reads back as TDRC, so the value survives the save.
void keep_year_for_v23(TagLib::ID3v2::Tag& tag) {
  static const std::regex CONVERTIBLE(R"(\d{4}(-\d{2}-\d{2}(T\d{2}:\d{2})?)?)");
  const TagLib::ID3v2::FrameList& frames = tag.frameList("TDRC");
  if (frames.isEmpty()) return;
  auto* tdrc = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frames.front());
  if (!tdrc) return;
  TagLib::StringList values = tdrc->fieldList();
  if (values.isEmpty() || std::regex_match(to_utf8(values.front()), CONVERTIBLE)) return;
  auto* tyer = new TagLib::ID3v2::TextIdentificationFrame("TYER", TagLib::String::UTF8);
  tyer->setText(values);
  tag.removeFrames("TDRC");
  tag.removeFrames("TYER");
  tag.addFrame(tyer);
}

// ---- the container a write changes ----------------------------------------------------------

// The tag container of an opened file: one of the four is set, as the file's class decides.
struct Container {
  TagLib::File* file = nullptr;
  TagLib::ID3v2::Tag* id3 = nullptr;
  TagLib::MP4::Tag* mp4 = nullptr;
  TagLib::ASF::Tag* asf = nullptr;
  TagLib::Ogg::XiphComment* xiph = nullptr;

  // The container's name in a capture; empty for a file that cannot hold tags.
  std::string kind() const { return id3 ? "id3v2" : mp4 ? "mp4" : asf ? "asf" : xiph ? "vorbis" : ""; }
};

// The container as a write finds it: with `create`, an empty one is added where the file has none
// (for an MPEG file with only an ID3v1 tag, an ID3v2 tag with its values).
Container container_of(TagLib::File* file, bool create) {
  Container c;
  c.file = file;
  if ((c.id3 = id3_tag(file, create))) return c;
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    c.mp4 = mp4->tag();
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
    c.asf = asf->tag();
  } else {
    c.xiph = vorbis_comments(file, create);
  }
  return c;
}

// The values the container holds, as read() gives them.
TagSet read_container(const Container& c) {
  TagSet tags;
  if (c.id3) {
    tags = read_id3(*c.id3);
  } else if (c.mp4) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      TagLib::String key = mp4_key(MP4_KEYS[i]);
      if (!c.mp4->contains(key)) continue;
      TagLib::StringList values = c.mp4->item(key).toStringList();
      if (!values.isEmpty()) tags[FIELDS[i]] = _clean(to_utf8(values.front()));
    }
  } else if (c.asf) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) tags[FIELDS[i]] = _clean(asf_read(*c.asf, ASF_KEYS[i]));
  } else if (c.xiph) {
    const TagLib::Ogg::FieldListMap& map = c.xiph->fieldListMap();
    auto values_of = [&](std::string_view key) {
      auto it = map.find(vorbis_key(key));
      return it == map.end() ? TagLib::StringList() : it->second;
    };
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      TagLib::StringList values = values_of(VORBIS_KEYS[i]);
      if (FIELDS[i] == COMMENT && values.isEmpty()) values = values_of("description");
      if (!values.isEmpty()) tags[FIELDS[i]] = _clean(to_utf8(values.front()));
    }
  }
  tags.year = _year(tags.year);
  return tags;
}

// The COMM frames a comment write replaces: described "" or "Comment", in any language.
std::vector<TagLib::ID3v2::CommentsFrame*> plain_comments(const TagLib::ID3v2::Tag& tag) {
  std::vector<TagLib::ID3v2::CommentsFrame*> out;
  for (TagLib::ID3v2::Frame* frame : tag.frameList("COMM"))
    if (auto* comm = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame); comm && plain_comment(*comm))
      out.push_back(comm);
  return out;
}

TagLib::ByteVector id3_id(std::string_view field) {
  return TagLib::ByteVector(ID3_FRAMES[field_index(field)].data(), 4);
}

// Sets one field; an empty value deletes it.
void set_field(Container& c, std::string_view field, const std::string& value) {
  if (c.id3) {
    if (field == COMMENT) {
      for (auto* comm : plain_comments(*c.id3)) c.id3->removeFrame(comm, true);
      if (value.empty()) return;
      auto* comm = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
      comm->setLanguage("deu");
      comm->setDescription("");
      comm->setText(to_taglib(value));
      c.id3->addFrame(comm);
      return;
    }
    TagLib::ByteVector id = id3_id(field);
    c.id3->removeFrames(id);
    if (value.empty()) return;
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    frame->setText(to_taglib(value));
    c.id3->addFrame(frame);
  } else if (c.mp4) {
    TagLib::String key = mp4_key(MP4_KEYS[field_index(field)]);
    if (value.empty())
      c.mp4->removeItem(key);
    else
      c.mp4->setItem(key, TagLib::MP4::Item(TagLib::StringList(to_taglib(value))));
  } else if (c.asf) {
    asf_write(*c.asf, ASF_KEYS[field_index(field)], value);
  } else {
    TagLib::String key = vorbis_key(VORBIS_KEYS[field_index(field)]);
    if (value.empty())
      c.xiph->removeFields(key);
    else
      c.xiph->addField(key, to_taglib(value), true);
  }
}

// Saves the changed container into the file; false when TagLib could not save. `v1` says which
// fields of an ID3v1 tag beside an MPEG file's ID3v2 tag follow the write.
bool save(Container& c, const fs::path& shown, const Id3v1Changes& v1) {
  if (c.id3) {
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(c.file)) {
      const bool has_v1 = mpeg->hasID3v1Tag();
      const TagSet values = has_v1 ? read_container(c) : TagSet();
      bool v23 = path_is_mp3(shown);
      if (v23) keep_year_for_v23(*c.id3);
      // TagLib saves the ID3v2 tag only: an APE tag stays as it is, and the ID3v1 tag's fields are set
      // here, byte by byte, so that those not written stay exactly as they were.
      if (!mpeg->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone,
                      v23 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate))
        return false;
      if (has_v1) follow_in_id3v1(*mpeg, v1, values);
      return true;
    }
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(c.file)) return aiff->save(TagLib::ID3v2::v4);
    auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(c.file);
    return wav->save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  }
  return c.file->save();  // MP4, ASF, FLAC and Ogg files save their one container
}

// ---- what a write replaces, as text ----------------------------------------------------------
//
// A capture is a JSON object per field, naming the container it was taken from:
//   ID3v2   {"container": "id3v2", "frames": [...], "id3v1": "<hex>"}
//           every frame of the field's identifier as {"encoding": n, "text": [values]}; for the
//           comment every COMM frame described "" or "Comment" as {"encoding": n, "language": "eng",
//           "description": "", "text": "..."}, in the tag's order. The language's three bytes are
//           written as the characters of those codes. "id3v1": the field's bytes in an ID3v1 tag
//           beside it, when there is one.
//   MP4     {"container": "mp4", "values": [...] or null when the item is missing}
//   ASF     {"container": "asf", "fixed": "...", "attributes": [...] or null}; "fixed" only for
//           the fields the content description holds (title, artist, comment); an attribute is
//           {"type": "unicode"|"bytes"|"bool"|"dword"|"qword"|"word", "value": ..., "language": n,
//           "stream": n}, bytes in hex.
//   Vorbis  {"container": "vorbis", "values": [...]}: the values under the field's own name only
//           (for the comment "comment", never "description").
// Frames and attributes of a kind TagLib cannot decode are not taken; TagLib could not write them
// back unchanged either.

using Json = nlohmann::json;

// Bytes as the characters of their codes (Latin-1), and back; a character above 0xFF is no byte.
std::string bytes_as_text(const TagLib::ByteVector& bytes) {
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

TagLib::ByteVector text_as_bytes(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  TagLib::ByteVector out;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    UChar32 c = s.char32At(i);
    if (c < 0 || c > 0xFF) throw std::invalid_argument("byte");
    out.append(static_cast<char>(c));
  }
  return out;
}

TagLib::String::Type encoding_of(const Json& j) {
  int encoding = j.at("encoding").get<int>();
  if (encoding < TagLib::String::Latin1 || encoding > TagLib::String::UTF16LE)
    throw std::invalid_argument("encoding");
  return static_cast<TagLib::String::Type>(encoding);
}

Json strings_json(const TagLib::StringList& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(to_utf8(s));
  return out;
}

TagLib::StringList strings_of(const Json& j) {
  TagLib::StringList out;
  for (const auto& s : j) out.append(to_taglib(s.get<std::string>()));
  return out;
}

constexpr std::pair<TagLib::ASF::Attribute::AttributeTypes, std::string_view> ASF_TYPES[] = {
    {TagLib::ASF::Attribute::UnicodeType, "unicode"}, {TagLib::ASF::Attribute::BytesType, "bytes"},
    {TagLib::ASF::Attribute::BoolType, "bool"},       {TagLib::ASF::Attribute::DWordType, "dword"},
    {TagLib::ASF::Attribute::QWordType, "qword"},     {TagLib::ASF::Attribute::WordType, "word"},
    {TagLib::ASF::Attribute::GuidType, "bytes"},  // TagLib makes no GUID attribute; its bytes stay
};

Json asf_attribute_json(const TagLib::ASF::Attribute& a) {
  Json out;
  for (const auto& [type, name] : ASF_TYPES)
    if (type == a.type()) out["type"] = name;
  switch (a.type()) {
    case TagLib::ASF::Attribute::UnicodeType: out["value"] = to_utf8(a.toString()); break;
    case TagLib::ASF::Attribute::BoolType: out["value"] = a.toBool(); break;
    case TagLib::ASF::Attribute::DWordType: out["value"] = a.toUInt(); break;
    case TagLib::ASF::Attribute::QWordType: out["value"] = a.toULongLong(); break;
    case TagLib::ASF::Attribute::WordType: out["value"] = a.toUShort(); break;
    default: {
      TagLib::ByteVector bytes = a.toByteVector();
      out["value"] = strings::to_hex(std::string_view(bytes.data(), bytes.size()));
    }
  }
  out["language"] = a.language();
  out["stream"] = a.stream();
  return out;
}

TagLib::ASF::Attribute asf_attribute_of(const Json& j) {
  const std::string type = j.at("type").get<std::string>();
  TagLib::ASF::Attribute a;
  if (type == "unicode")
    a = TagLib::ASF::Attribute(to_taglib(j.at("value").get<std::string>()));
  else if (type == "bytes") {
    const std::string bytes = strings::from_hex(j.at("value").get<std::string>());
    a = TagLib::ASF::Attribute(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
  } else if (type == "bool")
    a = TagLib::ASF::Attribute(j.at("value").get<bool>());
  else if (type == "dword")
    a = TagLib::ASF::Attribute(j.at("value").get<unsigned int>());
  else if (type == "qword")
    a = TagLib::ASF::Attribute(j.at("value").get<unsigned long long>());
  else if (type == "word")
    a = TagLib::ASF::Attribute(j.at("value").get<unsigned short>());
  else
    throw std::invalid_argument("attribute type");
  a.setLanguage(j.at("language").get<int>());
  a.setStream(j.at("stream").get<int>());
  return a;
}

// What a write of `field` would replace in the container (see above). `v1` is the ID3v1 tag beside
// an MPEG file's ID3v2 tag, when it has one.
Json capture_field(const Container& c, std::string_view field, const std::optional<TagLib::ByteVector>& v1) {
  Json out{{"container", c.kind()}};
  if (c.id3) {
    Json frames = Json::array();
    if (field == COMMENT) {
      for (const auto* comm : plain_comments(*c.id3))
        frames.push_back({{"encoding", static_cast<int>(comm->textEncoding())},
                          {"language", bytes_as_text(comm->language())},
                          {"description", to_utf8(comm->description())},
                          {"text", to_utf8(comm->text())}});
    } else {
      for (const auto* frame : c.id3->frameList(id3_id(field)))
        if (auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame))
          frames.push_back({{"encoding", static_cast<int>(text->textEncoding())},
                            {"text", strings_json(text->fieldList())}});
    }
    out["frames"] = frames;
    if (v1) {
      const Span span = id3v1_span(field, *v1);
      out["id3v1"] = strings::to_hex(std::string_view(v1->data() + span.at, span.size));
    }
  } else if (c.mp4) {
    TagLib::String key = mp4_key(MP4_KEYS[field_index(field)]);
    out["values"] = c.mp4->contains(key) ? strings_json(c.mp4->item(key).toStringList()) : Json();
  } else if (c.asf) {
    std::string_view key = ASF_KEYS[field_index(field)];
    switch (asf_place(key)) {
      case AsfPlace::title: out["fixed"] = to_utf8(c.asf->title()); break;
      case AsfPlace::author: out["fixed"] = to_utf8(c.asf->artist()); break;
      case AsfPlace::description: out["fixed"] = to_utf8(c.asf->comment()); break;
      case AsfPlace::attribute: break;
    }
    TagLib::String name = to_taglib(key);
    if (c.asf->contains(name)) {
      Json attributes = Json::array();
      for (const auto& a : c.asf->attribute(name)) attributes.push_back(asf_attribute_json(a));
      out["attributes"] = attributes;
    } else {
      out["attributes"] = Json();
    }
  } else {
    const auto& map = c.xiph->fieldListMap();
    auto it = map.find(vorbis_key(VORBIS_KEYS[field_index(field)]));
    out["values"] = it == map.end() ? Json::array() : strings_json(it->second);
  }
  return out;
}

// Puts a field's captured entries (taken from a container of the same kind) back: what stands in
// their place now goes, they come back as they were. Returns the field's kept ID3v1 bytes, if any.
// Throws nlohmann::json::exception or std::invalid_argument on entries that cannot be read.
std::optional<std::string> restore_field(Container& c, std::string_view field, const Json& j) {
  if (c.id3) {
    if (field == COMMENT) {
      for (auto* comm : plain_comments(*c.id3)) c.id3->removeFrame(comm, true);
      for (const auto& f : j.at("frames")) {
        TagLib::ByteVector language = text_as_bytes(f.at("language").get<std::string>());
        auto comm = std::make_unique<TagLib::ID3v2::CommentsFrame>(encoding_of(f));
        comm->setLanguage(language);
        comm->setDescription(to_taglib(f.at("description").get<std::string>()));
        comm->setText(to_taglib(f.at("text").get<std::string>()));
        c.id3->addFrame(comm.release());
      }
    } else {
      TagLib::ByteVector id = id3_id(field);
      c.id3->removeFrames(id);
      for (const auto& f : j.at("frames")) {
        auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(id, encoding_of(f));
        frame->setText(strings_of(f.at("text")));
        c.id3->addFrame(frame.release());
      }
    }
    if (j.contains("id3v1")) return strings::from_hex(j.at("id3v1").get<std::string>());
    return std::nullopt;
  }
  if (c.mp4) {
    TagLib::String key = mp4_key(MP4_KEYS[field_index(field)]);
    const Json& values = j.at("values");
    if (values.is_null())
      c.mp4->removeItem(key);
    else
      c.mp4->setItem(key, TagLib::MP4::Item(strings_of(values)));
  } else if (c.asf) {
    std::string_view key = ASF_KEYS[field_index(field)];
    if (asf_place(key) != AsfPlace::attribute) asf_write(*c.asf, key, j.at("fixed").get<std::string>());
    TagLib::String name = to_taglib(key);
    c.asf->removeItem(name);
    const Json& attributes = j.at("attributes");
    if (!attributes.is_null())
      for (const auto& a : attributes) c.asf->addAttribute(name, asf_attribute_of(a));
  } else {
    TagLib::String key = vorbis_key(VORBIS_KEYS[field_index(field)]);
    c.xiph->removeFields(key);
    for (const auto& v : j.at("values")) c.xiph->addField(key, to_taglib(v.get<std::string>()), false);
  }
  return std::nullopt;
}

// ---- the crash-safe write -------------------------------------------------------------------

// Owns the hidden temporary file in its folder until it has replaced the original; removes it
// otherwise. `shown` is its path, for the test seam.
class Temporary {
 public:
  Temporary(int folder, std::string name, fs::path shown)
      : folder_(folder), name_(std::move(name)), shown_(std::move(shown)) {}
  ~Temporary() {
    if (!name_.empty()) platform::unlink_at(folder_, name_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  const std::string& name() const { return name_; }
  const fs::path& shown() const { return shown_; }
  void release() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
  fs::path shown_;
};

void step_done(test_seam::WriteStep step, const fs::path& temporary) {
  if (test_seam::after_step) test_seam::after_step(step, temporary);
}

[[noreturn]] void changed_meanwhile(const fs::path& shown) {
  throw FileChanged("Die Datei wurde inzwischen von einem anderen Programm geändert: " + shown.string());
}

// Copies the original's bytes (from the descriptor that passed the checks) into the new temporary
// file `out`, then gives it the original's mode; `st` is the original's status. Errors name `shown`,
// the file the user asked for.
void copy_into(int original, int out, const struct stat& st, const fs::path& shown) {
  platform::copy_bytes(original, out, shown, shown);
  if (::fchmod(out, st.st_mode & 07777) != 0) throw_errno(errno, shown);
  // Keeping the owner needs privileges; a file we may write but do not own becomes ours, as any editor's
  // save.
  if (::fchown(out, st.st_uid, st.st_gid) != 0) (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
}

// Another program may have saved the file while its new version was prepared, by replacing it or
// writing into it: replacing it now would lose that save. Whatever changed (even only its mode or
// times) counts, as nothing tells a harmless change from a save.
void check_unchanged(int folder, const std::string& name, const struct stat& copied, const fs::path& shown) {
  struct stat now;
  if (!platform::stat_at(folder, name, now, false) || !platform::same_version(now, copied))
    changed_meanwhile(shown);
}

// The temporary's name up to its random part: ".<name>.tonwart-". A name near the folder's limit on
// name length is cut, on a UTF-8 character boundary, so that prefix, random part and `suffix` fit.
std::string temporary_prefix(const std::string& name, const std::string& suffix, std::size_t limit) {
  const std::size_t fixed = 1 + TEMP_MARK.size() + TEMP_RANDOM + suffix.size();
  const std::size_t room = limit > fixed ? limit - fixed : 0;
  return "." + std::string(strings::utf8_prefix_bytes(name, room)) + std::string(TEMP_MARK);
}

// Removes write leftovers of this file (".<name>.tonwart-XXXXXX<ext>", the name shortened as by
// temporary_prefix) that a killed process left behind in `folder`. They are hidden, so the scanner
// never indexes them meanwhile. Two long names that share their shortened form share their leftovers
// too; an hour-old leftover belongs to no write under way, whichever file it was made for.
void remove_stale_temporaries(int folder, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> names;
  try {
    names = platform::list_folder(folder, {});
  } catch (const Error&) {
    return;  // the write itself will say what is wrong with the folder
  }
  auto now = std::chrono::system_clock::now();
  for (const std::string& name : names) {
    if (name.size() != prefix.size() + TEMP_RANDOM + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      continue;
    std::string_view random = std::string_view(name).substr(prefix.size(), TEMP_RANDOM);
    if (!std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c); })) continue;
    struct stat st;
    if (!platform::stat_at(folder, name, st, false) || !S_ISREG(st.st_mode)) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) > STALE_TEMPORARY)
      platform::unlink_at(folder, name);
  }
}

// The entry a write replaces: the checked one, or for a link the file it points to, in the folder
// that holds that file. `shown_folder` is that folder as a path, for the test seam.
struct Target {
  platform::Fd held;  // a folder opened on the way along a link
  int folder = -1;
  std::string name;
  fs::path shown_folder;
};

// Follows the entry of `at` to the file itself: a link the scan indexed as one is written through to
// its target, as a save through a link changes the file it points to. Whatever the way leads to
// must be the very file `file` (the status of the checked descriptor): a link that now stands where
// a file was checked, or that points elsewhere since, means another program changed it meanwhile.
Target target_of(const Opened& at, const fs::path& shown, const struct stat& file) {
  constexpr int MAX_LINKS = 40;  // as the system follows a chain of links
  Target t;
  t.folder = at.folder;
  t.name = at.name;
  t.shown_folder = shown.parent_path();
  for (int links = 0;; ++links) {
    struct stat st;
    if (!platform::stat_at(t.folder, t.name, st, false)) throw_errno(errno, shown);
    if (!S_ISLNK(st.st_mode)) {
      if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) changed_meanwhile(shown);
      return t;
    }
    if (!at.link) changed_meanwhile(shown);
    if (links == MAX_LINKS) throw_errno(ELOOP, shown);
    const auto text = platform::read_link_at(t.folder, t.name);
    if (!text) throw_errno(errno, shown);
    const fs::path link = *text;
    const std::string name = link.filename().string();
    if (name.empty() || name == "." || name == "..") throw Error("Keine reguläre Datei: " + shown.string());
    const fs::path dir = link.parent_path();
    if (!dir.empty()) {
      // The user's link: its way is followed as the system follows it.
      platform::Fd next =
          platform::open_at(link.is_absolute() ? AT_FDCWD : t.folder, dir.string(), O_RDONLY | O_DIRECTORY);
      if (!next.valid()) throw_errno(errno, shown);
      t.held = std::move(next);
      t.folder = t.held.get();
      t.shown_folder = link.is_absolute() ? dir : (t.shown_folder / dir).lexically_normal();
    }
    t.name = name;
  }
}

// TagLib's file stream over a descriptor of ours, named as the file it stands for: TagLib picks the
// file class by the name's extension. Takes `fd` over.
class NamedStream : public TagLib::FileStream {
 public:
  NamedStream(platform::Fd fd, bool writable, std::string name)
      : TagLib::FileStream(fd.get(), !writable), name_(std::move(name)) {
    if (isOpen()) fd.release();  // closed with the stream
  }
  TagLib::FileName name() const override { return name_.c_str(); }

 private:
  std::string name_;
};

// A file TagLib reads (and with `writable` edits) through the open descriptor `fd`, as if by the
// name `as`; errors name `shown`. Checks as _open does. The descriptor stays the caller's.
class StreamFile {
 public:
  StreamFile(int fd, bool writable, const std::string& as, const fs::path& shown, bool properties)
      : stream_(at_start(platform::duplicate(fd)), writable, as) {
    if (!stream_.isOpen()) throw_errno(EBADF, shown);
    ref_ = TagLib::FileRef(&stream_, properties, TagLib::AudioProperties::Average);
    if (ref_.isNull()) {
      // FFmpeg reads the file by a path of its own, from its start.
      ::lseek(fd, 0, SEEK_SET);
      if (untagged_audio(platform::descriptor_path(fd), shown)) return;
      throw Error("Kein unterstütztes Audioformat: " + shown.string());
    }
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref_.file()); mpeg && mpeg->firstFrameOffset() < 0)
      throw Error("Kein unterstütztes Audioformat: " + shown.string());
  }
  TagLib::FileRef& ref() { return ref_; }

 private:
  // The stream's own descriptor (TagLib closes it with the stream), at the file's start.
  static platform::Fd at_start(platform::Fd fd) {
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
  }

  NamedStream stream_;  // outlives the file TagLib reads through it
  TagLib::FileRef ref_;
};

// Changes the container of the opened copy; returns the fields an ID3v1 tag beside it follows in.
using Edit = std::function<Id3v1Changes(Container&)>;

// The file a write copies: the checked one, or when the caller holds none, whatever the entry names
// now (a link followed only for an entry indexed as one), opened into `reopened`.
int file_to_copy(const Opened& at, const fs::path& path, platform::Fd& reopened) {
  if (at.file >= 0) return at.file;
  reopened =
      platform::open_at(at.folder, at.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | (at.link ? 0 : O_NOFOLLOW));
  if (!reopened.valid() && errno == ELOOP) changed_meanwhile(path);
  if (!reopened.valid()) throw_errno(errno, path);
  return reopened.get();
}

// Creates the hidden temporary beside the target (named by `name`), first clearing away the stale
// ones of the same file. It keeps the extension: TagLib picks the file class by it. An extension too
// long to fit is left off; TagLib then goes by the content.
platform::Fd new_temporary(const Target& target, const fs::path& path, std::string& name) {
  const std::size_t limit = platform::name_limit(target.folder);
  std::string suffix = fs::path(target.name).extension().string();
  if (1 + TEMP_MARK.size() + TEMP_RANDOM + suffix.size() > limit) suffix.clear();
  const std::string prefix = temporary_prefix(target.name, suffix, limit);
  remove_stale_temporaries(target.folder, prefix, suffix);
  return platform::create_temporary_at(target.folder, prefix, TEMP_RANDOM, suffix, name, path);
}

// The temporary is made in the folder that holds the file, through the descriptor that the caller's
// checks opened: its path may lead elsewhere by now (a folder on the way swapped for a link), the
// descriptor still names the checked folder. The copy is read from the checked file's descriptor
// and the final rename is relative to that folder, so every step acts on what was checked.
void write_safely(const Opened& at, const fs::path& path, const Edit& edit) {
  platform::Fd reopened;
  const int file = file_to_copy(at, path, reopened);
  // The version that is copied: the file's status before the first byte is read.
  struct stat copied;
  if (::fstat(file, &copied) != 0) throw_errno(errno, path);
  if (!S_ISREG(copied.st_mode)) throw Error("Keine reguläre Datei: " + path.string());
  const Target target = target_of(at, path, copied);
  // In place, a read-only file could not be saved; the rename must not get round that.
  if (!platform::may_write_at(target.folder, target.name)) throw_errno(errno, path);

  std::string name;
  platform::Fd fd = new_temporary(target, path, name);
  Temporary temporary(target.folder, name, target.shown_folder / name);
  copy_into(file, fd.get(), copied, path);
  step_done(test_seam::WriteStep::copied, temporary.shown());

  {
    StreamFile copy(fd.get(), true, name, path, false);
    TagLib::FileRef& ref = copy.ref();
    Container container = ref.isNull() ? Container() : container_of(ref.file(), true);
    if (container.kind().empty())
      throw Error("Dieses Dateiformat kann keine Tags aufnehmen: " + path.string());
    const Id3v1Changes v1 = edit(container);
    if (!save(container, path, v1)) throw Error("Tags konnten nicht gespeichert werden: " + path.string());
  }
  step_done(test_seam::WriteStep::saved, temporary.shown());

  platform::fsync_fd(fd.get(), path);
  step_done(test_seam::WriteStep::synced, temporary.shown());

  try {
    platform::copy_xattrs(file, fd.get());
  } catch (const std::system_error& e) {
    throw_errno(e.code().value(), path);
  }
  step_done(test_seam::WriteStep::attributes_copied, temporary.shown());
  fd.close_checked(path);

  check_unchanged(target.folder, target.name, copied, path);
  if (!platform::rename_at(target.folder, name, target.folder, target.name)) throw_errno(errno, path);
  temporary.release();
  // The new file is in place; a failure to flush the folder entry does not undo that, so it is only logged.
  try {
    platform::fsync_fd(target.folder, target.shown_folder);
  } catch (const std::exception& e) {
    log::get("tonwart")->warn("folder entry not flushed to disk: {}", e.what());
  }
}

// The entry at `path` for a write by path: opened by its name, links anywhere on the way followed.
struct ByName {
  platform::Fd folder, file;
  Opened at;
};

ByName by_name(const fs::path& path) {
  ByName b;
  const fs::path parent = path.parent_path();
  b.folder = platform::open_at(AT_FDCWD, parent.empty() ? "." : parent.string(), O_RDONLY | O_DIRECTORY);
  if (!b.folder.valid()) throw_errno(errno, path);
  const std::string name = path.filename().string();
  b.file = platform::open_at(b.folder.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!b.file.valid()) throw_errno(errno, path);
  struct stat st;
  const bool link = platform::stat_at(b.folder.get(), name, st, false) && S_ISLNK(st.st_mode);
  b.at = Opened{b.folder.get(), name, b.file.get(), link};
  return b;
}

// The comment of an ID3 tag: the first COMM frame described "" or "Comment" (in any language).
std::optional<std::string> _id3_comment(const TagLib::ID3v2::Tag& id3) {
  for (const TagLib::ID3v2::Frame* frame : id3.frameList("COMM")) {
    auto* comm = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
    // TagLib keeps one text per COMM frame; an empty one counts as no value.
    if (!comm || !plain_comment(*comm) || comm->text().isEmpty()) continue;
    return _clean(to_utf8(comm->text()));
  }
  return std::nullopt;
}

// The file's values: its container's, or an old MPEG file's ID3v1 tag when it has no ID3v2 tag.
TagSet read_file(TagLib::File* file) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file);
      mpeg && !mpeg->hasID3v2Tag() && mpeg->hasID3v1Tag()) {
    TagSet tags = read_id3v1(*mpeg->ID3v1Tag());
    tags.year = _year(tags.year);
    return tags;
  }
  return read_container(container_of(file, false));
}

// Fails with "Unbekannte Felder: {…}" when a name is not one of FIELDS.
void check_fields(const std::vector<std::string>& names) {
  std::set<std::string> unknown;
  for (const auto& name : names)
    if (std::find(FIELDS.begin(), FIELDS.end(), name) == FIELDS.end()) unknown.insert(name);
  if (unknown.empty()) return;
  std::string list;
  for (const auto& name : unknown) list += (list.empty() ? "'" : ", '") + name + "'";
  throw Error("Unbekannte Felder: {" + list + "}");
}

template <typename Pairs>
std::vector<std::string> names_of(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

std::optional<std::string>& TagSet::operator[](std::string_view field) {
  std::optional<std::string>* slots[] = {&artist, &title, &album, &genre, &year, &comment};
  return *slots[field_index(field)];
}

const std::optional<std::string>& TagSet::operator[](std::string_view field) const {
  return const_cast<TagSet&>(*this)[field];
}

std::optional<std::string> _clean(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string& s = *value;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t begin = 0, end = length;
  // Unicode white space first, then NUL; white space that only reaches an end once NULs go stays.
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, end, c);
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
  if (U_FAILURE(status) || !matcher->find()) return text;
  icu::UnicodeString found = matcher->group(status);
  if (U_FAILURE(status)) return text;
  std::string year;
  found.toUTF8String(year);
  return year;
}

long long _bitrate(int reported_kbps, double duration, unsigned long long size_bytes) {
  if (reported_kbps > 0) return static_cast<long long>(reported_kbps) * 1000;
  if (duration <= 0) return 0;
  return static_cast<long long>(static_cast<double>(size_bytes) * 8 / duration);
}

TagSet read(const fs::path& path) {
  TagLib::FileRef ref = _open(path, path, false);
  if (ref.isNull()) return TagSet();  // audio without tags
  return read_file(ref.file());
}

void write(const fs::path& path, const Changes& changes) {
  check_fields(names_of(changes));
  const ByName b = by_name(path);
  write(b.at, path, changes);
}

void write(const Opened& at, const fs::path& shown, const Changes& changes) {
  check_fields(names_of(changes));
  write_safely(at, shown, [&](Container& c) {
    Id3v1Changes v1;
    for (const auto& [field, value] : changes) {
      set_field(c, field, value.value_or(""));
      v1.emplace_back(field, std::nullopt);
    }
    return v1;
  });
}

namespace {

Capture capture_of(TagLib::FileRef& ref, const std::vector<std::string>& fields) {
  Capture out;
  if (ref.isNull()) return out;  // audio without tags, which no write can change
  TagLib::File* file = ref.file();
  out.values = read_file(file);
  // The container as the write will find it, made in memory only: this file is never saved.
  const Container c = container_of(file, true);
  if (c.kind().empty()) return out;  // the write will refuse it
  std::optional<TagLib::ByteVector> v1;
  if (dynamic_cast<TagLib::MPEG::File*>(file))
    if (auto found = id3v1_block(*file)) v1 = found->second;
  for (const auto& field : fields)
    out.entries.emplace_back(
        field, capture_field(c, field, v1).dump(-1, ' ', false, Json::error_handler_t::replace));
  return out;
}

// The captured entries as JSON objects, checked before the file is touched.
std::vector<Json> parse_entries(const fs::path& path, const Entries& entries, const Changes& changes) {
  check_fields(names_of(entries));
  check_fields(names_of(changes));
  std::vector<Json> parsed;
  for (const auto& [field, text] : entries) {
    parsed.push_back(Json::parse(text, nullptr, false));
    if (!parsed.back().is_object()) throw Error("Gesicherte Tags nicht lesbar: " + path.string());
  }
  return parsed;
}

void restore_parsed(const Opened& at, const fs::path& path, const Entries& entries,
                    const std::vector<Json>& parsed, const Changes& changes) {
  auto unreadable = [&] { return Error("Gesicherte Tags nicht lesbar: " + path.string()); };
  write_safely(at, path, [&](Container& c) {
    Id3v1Changes v1;
    try {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (parsed[i].value("container", "") != c.kind())
          throw Error("Gesicherte Tags passen nicht zum Format der Datei: " + path.string());
        v1.emplace_back(entries[i].first, restore_field(c, entries[i].first, parsed[i]));
      }
    } catch (const Json::exception&) {
      throw unreadable();
    } catch (const std::invalid_argument&) {
      throw unreadable();
    }
    for (const auto& [field, value] : changes) {
      set_field(c, field, value.value_or(""));
      v1.emplace_back(field, std::nullopt);
    }
    return v1;
  });
}

}  // namespace

Capture capture(const fs::path& path, const std::vector<std::string>& fields) {
  check_fields(fields);
  TagLib::FileRef ref = _open(path, path, false);
  return capture_of(ref, fields);
}

Capture capture(const Opened& at, const fs::path& shown, const std::vector<std::string>& fields) {
  check_fields(fields);
  StreamFile file(at.file, false, shown.filename().string(), shown, false);
  return capture_of(file.ref(), fields);
}

void restore(const fs::path& path, const Entries& entries, const Changes& changes) {
  const std::vector<Json> parsed = parse_entries(path, entries, changes);
  const ByName b = by_name(path);
  restore_parsed(b.at, path, entries, parsed, changes);
}

void restore(const Opened& at, const fs::path& shown, const Entries& entries, const Changes& changes) {
  const std::vector<Json> parsed = parse_entries(shown, entries, changes);
  restore_parsed(at, shown, entries, parsed, changes);
}

namespace {

// The properties of a file opened with them.
AudioInfo info_of(const TagLib::FileRef& ref, const fs::path& path) {
  AudioInfo info;
  std::string ext = extension(path);
  info.fmt = ext.empty() ? std::string() : ext.substr(1);
  if (info.fmt == "aif") info.fmt = "aiff";
  if (info.fmt == "oga") info.fmt = "ogg";
  int kbps = 0;
  if (ref.isNull()) {
    // Audio TagLib knows no format in: a raw AAC stream, measured by FFmpeg.
    auto measured = measure_adts(path);
    if (!measured) throw Error("Kein unterstütztes Audioformat: " + path.string());
    std::tie(info.duration, info.bitrate) = *measured;
  } else if (const TagLib::AudioProperties* props = ref.audioProperties()) {
    // A damaged Ogg file can make TagLib's length overflow into a negative number: no duration.
    info.duration = std::max(props->lengthInMilliseconds(), 0) / 1000.0;
    kbps = props->bitrate();
  }
  struct stat st;
  unsigned long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
  if (info.bitrate == 0) info.bitrate = _bitrate(kbps, info.duration, size);
  info.lossless = std::find(LOSSLESS_FMTS.begin(), LOSSLESS_FMTS.end(), info.fmt) != LOSSLESS_FMTS.end();
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file()))
    if (mp4->audioProperties() && mp4->audioProperties()->codec() == TagLib::MP4::Properties::ALAC)
      info.lossless = true;
  return info;
}

}  // namespace

AudioInfo audio_info(const fs::path& path) {
  return info_of(_open(path, path, true), path);
}

Analysis analyse(const fs::path& path) {
  const TagLib::FileRef ref = _open(path, path, true);
  Analysis a;
  a.info = info_of(ref, path);
  if (!ref.isNull()) a.tags = read_file(ref.file());
  return a;
}

bool is_audio(const fs::path& path) {
  std::string ext = extension(path);
  return std::find(AUDIO_EXTS.begin(), AUDIO_EXTS.end(), ext) != AUDIO_EXTS.end();
}

bool path_is_mp3(const fs::path& path) {
  return extension(path) == ".mp3";
}

}  // namespace tonwart::tags
