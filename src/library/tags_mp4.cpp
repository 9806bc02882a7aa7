// The MP4 container: each field an item under its key, a list of texts.
#include <taglib/mp4file.h>

#include "library/tags_internal.h"

namespace tonwart::tags {

namespace {

// Maps the tag fields onto MP4 items and back; changes stay in TagLib's tag in memory until save()
// writes the file. FIELDS and MP4_KEYS run in parallel, so a field's position in one picks its key
// in the other and both must keep the same order. Reading takes an item's first text and set()
// leaves exactly one, while capture() and restore() carry the whole list.
TagLib::String mp4_key(std::string_view key) {
  return TagLib::String(std::string(key), TagLib::String::Latin1);
}

class Mp4Container : public Container {
 public:
  Mp4Container(TagLib::File* file, TagLib::MP4::Tag* tag) : file_(file), tag_(tag) {}

  std::string_view kind() const override { return "mp4"; }

  void set(std::string_view field, const std::string& value) override {
    TagLib::String key = key_of(field);
    if (value.empty())
      tag_->removeItem(key);
    else
      tag_->setItem(key, TagLib::MP4::Item(TagLib::StringList(to_taglib(value))));
  }

  Json capture(std::string_view field) const override {
    TagLib::String key = key_of(field);
    // Null stands for a missing item, an array (even an empty one) for a present one; restore()
    // chooses between removing and setting by this.
    return {{"values", tag_->contains(key) ? strings_json(tag_->item(key).toStringList()) : Json()}};
  }

  std::optional<std::string> restore(std::string_view field, const Json& j) override {
    TagLib::String key = key_of(field);
    // at() and strings_of() both throw before the tag is touched, so an unreadable entry leaves
    // the item as it was.
    const Json& values = j.at("values");
    if (values.is_null())
      tag_->removeItem(key);
    else
      tag_->setItem(key, TagLib::MP4::Item(strings_of(values)));
    return std::nullopt;
  }

  bool save(const fs::path&, const Id3v1Changes&) override { return file_->save(); }

 protected:
  TagSet fields() const override {
    TagSet tags;
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      TagLib::String key = mp4_key(MP4_KEYS[i]);
      if (!tag_->contains(key)) continue;
      TagLib::StringList values = tag_->item(key).toStringList();
      // When the first text cleans to nothing the field is absent, even if later texts hold
      // something.
      if (!values.isEmpty()) tags[FIELDS[i]] = _clean(to_utf8(values.front()));
    }
    return tags;
  }

 private:
  static TagLib::String key_of(std::string_view field) { return mp4_key(MP4_KEYS[field_index(field)]); }

  TagLib::File* file_;
  TagLib::MP4::Tag* tag_;
};

}  // namespace

std::unique_ptr<Container> mp4_container(TagLib::File* file) {
  auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file);
  if (!mp4 || !mp4->tag()) return nullptr;
  return std::make_unique<Mp4Container>(file, mp4->tag());
}

}  // namespace tonwart::tags
