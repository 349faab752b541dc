#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vkl::Framing {

// Sample ranges (start, end) of windows over count samples, starting every hop samples, each
// cut at count. The list ends with the first window that reaches count. Empty when any argument
// is 0 or less.
std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t count, std::int64_t window,
                                                           std::int64_t hop);

} // namespace vkl::Framing
