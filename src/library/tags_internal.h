// The pieces of reading and writing tags, for the module and its tests: value cleaning, the bit
// rate, opening a file through TagLib, the one interface every tag container implements, the
// crash-safe write, and the test seam of a write. Not for other modules, which call tags.h.
#pragma once

#include <taglib/fileref.h>
#include <taglib/tiostream.h>
#include <taglib/tstring.h>
#include <taglib/tstringlist.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/tags.h"
#include "platform/files.h"

namespace tonwart::tags {

// Value cleaning: Unicode white space, then NUL characters, removed from both ends; empty → nothing.
std::optional<std::string> _clean(const std::optional<std::string>& value);
// The first 1800–2099 year anywhere in the cleaned text (any Unicode decimal digits), else the cleaned text.
std::optional<std::string> _year(const std::optional<std::string>& value);

// Bit rate in bits per second from the reported kb/s; when none is reported, the file's size over its
// duration (cut toward zero); 0 when neither is known.
long long _bitrate(int reported_kbps, double duration, unsigned long long size_bytes);

// Test seam: called by write() after each step of preparing the new file, before it replaces the
// original. A test makes a step fail by throwing from it. Unset in the program.
namespace test_seam {
enum class WriteStep { copied, saved, synced, attributes_copied };
extern void (*after_step)(WriteStep step, const fs::path& temporary);
}  // namespace test_seam

inline constexpr std::string_view COMMENT = "comment";

using Json = nlohmann::json;

inline TagLib::String to_taglib(std::string_view s) {
  return TagLib::String(std::string(s), TagLib::String::UTF8);
}
inline std::string to_utf8(const TagLib::String& s) {
  return s.to8Bit(true);
}
Json strings_json(const TagLib::StringList& list);
TagLib::StringList strings_of(const Json& j);

// The position of `field` in FIELDS; throws std::out_of_range for another name.
std::size_t field_index(std::string_view field);

// ---- opening (tags_open.cpp) ----------------------------------------------------------------

// The extension as is_audio() sees it: from the last dot that is neither first nor last in the name.
std::string extension(const fs::path& path);

// Length and bit rate of a raw AAC stream, or nothing when FFmpeg does not take the file for one.
std::optional<std::pair<double, long long>> measure_adts(const fs::path& path);

// Opens `path` through TagLib; errors name `shown` (the user's path when `path` is a temporary copy).
// The FileRef is null for audio that TagLib knows no format in (a raw AAC stream FFmpeg reads); for
// anything else that TagLib does not open this fails with "Kein unterstütztes Audioformat".
TagLib::FileRef open_ref(const fs::path& path, const fs::path& shown, bool properties);

// A file TagLib reads (and with `writable` edits) through the open descriptor `fd`, as if by the
// name `as`; errors name `shown`. Checks as open_ref does. The descriptor stays the caller's.
class StreamFile {
 public:
  StreamFile(int fd, bool writable, const std::string& as, const fs::path& shown, bool properties);
  ~StreamFile();
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  TagLib::FileRef& ref() { return ref_; }

 private:
  std::unique_ptr<TagLib::IOStream> stream_;  // outlives the file TagLib reads through it
  TagLib::FileRef ref_;
};

// ---- the tag containers ---------------------------------------------------------------------

// The ID3v1 fields a write touches: each with the bytes a capture kept of it, to be put back as they
// were, or with none, to follow the value the ID3v2 tag reads after the write.
using Id3v1Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The tag container of an opened file (ID3v2, MP4, ASF or Vorbis comments), as the file's class
// decides: what read(), a write, capture() and restore() need of it. It refers to the TagLib file it
// was made of, which must outlive it.
class Container {
 public:
  virtual ~Container() = default;

  // The container's name in a capture: "id3v2", "mp4", "asf" or "vorbis".
  virtual std::string_view kind() const = 0;
  // The values the container holds, as read() gives them.
  TagSet values() const {
    TagSet tags = fields();
    tags.year = _year(tags.year);
    return tags;
  }
  // Sets one field (one of FIELDS); an empty value deletes it.
  virtual void set(std::string_view field, const std::string& value) = 0;
  // What a write of `field` would replace, as the members of its capture beside "container".
  virtual Json capture(std::string_view field) const = 0;
  // Puts a field's captured entries (taken from a container of the same kind) back: what stands in
  // their place now goes, they come back as they were. Returns the field's kept ID3v1 bytes, if any.
  // Throws nlohmann::json::exception or std::invalid_argument on entries that cannot be read.
  virtual std::optional<std::string> restore(std::string_view field, const Json& entry) = 0;
  // Saves the changed container into the file; false when TagLib could not save. `shown` is the
  // user's path; `v1` says which fields of an ID3v1 tag beside an MPEG file's ID3v2 tag follow.
  virtual bool save(const fs::path& shown, const Id3v1Changes& v1) = 0;

 protected:
  // The values, the year not yet reduced to its year.
  virtual TagSet fields() const = 0;
};

// The container as a write finds it, or nullptr for a file that holds none (and with `create` cannot
// hold one): with `create`, an empty one is added where the file has none (for an MPEG file with only
// an ID3v1 tag, an ID3v2 tag with its values). The one place that picks a container (tags_open.cpp).
std::unique_ptr<Container> container_of(TagLib::File* file, bool create);

// Each container's own: nullptr when `file` is not of its kind (or, without `create`, has none).
std::unique_ptr<Container> id3_container(TagLib::File* file, bool create);
std::unique_ptr<Container> mp4_container(TagLib::File* file);
std::unique_ptr<Container> asf_container(TagLib::File* file);
std::unique_ptr<Container> xiph_container(TagLib::File* file, bool create);

// The file's values: its container's, or an old MPEG file's ID3v1 tag when it has no ID3v2 tag.
TagSet read_file(TagLib::File* file);

// ---- the ID3v1 tag beside an ID3v2 tag (tags_id3v1.cpp) ---------------------------------------

// The values of an MPEG file's ID3v1 tag when it has one and no ID3v2 tag, else nothing.
std::optional<TagSet> id3v1_only(TagLib::File* file);
// The bytes of `field` in the ID3v1 tag at the end of `file`, when it has one.
std::optional<std::string> id3v1_field(TagLib::File& file, std::string_view field);
// Brings the ID3v1 tag at the end of a saved file in line with the write, so that players reading only
// ID3v1 show nothing stale; `values` are the ID3v2 tag's. A file without an ID3v1 tag gets none.
void follow_in_id3v1(TagLib::File& file, const Id3v1Changes& changes, const TagSet& values);

// ---- the crash-safe write (tags_write.cpp) --------------------------------------------------

// Changes the container of the opened copy; returns the fields an ID3v1 tag beside it follows in.
using Edit = std::function<Id3v1Changes(Container&)>;

// Copies the file of `at` beside it, lets `edit` change its container, saves it and puts it in
// place as write() says; errors name `path`.
void write_safely(const Opened& at, const fs::path& path, const Edit& edit);

// The entry at `path` for a write by path: opened by its name, links anywhere on the way followed.
struct ByName {
  platform::Fd folder, file;
  Opened at;
};
ByName by_name(const fs::path& path);

}  // namespace tonwart::tags
