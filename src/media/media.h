// The media module (FFmpeg's decoding and the speech engine, media/engine.h) as the program reaches
// it. The module is loaded on first use, so a program that never decodes or listens never maps
// those libraries: it sits beside the program in a build tree and in <prefix>/lib/tonwart when
// installed. Tests link the engine in instead (media/linked.cpp).
//
// Thread-safety: api() may be called from any thread; the first call loads the module.
#pragma once

#include "common/error.h"
#include "media/engine.h"

namespace tonwart::media {

// The module's file name.
inline constexpr const char* MODULE_FILE = "libtonwart-media.so";

// The module is missing, does not load or is of another version. The message says which and why.
class ModuleUnavailable : public Error {
 public:
  using Error::Error;
};

// The module's table, loaded on the first call (the engine's log then goes to the log "whisper").
// Throws ModuleUnavailable when it cannot be had; a later call tries again.
const TonwartMediaApi& api();

// Makes api() answer with an engine linked into this executable instead of loading the module.
void use_linked(const TonwartMediaApi* (*entry)());

}  // namespace tonwart::media
