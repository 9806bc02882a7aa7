// Builds without a native window (no WebKitGTK, or macOS here): the page opens in the browser instead.
#include "platform/platform.h"

namespace tonwart::platform {

void show_window(const WindowOptions&, JsApi&) {
  throw WindowUnavailable("native window not available in this build");
}

std::optional<std::string> JsApi::pick_folder() {
  return std::nullopt;
}

}  // namespace tonwart::platform
