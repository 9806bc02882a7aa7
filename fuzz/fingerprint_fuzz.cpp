// Fuzzes fingerprint decoding and compression: from_blob of arbitrary bytes (a length that is not a
// multiple of 4 must be refused with tonwart::Error), the to_blob/from_blob round trip, compress of
// the decoded items (checked by decoding the compressed text again), _pack with every width, and
// similarity of the decoded items (within 0…1, symmetric, 1 for a fingerprint with itself).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "duplicates/fingerprint.h"
#include "duplicates/fingerprint_internal.h"

namespace fp = tonwart::fingerprint;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::vector<std::uint8_t> base64url_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    fail("compressed text holds a character outside base64url");
  };
  expect(text.size() % 4 != 1, "base64url length");
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Reads `bits`-wide values from a little-endian bit stream (the layout _pack writes).
struct BitReader {
  const std::vector<std::uint8_t>& bytes;
  std::size_t bit = 0;
  unsigned read(int width) {
    unsigned v = 0;
    for (int i = 0; i < width; ++i, ++bit) {
      expect(bit / 8 < bytes.size(), "compressed stream ends early");
      v |= ((bytes[bit / 8] >> (bit % 8)) & 1u) << i;
    }
    return v;
  }
};

// The raw items back from compress's text: header, 3-bit normal gaps, then from a fresh byte the
// 5-bit exceptional gaps.
fp::Raw decompress(const std::string& text) {
  const std::vector<std::uint8_t> bytes = base64url_decode(text);
  expect(bytes.size() >= 4, "compressed header");
  expect(bytes[0] == fp::ALGORITHM, "algorithm byte");
  const std::size_t count = std::size_t{bytes[1]} << 16 | std::size_t{bytes[2]} << 8 | bytes[3];
  const std::vector<std::uint8_t> body(bytes.begin() + 4, bytes.end());
  BitReader normal{body, 0};
  std::vector<std::vector<unsigned>> gaps(count);
  std::size_t sevens = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned g; (g = normal.read(3)) != 0;) {
      gaps[i].push_back(g);
      sevens += g == 7;
    }
  }
  BitReader exceptional{body, (normal.bit + 7) / 8 * 8};
  fp::Raw raw(count);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    unsigned position = 0;
    for (unsigned g : gaps[i]) {
      if (g == 7) g += exceptional.read(5);
      position += g;
      expect(position >= 1 && position <= 32, "bit position within an item");
      v |= 1u << (position - 1);
    }
    raw[i] = i == 0 ? v : v ^ previous;
    previous = raw[i];
  }
  expect(body.size() == (normal.bit + 7) / 8 + (sevens * 5 + 7) / 8, "no bytes beyond the two streams");
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> blob(data, size);
  fp::Raw raw;
  try {
    raw = fp::from_blob(blob);
  } catch (const tonwart::Error&) {
    expect(size % 4 != 0, "only a length outside multiples of 4 is refused");
    raw = fp::from_blob(blob.first(size - size % 4));
  }
  expect(raw.size() == size / 4, "item count");
  const tonwart::db::Blob back = fp::to_blob(raw);
  expect(std::equal(back.begin(), back.end(), data), "to_blob(from_blob(b)) == b");
  expect(fp::from_blob(tonwart::db::Value(back)) == raw, "from_blob of a column value");

  expect(decompress(fp::compress(raw)) == raw, "compress loses nothing");

  // _pack: every width, including the refused ones.
  const int bits = size ? data[0] % 10 : 0;
  try {
    const auto packed = fp::_pack(blob, bits);
    expect(bits >= 1 && bits <= 8, "_pack accepts only 1 to 8 bits");
    expect(packed.size() == (size * static_cast<std::size_t>(bits) + 7) / 8, "_pack length");
  } catch (const std::invalid_argument&) {
    expect(bits < 1 || bits > 8, "_pack refuses only other widths");
  }

  // similarity of the two halves, in both orders, and of each with itself.
  const std::span<const std::uint32_t> items(raw);
  const auto a = items.first(items.size() / 2), b = items.subspan(items.size() / 2);
  const double s = fp::similarity(a, b);
  expect(s >= 0.0 && s <= 1.0, "similarity within 0…1");
  expect(s == fp::similarity(b, a), "similarity is symmetric");
  expect(a.size() < 10 || fp::similarity(a, a) == 1.0, "a fingerprint is fully like itself");
  return 0;
}
