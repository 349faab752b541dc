/*
 * Splits a sample count into ranges of equal length, the last cut at count, advancing by hop.
 */
#include "AudioDSP/Framing.hpp"

#include <algorithm>

namespace vkl::Framing {

std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t count, std::int64_t window,
                                                           std::int64_t hop) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  if (count <= 0 || window <= 0 || hop <= 0) {
    return ranges;
  }
  for (std::int64_t start = 0; start < count; start += hop) {
    // Compared as count − start so that a huge window cannot overflow.
    const bool reachesEnd = window >= count - start;
    ranges.emplace_back(start, reachesEnd ? count : start + window);
    // Testing hop against what remains ends the loop before start += hop could overflow.
    if (reachesEnd || hop >= count - start) {
      break;
    }
  }
  return ranges;
}

} // namespace vkl::Framing
