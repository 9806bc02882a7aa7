// Linked into the module tests beside the engine's library: the engine in this executable is the
// one media::api() gives, so the tests need no module file.
#include "media/engine.h"
#include "media/media.h"

namespace {

const bool linked = (tonwart::media::use_linked(&tonwart_media_api), true);

}  // namespace
