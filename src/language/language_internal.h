// The language module's inside, shared between its files: the model files' checks that loading
// a model relies on. No other module uses this header.
#pragma once

#include <filesystem>

namespace tonwart::language {

// Throws Error unless `file` still has the checksum its record holds.
void check_record(const std::filesystem::path& file);
// Removes a model file that must not be used, and its record; the next run fetches it again.
void discard_model_file(const std::filesystem::path& file);

}  // namespace tonwart::language
