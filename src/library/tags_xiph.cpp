// Vorbis comments, of FLAC and Ogg files: each field a list of values under its name, compared
// without regard to case; the comment is read from "description" when "comment" holds none.
#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>

#include "library/tags_internal.h"

namespace tonwart::tags {

namespace {

// TagLib keeps a comment's fields under upper-case names and a find in its map compares exactly,
// so a key in another case would miss there.
TagLib::String vorbis_key(std::string_view key) {
  return to_taglib(key).upper();
}

// Both pointers are borrowed: the comment belongs to the file, so the file must outlive this
// object.
class XiphContainer : public Container {
 public:
  XiphContainer(TagLib::File* file, TagLib::Ogg::XiphComment* comments) : file_(file), comments_(comments) {}

  std::string_view kind() const override { return "vorbis"; }

  void set(std::string_view field, const std::string& value) override {
    TagLib::String key = key_of(field);
    // An empty value takes the field out. Any other replaces all its values: "A" and "B" set to
    // "C" leave just "C".
    if (value.empty())
      comments_->removeFields(key);
    else
      comments_->addField(key, to_taglib(value), true);
  }

  // Takes every value, where `fields` shows the first, and looks under the field's own key alone:
  // a comment shown from "description" is captured as an empty list.
  Json capture(std::string_view field) const override {
    const auto& map = comments_->fieldListMap();
    auto it = map.find(key_of(field));
    return {{"values", it == map.end() ? Json::array() : strings_json(it->second)}};
  }

  std::optional<std::string> restore(std::string_view field, const Json& j) override {
    TagLib::String key = key_of(field);
    // The values are added without replacing, so the old ones must go first; an empty list leaves
    // the field absent, as it was captured.
    comments_->removeFields(key);
    for (const auto& v : j.at("values")) comments_->addField(key, to_taglib(v.get<std::string>()), false);
    return std::nullopt;
  }

  bool save(const fs::path&, const Id3v1Changes&) override { return file_->save(); }

 protected:
  TagSet fields() const override {
    TagSet tags;
    const TagLib::Ogg::FieldListMap& map = comments_->fieldListMap();
    auto values_of = [&](std::string_view key) {
      auto it = map.find(vorbis_key(key));
      return it == map.end() ? TagLib::StringList() : it->second;
    };
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      TagLib::StringList values = values_of(VORBIS_KEYS[i]);
      if (FIELDS[i] == COMMENT && values.isEmpty()) values = values_of("description");
      if (!values.isEmpty()) tags[FIELDS[i]] = _clean(to_utf8(values.front()));
    }
    return tags;
  }

 private:
  static TagLib::String key_of(std::string_view field) { return vorbis_key(VORBIS_KEYS[field_index(field)]); }

  TagLib::File* file_;
  TagLib::Ogg::XiphComment* comments_;
};

}  // namespace

std::unique_ptr<Container> xiph_container(TagLib::File* file, bool create) {
  TagLib::Ogg::XiphComment* comments = nullptr;
  // The tag() of a FLAC file is a union of its tags, which the cast below would not recognise, so
  // its comment is asked for directly. `create` matters for FLAC alone.
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file))
    comments = flac->xiphComment(create);
  else
    comments = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag());
  if (!comments) return nullptr;
  return std::make_unique<XiphContainer>(file, comments);
}

}  // namespace tonwart::tags
