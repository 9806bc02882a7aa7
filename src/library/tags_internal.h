// The pieces of reading and writing tags, for the module and its tests: value cleaning, the bit
// rate, and the test seam of a write. Not for other modules, which call tags.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "library/tags.h"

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

}  // namespace tonwart::tags
