/*
 * Extends a signal at both ends with mirrored samples, walking an index inward from each end and
 * clamping it at the opposite end when the signal is too short.
 */
#include "AudioDSP/Padding.hpp"

#include <algorithm>
#include <cstdint>

namespace vkl::Padding {

std::vector<float> reflect(std::span<const float> samples, int pad) {
  std::vector<float> out;
  reflect(samples, pad, out);
  return out;
}

void reflect(std::span<const float> samples, int pad, std::vector<float> &out) {
  out.clear();
  if (pad <= 0 || samples.empty()) {
    out.assign(samples.begin(), samples.end());
    return;
  }
  const auto n = static_cast<std::int64_t>(samples.size());
  out.reserve(samples.size() + 2 * static_cast<std::size_t>(pad));
  // For 1 2 3 4 and a pad of 2 this loop yields 3 2 and the one after the copy yields 3 2, giving
  // 3 2 1 2 3 4 3 2.
  for (std::int64_t k = pad; k >= 1; --k) {
    out.push_back(samples[static_cast<std::size_t>(std::min(n - 1, k))]);
  }
  out.insert(out.end(), samples.begin(), samples.end());
  for (std::int64_t k = 2; k <= static_cast<std::int64_t>(pad) + 1; ++k) {
    out.push_back(samples[static_cast<std::size_t>(std::max<std::int64_t>(0, n - k))]);
  }
}

} // namespace vkl::Padding
