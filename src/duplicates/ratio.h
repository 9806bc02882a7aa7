// The fuzzy ratio of two name keys, on the length of their longest common subsequence.
//
// Thread-safety: pure functions; an LcsPattern is read-only once made and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tonwart::duplicates {

// The fuzzy ratio of two texts: 100 · 2L / (|a| + |b|), L being the length of their longest common
// subsequence counted in bytes (keys are ASCII, so bytes are characters); 100 for two empty texts.
double ratio(std::string_view a, std::string_view b);

// The ratio for a common-subsequence length (or a bound of it) and the summed lengths. Every bound
// of the name pass goes through this same expression, so a bound that misses the threshold proves
// that the exact ratio misses it too.
double ratio_of(std::size_t lcs, std::size_t len_sum);

// The length of the longest common subsequence of two byte strings (bit-parallel, any length).
std::size_t lcs_length(std::string_view a, std::string_view b);

// One text prepared for many comparisons: bit-parallel longest common subsequence (Allison–Dix, in
// Hyyrö's formulation). Bit k of the state is 0 where the LCS row gains a step at pattern position
// k; one word covers 64 pattern bytes, and the words are chained by the carry of the addition.
class LcsPattern {
 public:
  explicit LcsPattern(std::string_view pattern);

  std::size_t length() const { return len_; }
  // The length of the longest common subsequence of the pattern and `text`.
  std::size_t lcs(std::string_view text) const;

 private:
  std::size_t lcs_one_word(std::string_view text) const;
  std::size_t lcs_words(std::string_view text) const;

  std::size_t len_, words_;
  std::vector<std::uint64_t> masks_;  // per byte value, one mask word per 64 pattern positions
};

}  // namespace tonwart::duplicates
