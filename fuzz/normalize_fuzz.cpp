// Fuzzes name normalisation with arbitrary (also invalid) UTF-8: norm_key, clean_part, fold,
// from_filename and variant_markers must never throw on any text, and keep the promised shape of
// their results.
//
// Input layout: byte 0 holds flags (bit 0: no artist, bit 1: no title, bit 2: no file name); the rest
// is artist, title and file name, separated by 0xFF bytes (a byte that never occurs in UTF-8, so
// every other valid or invalid sequence still reaches the functions).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text/normalize.h"
#include "text/normalize_internal.h"

namespace nz = tonwart::normalize;

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "contract broken: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Letters a-z, digits 0-9 and single inner spaces.
bool folded_shape(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ') {
      if (s[i - 1] == ' ') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

void check_key(const std::string& key) {
  const auto sep = key.find(" - ");
  if (sep == std::string::npos) fail("key without \" - \"", key);
  if (!folded_shape(std::string_view(key).substr(0, sep)) ||
      !folded_shape(std::string_view(key).substr(sep + 3)))
    fail("key parts not folded", key);
}

void check_markers(nz::MarkerSet m) {
  if (m.bits >> nz::VARIANTS.size()) fail("marker bit outside VARIANTS", "");
  if (m.names().size() != m.size()) fail("marker names and size disagree", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto sep = rest.find('\xff');
    part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  }
  const std::optional<std::string_view> artist = (flags & 1) ? std::nullopt : std::optional(parts[0]);
  const std::optional<std::string_view> title = (flags & 2) ? std::nullopt : std::optional(parts[1]);
  const std::optional<std::string_view> filename = (flags & 4) ? std::nullopt : std::optional(parts[2]);

  check_key(nz::norm_key(artist, title, filename));
  for (std::string_view part : parts) {
    const std::string folded = nz::_fold(part);
    if (!folded_shape(folded)) fail("fold shape", part);
    if (!folded_shape(nz::_clean_part(part))) fail("clean_part shape", part);
    check_markers(nz::variant_markers(part));
  }
  check_markers(nz::variant_markers(std::nullopt));

  // The file name split only cuts and drops: artist and title together are never longer than the name.
  const auto [a, t] = nz::_from_filename(parts[2]);
  if (a.size() + t.size() > parts[2].size()) fail("from_filename grows the name", parts[2]);
  return 0;
}
