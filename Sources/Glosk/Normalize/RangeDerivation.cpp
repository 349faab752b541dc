/*
 * Walks every code point in ascending order and collects, as sorted, disjoint, inclusive ranges,
 * those with a dropped general category or an age later than 13.0.
 */
#include "Glosk/Normalize/DiscardedRanges.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace vkl::glosk {
namespace {

constexpr UVersionInfo kFrozenVersion = {13, 0, 0, 0};

bool assignedAfterFrozenVersion(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return std::lexicographical_compare(std::begin(kFrozenVersion), std::end(kFrozenVersion),
                                      std::begin(age), std::end(age));
}

bool discardedCategory(UChar32 c) {
  switch (u_charType(c)) {
  case U_FORMAT_CHAR:
  case U_UNASSIGNED:
  case U_PRIVATE_USE_CHAR:
  case U_MODIFIER_SYMBOL:
  case U_OTHER_SYMBOL:
    return true;
  default:
    return false;
  }
}

} // namespace

std::vector<CodePointRange> deriveDiscardedRanges() {
  std::vector<CodePointRange> ranges;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (!discardedCategory(c) && !assignedAfterFrozenVersion(c)) {
      continue;
    }
    const auto scalar = static_cast<char32_t>(c);
    if (!ranges.empty() && ranges.back().last + 1 == scalar) {
      ranges.back().last = scalar;
    } else {
      ranges.push_back({scalar, scalar});
    }
  }
  return ranges;
}

} // namespace vkl::glosk
