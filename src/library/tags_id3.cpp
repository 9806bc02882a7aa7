// The ID3v2 container of MPEG, AIFF and WAV files: six fields in text frames (the comment in COMM
// frames), an ID3v2.3 tag for ".mp3" files and v2.4 for the rest, and the ID3v1 tag beside an MPEG
// file's ID3v2 tag following each write.
#include <taglib/aifffile.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "common/strings.h"
#include "library/tags_internal.h"

namespace tonwart::tags {

namespace {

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

// The comment of an ID3 tag: the first COMM frame described "" or "Comment" (in any language).
std::optional<std::string> id3_comment(const TagLib::ID3v2::Tag& id3) {
  for (const TagLib::ID3v2::Frame* frame : id3.frameList("COMM")) {
    auto* comm = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
    // TagLib keeps one text per COMM frame; an empty one counts as no value.
    if (!comm || !plain_comment(*comm) || comm->text().isEmpty()) continue;
    return _clean(to_utf8(comm->text()));
  }
  return std::nullopt;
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

class Id3Container : public Container {
 public:
  Id3Container(TagLib::File* file, TagLib::ID3v2::Tag* tag) : file_(file), tag_(tag) {}

  std::string_view kind() const override { return "id3v2"; }

  void set(std::string_view field, const std::string& value) override {
    if (field == COMMENT) {
      set_comment(value);
      return;
    }
    TagLib::ByteVector id = id3_id(field);
    tag_->removeFrames(id);
    if (value.empty()) return;
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    frame->setText(to_taglib(value));
    tag_->addFrame(frame);
  }

  Json capture(std::string_view field) const override {
    Json frames = Json::array();
    if (field == COMMENT) {
      for (const auto* comm : plain_comments(*tag_))
        frames.push_back({{"encoding", static_cast<int>(comm->textEncoding())},
                          {"language", bytes_as_text(comm->language())},
                          {"description", to_utf8(comm->description())},
                          {"text", to_utf8(comm->text())}});
    } else {
      for (const auto* frame : tag_->frameList(id3_id(field)))
        if (auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame))
          frames.push_back({{"encoding", static_cast<int>(text->textEncoding())},
                            {"text", strings_json(text->fieldList())}});
    }
    Json out{{"frames", frames}};
    if (dynamic_cast<TagLib::MPEG::File*>(file_))
      if (auto bytes = id3v1_field(*file_, field)) out["id3v1"] = strings::to_hex(*bytes);
    return out;
  }

  std::optional<std::string> restore(std::string_view field, const Json& j) override {
    if (field == COMMENT) {
      restore_comments(j);
    } else {
      TagLib::ByteVector id = id3_id(field);
      tag_->removeFrames(id);
      for (const auto& f : j.at("frames")) {
        auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(id, encoding_of(f));
        frame->setText(strings_of(f.at("text")));
        tag_->addFrame(frame.release());
      }
    }
    if (j.contains("id3v1")) return strings::from_hex(j.at("id3v1").get<std::string>());
    return std::nullopt;
  }

  bool save(const fs::path& shown, const Id3v1Changes& v1) override {
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file_)) {
      const bool has_v1 = mpeg->hasID3v1Tag();
      const TagSet values = has_v1 ? this->values() : TagSet();
      bool v23 = path_is_mp3(shown);
      if (v23) keep_year_for_v23(*tag_);
      // TagLib saves the ID3v2 tag only: an APE tag stays as it is, and the ID3v1 tag's fields are set
      // here, byte by byte, so that those not written stay exactly as they were.
      if (!mpeg->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone,
                      v23 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate))
        return false;
      if (has_v1) follow_in_id3v1(*mpeg, v1, values);
      return true;
    }
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file_)) return aiff->save(TagLib::ID3v2::v4);
    auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file_);
    return wav->save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
  }

 protected:
  TagSet fields() const override {
    TagSet tags;
    for (std::size_t i = 0; i < ID3_FRAMES.size(); ++i) {
      const TagLib::ID3v2::FrameList& frames = tag_->frameList(TagLib::ByteVector(ID3_FRAMES[i].data(), 4));
      if (!frames.isEmpty()) tags[FIELDS[i]] = _clean(first_text(frames.front()));
    }
    tags.genre = genre_name(tags.genre);
    tags.comment = id3_comment(*tag_);
    return tags;
  }

 private:
  void set_comment(const std::string& value) {
    for (auto* comm : plain_comments(*tag_)) tag_->removeFrame(comm, true);
    if (value.empty()) return;
    auto* comm = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    comm->setLanguage("deu");
    comm->setDescription("");
    comm->setText(to_taglib(value));
    tag_->addFrame(comm);
  }

  void restore_comments(const Json& j) {
    for (auto* comm : plain_comments(*tag_)) tag_->removeFrame(comm, true);
    for (const auto& f : j.at("frames")) {
      TagLib::ByteVector language = text_as_bytes(f.at("language").get<std::string>());
      auto comm = std::make_unique<TagLib::ID3v2::CommentsFrame>(encoding_of(f));
      comm->setLanguage(language);
      comm->setDescription(to_taglib(f.at("description").get<std::string>()));
      comm->setText(to_taglib(f.at("text").get<std::string>()));
      tag_->addFrame(comm.release());
    }
  }

  TagLib::File* file_;
  TagLib::ID3v2::Tag* tag_;
};

}  // namespace

std::unique_ptr<Container> id3_container(TagLib::File* file, bool create) {
  TagLib::ID3v2::Tag* tag = id3_tag(file, create);
  if (!tag) return nullptr;
  return std::make_unique<Id3Container>(file, tag);
}

}  // namespace tonwart::tags
