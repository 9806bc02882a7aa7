// The two steps under norm_key, for the module's tests and fuzzer: folding a text and cleaning one
// name part. Other modules call normalize.h.
#pragma once

#include <string>
#include <string_view>

#include "text/normalize.h"

namespace tonwart::normalize {

// Folds a text to the letters a-z, digits 0-9 and single inner spaces: "ı", "İ" → "i" and "ß" → "ss";
// NFKD; combining marks (canonical combining class ≠ 0) removed; full lower case; "&" and the whole
// words "und", "e", "y", "et", "ve" → " and "; every other character run → " "; spaces collapsed and
// trimmed. Letters without a decomposition into a-z (ø, Cyrillic, ...) become spaces.
std::string _fold(std::string_view text);

// One artist or title, cleaned and folded: removes FEAT matches, replaces BRACKETS matches with a
// space, removes the TRAILING match, then _fold.
std::string _clean_part(std::string_view text);

}  // namespace tonwart::normalize
