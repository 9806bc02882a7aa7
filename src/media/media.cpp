// Loads the media module on first use, like the native window module: FFmpeg's libraries and the
// speech engine with their dependencies cost start time and memory that most starts never need.
#include "media/media.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/platform.h"

namespace tonwart::media {

namespace {

namespace fs = std::filesystem;

std::atomic<const TonwartMediaApi* (*)()> linked_entry{nullptr};

void engine_log(int level, const char* line) {
  auto logger = log::get("whisper");
  switch (level) {
    case 2: logger->error("{}", line); break;
    case 1: logger->warn("{}", line); break;
    default: logger->debug("{}", line);
  }
}

// The module's table: from beside the program (a build tree), else from <prefix>/lib/tonwart.
const TonwartMediaApi* load_module() {
  const fs::path dir = platform::executable_path().parent_path();
  for (const fs::path& candidate : {dir / MODULE_FILE, dir.parent_path() / "lib/tonwart" / MODULE_FILE}) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
      throw ModuleUnavailable("Audio- und Sprachmodul nicht ladbar: " + candidate.string() + " (" +
                              ::dlerror() + ")");
    auto entry = reinterpret_cast<const TonwartMediaApi* (*)()>(::dlsym(handle, "tonwart_media_api"));
    const TonwartMediaApi* table = entry ? entry() : nullptr;
    if (!table || table->version != TONWART_MEDIA_VERSION) {
      ::dlclose(handle);
      throw ModuleUnavailable("Audio- und Sprachmodul unvollständig oder von anderer Version: " +
                              candidate.string());
    }
    return table;
  }
  throw ModuleUnavailable(std::string("Audio- und Sprachmodul fehlt: ") + MODULE_FILE + " liegt weder in " +
                          dir.string() + " noch in " + (dir.parent_path() / "lib/tonwart").string());
}

}  // namespace

void use_linked(const TonwartMediaApi* (*entry)()) {
  linked_entry = entry;
}

const TonwartMediaApi& api() {
  static std::mutex mutex;
  static const TonwartMediaApi* table = nullptr;
  const std::lock_guard lock(mutex);
  if (!table) {
    const auto entry = linked_entry.load();
    const TonwartMediaApi* loaded = entry ? entry() : load_module();
    loaded->set_log(&engine_log);
    table = loaded;
  }
  return *table;
}

}  // namespace tonwart::media
