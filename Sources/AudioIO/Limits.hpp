#pragma once

#include <cmath>

namespace vkl {

// Sample rates that come from outside (an argument, a file header, a C request) are accepted in
// this range; every reader of such a rate checks it here.
inline constexpr double minSampleRateHz = 1;
inline constexpr double maxSampleRateHz = 1'000'000;
// Channel counts beyond this cannot be described to the encoders or the converter.
inline constexpr int maxChannelCount = 64;

inline bool isAcceptedSampleRate(double rate) {
  return std::isfinite(rate) && rate >= minSampleRateHz && rate <= maxSampleRateHz;
}

} // namespace vkl
