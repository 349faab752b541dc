#include "Glosk/Normalize/DiscardedRanges.hpp"

#include <algorithm>

namespace vkl::glosk {

bool isDiscarded(char32_t c) {
  // In ASCII only the circumflex and the grave accent (Sk) are discarded.
  if (c < 0x80) {
    return c == U'^' || c == U'`';
  }
  const auto ranges = discardedRanges();
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](char32_t v, const CodePointRange &r) { return v < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

} // namespace vkl::glosk
