// Tags through TagLib: the container is picked by the file class TagLib chose (ID3v2 for MPEG, AIFF
// and WAV, then MP4, ASF, and Vorbis comments), values are cleaned with ICU, and a write never
// touches the original in place: TagLib saves into a copy beside it, which is renamed over it.
//
// TagLib's strings end at the first NUL, so values reach _clean without NULs from the file.
//
// Raw AAC (ADTS, ".aac"): TagLib 1.13 recognises no format in such a file (its FileRef stays null).
// When FFmpeg's reader of AAC streams takes it, it is audio without tags: read gives every field
// absent, audio_info measures it with FFmpeg, and write refuses it like any file that cannot hold tags.
#include "library/tags.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "common/error.h"
#include "common/log.h"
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

TagLib::String to_taglib(std::string_view s) { return TagLib::String(std::string(s), TagLib::String::UTF8); }
std::string to_utf8(const TagLib::String& s) { return s.to8Bit(true); }

[[noreturn]] void throw_errno(int err, const fs::path& path) {
  throw Error(std::string(std::strerror(err)) + ": " + path.string());
}

// TagLib only answers "no file" for a missing or unreadable one; the system says why, naming `shown`.
void check_readable(const fs::path& path, const fs::path& shown) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, shown);
  ::close(fd);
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

struct CloseInput {
  void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
using Input = std::unique_ptr<AVFormatContext, CloseInput>;

// The file opened by FFmpeg's reader of AAC streams (ADTS), with its audio stream's index; nullptr
// when FFmpeg takes the file for something else or not at all.
Input open_adts(const fs::path& path, int& stream) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });  // as the language module has it
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  Input input(raw);
  if (std::string_view(input->iformat->name) != "aac" || avformat_find_stream_info(input.get(), nullptr) < 0)
    return nullptr;
  stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return nullptr;
  const AVCodecParameters* codec = input->streams[stream]->codecpar;
  if (codec->codec_id != AV_CODEC_ID_AAC || codec->sample_rate <= 0) return nullptr;
  return input;
}

// Length and bit rate of a raw AAC stream, or nothing when FFmpeg does not take the file for one.
// The frames are counted: FFmpeg's own length of such a stream is only estimated from the bit rate
// of its first frames, which is off by several percent for a stream of varying bit rate.
std::optional<std::pair<double, long long>> measure_adts(const fs::path& path) {
  int stream = -1;
  Input input = open_adts(path, stream);
  if (!input) return std::nullopt;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!packet) throw std::bad_alloc();
  std::int64_t ticks = 0, bytes = 0;
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream && packet->duration > 0) {
      ticks += packet->duration;
      bytes += packet->size;
    }
    av_packet_unref(packet.get());
  }
  double duration = static_cast<double>(ticks) * av_q2d(input->streams[stream]->time_base);
  if (duration <= 0 && input->duration > 0) duration = static_cast<double>(input->duration) / AV_TIME_BASE;
  long long bitrate = duration > 0 && bytes > 0 ? static_cast<long long>(static_cast<double>(bytes) * 8 / duration)
                                                : std::max<std::int64_t>(input->bit_rate, 0);
  return std::make_pair(duration, bitrate);
}

// A file TagLib knows no format in that is still audio: a raw AAC stream FFmpeg reads.
bool untagged_audio(const fs::path& path, const fs::path& shown) {
  int stream = -1;
  return extension(shown) == ".aac" && open_adts(path, stream) != nullptr;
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

TagLib::String vorbis_key(std::string_view key) { return to_taglib(key).upper(); }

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
std::string id3v1_bytes(std::string_view field, const std::optional<std::string>& value, const std::string& current) {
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

// Brings the ID3v1 tag at the end of a saved file in line with the ID3v2 values of `fields`, so that
// players reading only ID3v1 show nothing stale. A file without an ID3v1 tag gets none.
void follow_in_id3v1(TagLib::File& file, const std::vector<std::string>& fields, const TagSet& values) {
  auto found = id3v1_block(file);
  if (!found) return;
  auto& [at, block] = *found;
  for (const std::string& field : fields) {
    const Span span = id3v1_span(field, block);
    const std::string current(block.data() + span.at, span.size);
    const std::string bytes = id3v1_bytes(field, values[field], current);
    std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<long>(span.at));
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

void write_id3(TagLib::ID3v2::Tag& tag, std::string_view field, const std::string& value) {
  if (field == COMMENT) {
    TagLib::ID3v2::FrameList comments = tag.frameList("COMM");  // a copy: frames are removed below
    for (TagLib::ID3v2::Frame* frame : comments) {
      auto* comm = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
      if (comm && plain_comment(*comm)) tag.removeFrame(frame, true);
    }
    if (value.empty()) return;
    auto* comm = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    comm->setLanguage("deu");
    comm->setDescription("");
    comm->setText(to_taglib(value));
    tag.addFrame(comm);
    return;
  }
  TagLib::ByteVector id(ID3_FRAMES[field_index(field)].data(), 4);
  tag.removeFrames(id);
  if (value.empty()) return;
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  frame->setText(to_taglib(value));
  tag.addFrame(frame);
}

// Applies the changes to the opened file and saves it; false when TagLib could not save.
bool apply(TagLib::File* file, const fs::path& shown, const Changes& changes) {
  auto value_of = [](const std::optional<std::string>& v) { return v ? *v : std::string(); };
  if (auto* id3 = id3_tag(file, true)) {
    for (const auto& [field, value] : changes) write_id3(*id3, field, value_of(value));
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
      const bool v1 = mpeg->hasID3v1Tag();
      TagSet values;
      if (v1) {
        values = read_id3(*id3);
        values.year = _year(values.year);
      }
      bool v23 = path_is_mp3(shown);
      if (v23) keep_year_for_v23(*id3);
      // TagLib saves the ID3v2 tag only: an APE tag stays as it is, and the ID3v1 tag's fields are set
      // here, byte by byte, so that those not written stay exactly as they were.
      if (!mpeg->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, v23 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4,
                      TagLib::File::DoNotDuplicate))
        return false;
      if (v1) {
        std::vector<std::string> fields;
        for (const auto& change : changes) fields.push_back(change.first);
        follow_in_id3v1(*mpeg, fields, values);
      }
      return true;
    }
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return aiff->save(TagLib::ID3v2::v4);
    auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file);
    return wav->save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    TagLib::MP4::Tag* tag = mp4->tag();
    for (const auto& [field, value] : changes) {
      TagLib::String key = mp4_key(MP4_KEYS[field_index(field)]);
      if (value_of(value).empty())
        tag->removeItem(key);
      else
        tag->setItem(key, TagLib::MP4::Item(TagLib::StringList(to_taglib(*value))));
    }
    return mp4->save();
  }
  if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
    for (const auto& [field, value] : changes) asf_write(*asf->tag(), ASF_KEYS[field_index(field)], value_of(value));
    return asf->save();
  }
  if (auto* xiph = vorbis_comments(file, true)) {
    for (const auto& [field, value] : changes) {
      TagLib::String key = vorbis_key(VORBIS_KEYS[field_index(field)]);
      if (value_of(value).empty())
        xiph->removeFields(key);
      else
        xiph->addField(key, to_taglib(*value), true);
    }
    return file->save();
  }
  throw Error("Dieses Dateiformat kann keine Tags aufnehmen: " + shown.string());
}

// ---- the crash-safe write -------------------------------------------------------------------

// Owns the hidden temporary file until it has replaced the original; removes it otherwise.
class Temporary {
 public:
  Temporary() = default;
  ~Temporary() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  void set(fs::path path) { path_ = std::move(path); }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

void step_done(test_seam::WriteStep step, const fs::path& temporary) {
  if (test_seam::after_step) test_seam::after_step(step, temporary);
}

// Errors name `shown`: the user's file, whichever of its copies or its folder was flushed.
void fsync_path(const fs::path& path, int flags, const fs::path& shown) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, shown);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_errno(err, shown);
}

// Copies the original's bytes into the new temporary file `fd`, then gives it the original's mode.
// Errors name `shown`, the file the user asked for.
void copy_into(const fs::path& original, int out, const struct stat& st, const fs::path& shown) {
  int in = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(errno, shown);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in);
      throw_errno(err, shown);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(in);
        throw_errno(err, shown);
      }
      done += w;
    }
  }
  ::close(in);
  if (::fchmod(out, st.st_mode & 07777) != 0) throw_errno(errno, shown);
  // Keeping the owner needs privileges; a file we may write but do not own becomes ours, as any editor's save.
  if (::fchown(out, st.st_uid, st.st_gid) != 0) (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
}

// The temporary's name up to its random part: ".<name>.tonwart-". A name near the folder's limit on
// name length is cut, on a UTF-8 character boundary, so that prefix, random part and `suffix` fit.
std::string temporary_prefix(const std::string& name, const std::string& suffix, std::size_t limit) {
  const std::size_t fixed = 1 + TEMP_MARK.size() + TEMP_RANDOM + suffix.size();
  std::size_t keep = limit > fixed ? std::min(name.size(), limit - fixed) : 0;
  // Never end inside a character: step back while the first byte left out continues one.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + std::string(TEMP_MARK);
}

// The folder's limit on the length of a name in bytes.
std::size_t name_limit(const fs::path& folder) {
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// Removes write leftovers of this file (".<name>.tonwart-XXXXXX<ext>", the name shortened as by
// temporary_prefix) that a killed process left behind. They are hidden, so the scanner never indexes
// them meanwhile. Two long names that share their shortened form share their leftovers too; an hour-old
// leftover belongs to no write under way, whichever file it was made for.
void remove_stale_temporaries(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  auto now = std::chrono::system_clock::now();
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + TEMP_RANDOM + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      continue;
    std::string_view random = name.substr(prefix.size(), TEMP_RANDOM);
    if (!std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c); })) continue;
    fs::path leftover = folder / std::string(name);
    struct stat st;
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) > STALE_TEMPORARY) ::unlink(leftover.c_str());
  }
  ::closedir(dir);
}

void write_safely(const fs::path& path, const Changes& changes) {
  // Through a symbolic link the file it points to is changed, not the link replaced by a file.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) throw_errno(errno, path);
  fs::path target = resolved;
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) throw_errno(errno, path);
  // In place, a read-only file could not be saved; the rename must not get round that.
  if (::access(target.c_str(), W_OK) != 0) throw_errno(errno, path);

  fs::path folder = target.parent_path();
  std::string name = target.filename().string();
  const std::size_t limit = name_limit(folder);
  // The temporary keeps the extension: TagLib picks the file class by it. An extension too long to
  // fit is left off; TagLib then goes by the content.
  std::string suffix = target.extension().string();
  if (1 + TEMP_MARK.size() + TEMP_RANDOM + suffix.size() > limit) suffix.clear();
  std::string prefix = temporary_prefix(name, suffix, limit);
  remove_stale_temporaries(folder, prefix, suffix);

  Temporary temporary;
  std::string pattern = (folder / (prefix + std::string(TEMP_RANDOM, 'X') + suffix)).string();
  int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) throw_errno(errno, path);
  temporary.set(pattern);
  try {
    copy_into(target, fd, st, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno(errno, path);
  step_done(test_seam::WriteStep::copied, temporary.path());

  {
    TagLib::FileRef ref = _open(temporary.path(), path, false);
    if (ref.isNull()) throw Error("Dieses Dateiformat kann keine Tags aufnehmen: " + path.string());
    if (!apply(ref.file(), path, changes)) throw Error("Tags konnten nicht gespeichert werden: " + path.string());
  }
  step_done(test_seam::WriteStep::saved, temporary.path());

  fsync_path(temporary.path(), O_RDONLY, path);
  step_done(test_seam::WriteStep::synced, temporary.path());

  try {
    platform::copy_xattrs(target, temporary.path());
  } catch (const std::system_error& e) {
    throw_errno(e.code().value(), path);
  }
  step_done(test_seam::WriteStep::attributes_copied, temporary.path());

  if (::rename(temporary.path().c_str(), target.c_str()) != 0) throw_errno(errno, path);
  temporary.release();
  // The new file is in place; a failure to flush the folder entry does not undo that, so it is only logged.
  try {
    fsync_path(folder, O_RDONLY | O_DIRECTORY, folder);
  } catch (const std::exception& e) {
    log::get("tonwart")->warn("Ordner nicht auf die Platte geschrieben: {}", e.what());
  }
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
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("(1[89]\\d\\d|20\\d\\d)"), parse_error, status));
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
  TagSet tags;
  if (ref.isNull()) return tags;  // audio without tags
  TagLib::File* file = ref.file();
  if (auto* id3 = id3_tag(file, false)) {
    tags = read_id3(*id3);
  } else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file); mpeg && mpeg->hasID3v1Tag()) {
    tags = read_id3v1(*mpeg->ID3v1Tag());
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      TagLib::String key = mp4_key(MP4_KEYS[i]);
      if (!mp4->tag()->contains(key)) continue;
      TagLib::StringList values = mp4->tag()->item(key).toStringList();
      if (!values.isEmpty()) tags[FIELDS[i]] = _clean(to_utf8(values.front()));
    }
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) tags[FIELDS[i]] = _clean(asf_read(*asf->tag(), ASF_KEYS[i]));
  } else if (auto* xiph = vorbis_comments(file, false)) {
    const TagLib::Ogg::FieldListMap& map = xiph->fieldListMap();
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

void write(const fs::path& path, const Changes& changes) {
  std::set<std::string> unknown;
  for (const auto& change : changes)
    if (std::find(FIELDS.begin(), FIELDS.end(), change.first) == FIELDS.end()) unknown.insert(change.first);
  if (!unknown.empty()) {
    std::string names;
    for (const auto& name : unknown) names += (names.empty() ? "'" : ", '") + name + "'";
    throw Error("Unbekannte Felder: {" + names + "}");
  }
  write_safely(path, changes);
}

AudioInfo audio_info(const fs::path& path) {
  TagLib::FileRef ref = _open(path, path, true);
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

bool is_audio(const fs::path& path) {
  std::string ext = extension(path);
  return std::find(AUDIO_EXTS.begin(), AUDIO_EXTS.end(), ext) != AUDIO_EXTS.end();
}

bool path_is_mp3(const fs::path& path) { return extension(path) == ".mp3"; }

}  // namespace tonwart::tags
