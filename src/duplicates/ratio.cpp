/*
 * Computes the similarity of two byte strings as a percentage from their longest common
 * subsequence. The constructor turns one text into bit masks per byte value; lcs then feeds the
 * other text through them byte by byte, using one machine word or a chain of them. The zero bits
 * left in the state are the length, which ratio_of scales.
 */
#include "duplicates/ratio.h"

#include <bit>
#include <utility>

namespace tonwart::duplicates {

LcsPattern::LcsPattern(std::string_view pattern)
    : len_(pattern.size()), words_((pattern.size() + 63) / 64), masks_(256 * words_, 0) {
  for (std::size_t k = 0; k < pattern.size(); ++k)
    masks_[static_cast<unsigned char>(pattern[k]) * words_ + k / 64] |= std::uint64_t{1} << (k % 64);
}

std::size_t LcsPattern::lcs(std::string_view text) const {
  // An empty pattern has no mask words, so it must return before masks_ is indexed.
  if (len_ == 0 || text.empty()) return 0;
  return words_ == 1 ? lcs_one_word(text) : lcs_words(text);
}

std::size_t LcsPattern::lcs_one_word(std::string_view text) const {
  std::uint64_t v = ~std::uint64_t{0};
  for (unsigned char c : text) {
    const std::uint64_t u = v & masks_[c];
    // For pattern "ab" and text "b", u is 2: the sum wraps to 1, v - u clears bit 1, and one zero
    // remains.
    v = (v + u) | (v - u);
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate full mask.
  const std::uint64_t used = len_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len_) - 1;
  return static_cast<std::size_t>(std::popcount(~v & used));
}

std::size_t LcsPattern::lcs_words(std::string_view text) const {
  std::vector<std::uint64_t> v(words_, ~std::uint64_t{0});
  for (unsigned char c : text) {
    const std::uint64_t* m = &masks_[c * words_];
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t u = v[w] & m[w];
      const std::uint64_t x = v[w] + carry;
      const std::uint64_t sum = x + u;
      // At most one of the two additions wraps: if x does, it is 0 and sum equals u.
      carry = (x < carry) | (sum < u);
      v[w] = sum | (v[w] - u);
    }
  }
  std::size_t n = 0;
  for (std::size_t w = 0; w < words_; ++w) {
    std::uint64_t zeros = ~v[w];
    if (w == words_ - 1 && len_ % 64 != 0) zeros &= (std::uint64_t{1} << (len_ % 64)) - 1;
    n += static_cast<std::size_t>(std::popcount(zeros));
  }
  return n;
}

double ratio_of(std::size_t lcs, std::size_t len_sum) {
  if (len_sum == 0) return 100.0;
  return 100.0 * static_cast<double>(2 * lcs) / static_cast<double>(len_sum);
}

std::size_t lcs_length(std::string_view a, std::string_view b) {
  // The shorter text as pattern needs fewer words.
  if (a.size() > b.size()) std::swap(a, b);
  return LcsPattern(a).lcs(b);
}

double ratio(std::string_view a, std::string_view b) {
  return ratio_of(lcs_length(a, b), a.size() + b.size());
}

}  // namespace tonwart::duplicates
