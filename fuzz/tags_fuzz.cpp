// Fuzzes tag reading over mutated audio files: the input is written to a temporary file and read
// with tags::read and tags::audio_info, the program's real functions (TagLib opens files by name, so
// a file it is). The extension follows the content's signature so a mutated seed keeps its format;
// without a known signature the input's length picks one, so every format also sees arbitrary bytes.
// "Kein unterstütztes Audioformat" (tonwart::Error) is the expected refusal; any other exception,
// a crash or a broken promise (an empty read value, a negative duration) aborts.
//
// TagLib itself is the system library, not instrumented for coverage; AddressSanitizer's
// interceptors still watch its heap use.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "library/tags.h"

namespace fs = std::filesystem;
namespace tags = tonwart::tags;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

// One folder per process (parallel fuzzing jobs must not share the file), removed at exit.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tonwart-tags-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return fs::path(pattern);
  }();
  return dir;
}

bool starts(std::string_view data, std::string_view magic) {
  return data.substr(0, magic.size()) == magic;
}

std::string_view extension_for(std::string_view data) {
  static constexpr std::string_view ANY[] = {".mp3",  ".flac", ".ogg", ".opus", ".m4a", ".wav",
                                             ".aiff", ".wma",  ".oga", ".mp4",  ".aac", ".aif"};
  if (starts(data, "ID3") || (data.size() > 1 && static_cast<unsigned char>(data[0]) == 0xFF &&
                              (static_cast<unsigned char>(data[1]) & 0xE0) == 0xE0))
    return ".mp3";
  if (starts(data, "fLaC")) return ".flac";
  if (starts(data, "OggS")) {
    if (data.substr(0, 128).find("OpusHead") != std::string_view::npos) return ".opus";
    if (data.substr(0, 128).find("fLaC") != std::string_view::npos) return ".oga";
    return ".ogg";
  }
  if (data.size() >= 8 && data.substr(4, 4) == "ftyp") return ".m4a";
  if (starts(data, "RIFF")) return ".wav";
  if (starts(data, "FORM")) return ".aiff";
  if (starts(data, "\x30\x26\xB2\x75")) return ".wma";
  return ANY[data.size() % std::size(ANY)];
}

void check_tags(const tags::TagSet& t) {
  for (std::string_view field : tags::FIELDS)
    if (t[field] && t[field]->empty()) fail("read gives an empty value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view ext = extension_for(bytes);
  const fs::path file = work_dir() / ("input" + std::string(ext));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fail("cannot write the temporary file");
  }
  try {
    check_tags(tags::read(file));
  } catch (const tonwart::Error&) {
  }
  try {
    const tags::AudioInfo info = tags::audio_info(file);
    if (info.duration < 0 || info.bitrate < 0) fail("negative duration or bit rate");
    if (info.fmt.empty()) fail("no format name");
  } catch (const tonwart::Error&) {
  }
  return 0;
}
