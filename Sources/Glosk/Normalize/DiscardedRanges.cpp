#include "Glosk/Normalize/DiscardedRanges.hpp"

#include <algorithm>

namespace vkl::glosk {

bool isDiscarded(char32_t c) {
  const auto ranges = discardedRanges();
  auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                [](char32_t v, const CodePointRange &r) { return v < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

} // namespace vkl::glosk
