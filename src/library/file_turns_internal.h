// The test seam of the per-file turns, for the module's tests.
#pragma once

#include <string>

#include "library/file_turns.h"

namespace tonwart::file_turns {

// Test seam: called when a turn finds its file busy with another turn and is about to wait.
namespace test_seam {
extern void (*on_wait)(const std::string& path);
}  // namespace test_seam

}  // namespace tonwart::file_turns
