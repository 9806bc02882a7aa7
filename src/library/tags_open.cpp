// Opening a file through TagLib (by path or through a descriptor of ours), raw AAC streams that
// TagLib knows no format in, and the one choice of a file's tag container.
//
// TagLib's strings end at the first NUL, so values reach _clean without NULs from the file.
//
// Raw AAC (ADTS, ".aac"): TagLib 1.13 recognises no format in such a file (its FileRef stays null).
// When FFmpeg's reader of AAC streams takes it, it is audio without tags: read gives every field
// absent, audio_info measures it with FFmpeg, and write refuses it like any file that cannot hold tags.
// FFmpeg is reached through the media module (media/media.h), loaded only when such a file turns up;
// without the module the file cannot be read, and says why.
#include <fcntl.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "common/error.h"
#include "library/tags_internal.h"
#include "media/media.h"
#include "platform/files.h"

namespace tonwart::tags {

namespace {

[[noreturn]] void throw_errno(int err, const fs::path& path) {
  platform::throw_errno(err, path.string());
}

// TagLib only answers "no file" for a missing or unreadable one; the system says why, naming `shown`.
void check_readable(const fs::path& path, const fs::path& shown) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw_errno(errno, shown);
}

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

// A file TagLib knows no format in that is still audio: a raw AAC stream FFmpeg reads.
bool untagged_audio(const fs::path& path, const fs::path& shown) {
  return extension(shown) == ".aac" && probe_adts(path, shown);
}

// TagLib takes any file named .mp3 for MPEG; without a single audio frame it is none.
void check_mpeg(const TagLib::FileRef& ref, const fs::path& shown) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file()); mpeg && mpeg->firstFrameOffset() < 0)
    throw Error("Kein unterstütztes Audioformat: " + shown.string(), "unsupported");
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

// The stream's own descriptor (TagLib closes it with the stream), at the file's start.
platform::Fd at_start(platform::Fd fd) {
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

}  // namespace

// The extension as is_audio() sees it: from the last dot that is neither first nor last in the name.
std::string extension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::optional<std::pair<double, long long>> measure_adts(const fs::path& path) {
  double seconds = 0;
  long long bitrate = 0;
  if (!probe_adts(path, path, &seconds, &bitrate)) return std::nullopt;
  return std::make_pair(seconds, bitrate);
}

TagLib::FileRef open_ref(const fs::path& path, const fs::path& shown, bool properties) {
  check_readable(path, shown);
  TagLib::FileRef ref(path.c_str(), properties, TagLib::AudioProperties::Average);
  if (ref.isNull()) {
    if (untagged_audio(path, shown)) return ref;
    throw Error("Kein unterstütztes Audioformat: " + shown.string(), "unsupported");
  }
  check_mpeg(ref, shown);
  return ref;
}

StreamFile::StreamFile(int fd, bool writable, const std::string& as, const fs::path& shown, bool properties)
    : stream_(std::make_unique<NamedStream>(at_start(platform::duplicate(fd)), writable, as)) {
  if (!stream_->isOpen()) throw_errno(EBADF, shown);
  ref_ = TagLib::FileRef(stream_.get(), properties, TagLib::AudioProperties::Average);
  if (ref_.isNull()) {
    // FFmpeg reads the file by a path of its own, from its start.
    ::lseek(fd, 0, SEEK_SET);
    if (untagged_audio(platform::descriptor_path(fd), shown)) return;
    throw Error("Kein unterstütztes Audioformat: " + shown.string(), "unsupported");
  }
  check_mpeg(ref_, shown);
}

StreamFile::~StreamFile() = default;

std::unique_ptr<Container> container_of(TagLib::File* file, bool create) {
  if (auto c = id3_container(file, create)) return c;
  if (auto c = mp4_container(file)) return c;
  if (auto c = asf_container(file)) return c;
  return xiph_container(file, create);
}

TagSet read_file(TagLib::File* file) {
  if (auto v1 = id3v1_only(file)) return *v1;
  const auto c = container_of(file, false);
  return c ? c->values() : TagSet();
}

}  // namespace tonwart::tags
