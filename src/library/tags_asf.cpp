// The ASF container: Title, Author and Description in the content description object, the other
// fields as attributes; a capture keeps every attribute with its type, language and stream.
#include <taglib/asffile.h>

#include <stdexcept>

#include "common/strings.h"
#include "library/tags_internal.h"

namespace tonwart::tags {

namespace {

// Numbers come out in decimal, so a year kept as the DWORD 1999 reads "1999". Byte and GUID
// attributes have no text form and yield nothing, which makes the field count as absent.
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
// The match is exact and case-sensitive, on the spellings of ASF_KEYS; the artist field arrives
// here as "Author". A new key falls through to a plain attribute.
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
  // The content description wins when it has text. Otherwise an attribute of the same name is
  // tried, and plain attribute keys also come this way because `fixed` was left empty for them.
  if (!fixed.isEmpty()) return to_utf8(fixed);
  TagLib::String name = to_taglib(key);
  if (!tag.contains(name)) return std::nullopt;
  TagLib::ASF::AttributeList list = tag.attribute(name);
  if (list.isEmpty()) return std::nullopt;
  // Only the first of several attributes counts: if that one holds bytes the result is empty, even
  // when a text follows it.
  return text_of(list.front());
}

// Changes the tag in memory. An empty value deletes: the three fixed fields become empty texts,
// which asf_read takes as missing, and other fields lose their attribute. A new value replaces the
// whole attribute list with one Unicode attribute, so a DWORD year of 1999 overwritten with "2001"
// becomes text.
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
      // Must leave before the removal below, which would delete the attribute just set.
      return;
  }
  // A same-named attribute would contradict the content description; the field lives there alone.
  tag.removeItem(to_taglib(key));
}

// These names end up in stored captures and must match the ones asf_attribute_of compares;
// renaming one makes older captures unreadable.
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
      // Hex, because raw bytes need not be valid UTF-8 and capture_of's dump would replace the
      // invalid ones.
      out["value"] = strings::to_hex(std::string_view(bytes.data(), bytes.size()));
    }
  }
  out["language"] = a.language();
  out["stream"] = a.stream();
  return out;
}

// Inverse of asf_attribute_json. A missing key or a value of the wrong JSON type throws
// Json::exception, an unknown type name std::invalid_argument; restore_parsed reports both as
// unreadable saved tags.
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
  // Set last, since each branch above assigns a whole new attribute and would discard an earlier
  // language or stream.
  a.setLanguage(j.at("language").get<int>());
  a.setStream(j.at("stream").get<int>());
  return a;
}

// What a write of `field` would replace in the container (see above). `v1` is the ID3v1 tag beside

class AsfContainer : public Container {
 public:
  // Both pointers are borrowed: the tag belongs to the file, which must outlive this container.
  AsfContainer(TagLib::File* file, TagLib::ASF::Tag* tag) : file_(file), tag_(tag) {}

  std::string_view kind() const override { return "asf"; }

  void set(std::string_view field, const std::string& value) override {
    asf_write(*tag_, ASF_KEYS[field_index(field)], value);
  }

  // Takes the fixed text and the same-named attributes alike, because asf_write changes both for
  // title, artist and comment.
  Json capture(std::string_view field) const override {
    std::string_view key = ASF_KEYS[field_index(field)];
    Json out = Json::object();
    switch (asf_place(key)) {
      case AsfPlace::title: out["fixed"] = to_utf8(tag_->title()); break;
      case AsfPlace::author: out["fixed"] = to_utf8(tag_->artist()); break;
      case AsfPlace::description: out["fixed"] = to_utf8(tag_->comment()); break;
      case AsfPlace::attribute: break;
    }
    TagLib::String name = to_taglib(key);
    if (tag_->contains(name)) {
      Json attributes = Json::array();
      for (const auto& a : tag_->attribute(name)) attributes.push_back(asf_attribute_json(a));
      out["attributes"] = attributes;
    } else {
      // An explicit null, since restore() requires the key to be present.
      out["attributes"] = Json();
    }
    return out;
  }

  // The order matters: asf_write removes same-named attributes, so the captured ones can only be
  // added after it. An exception midway leaves the tag partly changed, but in memory only.
  std::optional<std::string> restore(std::string_view field, const Json& j) override {
    std::string_view key = ASF_KEYS[field_index(field)];
    if (asf_place(key) != AsfPlace::attribute) asf_write(*tag_, key, j.at("fixed").get<std::string>());
    TagLib::String name = to_taglib(key);
    // addAttribute appends, so without this a written value would stay at the front of the list
    // and still be the one read.
    tag_->removeItem(name);
    const Json& attributes = j.at("attributes");
    if (!attributes.is_null())
      for (const auto& a : attributes) tag_->addAttribute(name, asf_attribute_of(a));
    return std::nullopt;
  }

  // Neither argument matters here: the ASF version does not depend on the file's name, and no
  // ID3v1 tag is kept in step.
  bool save(const fs::path&, const Id3v1Changes&) override { return file_->save(); }

 protected:
  TagSet fields() const override {
    TagSet tags;
    // FIELDS and ASF_KEYS are paired by position, for example index 4 joins "year" to "WM/Year";
    // reordering either alone would mix up the fields.
    for (std::size_t i = 0; i < FIELDS.size(); ++i) tags[FIELDS[i]] = _clean(asf_read(*tag_, ASF_KEYS[i]));
    return tags;
  }

 private:
  TagLib::File* file_;
  TagLib::ASF::Tag* tag_;
};

}  // namespace

// Returns nullptr for a file of another format.
std::unique_ptr<Container> asf_container(TagLib::File* file) {
  auto* asf = dynamic_cast<TagLib::ASF::File*>(file);
  if (!asf || !asf->tag()) return nullptr;
  return std::make_unique<AsfContainer>(file, asf->tag());
}

}  // namespace tonwart::tags
