// Loads the native window module on first use. WebKit and GTK are large; a process that runs
// headless or in browser mode never maps them.
#include <dlfcn.h>

#include "platform/platform.h"

namespace tonwart::platform {

namespace {

using ShowFn = int (*)(const WindowOptions*, JsApi*, std::string*);
using PickFn = void (*)(JsApi*, std::optional<std::string>*);

// The module sits beside the program in a build tree, and in <prefix>/lib/tonwart when installed.
void* load_module() {
  static void* handle = [] {
    const fs::path dir = executable_path().parent_path();
    for (const fs::path& candidate :
         {dir / "libtonwart-window.so", dir.parent_path() / "lib/tonwart/libtonwart-window.so"}) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
      if (void* h = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
      throw WindowUnavailable(std::string("native window module cannot be loaded: ") + ::dlerror());
    }
    throw WindowUnavailable("native window module not found beside " + dir.string());
  }();
  return handle;
}

}  // namespace

void show_window(const WindowOptions& options, JsApi& api) {
  auto show = reinterpret_cast<ShowFn>(::dlsym(load_module(), "tonwart_window_show"));
  if (!show) throw WindowUnavailable("native window module is incomplete");
  std::string error;
  switch (show(&options, &api, &error)) {
    case 0: return;
    case 1: throw WindowUnavailable(error);
    default: throw WindowFailed(error);
  }
}

std::optional<std::string> JsApi::pick_folder() {
  std::optional<std::string> folder;
  if (auto pick = reinterpret_cast<PickFn>(::dlsym(load_module(), "tonwart_window_pick_folder")))
    pick(this, &folder);
  return folder;
}

}  // namespace tonwart::platform
