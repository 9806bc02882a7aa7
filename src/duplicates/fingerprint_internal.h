// The bit packing of the fingerprint compression, for the module and its tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "duplicates/fingerprint.h"

namespace tonwart::fingerprint {

// Packs `values`, each cut to its low `bits` bits (1 to 8), into a little-endian bit stream: value k
// takes stream bits k·bits … k·bits+bits−1, stream bit j is bit j%8 of byte j/8. The last byte is
// written even when partly filled (high bits 0). Throws std::invalid_argument for other widths.
std::vector<std::uint8_t> _pack(std::span<const std::uint8_t> values, int bits);

}  // namespace tonwart::fingerprint
