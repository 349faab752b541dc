/*
 * Computes a Hann window in 32-bit float, handling the lengths too short for the formula first.
 */
#include "AudioDSP/Window.hpp"

#include "AudioDSP/Internal/SpectralTables.hpp"

namespace vkl::Window {

std::vector<float> hann(int length, bool periodic) {
  if (length <= 0) {
    return {};
  }
  // The symmetric form would divide by length - 1 = 0 here.
  if (length == 1) {
    return {1.0f};
  }
  // The periodic form leaves out the closing zero that the symmetric form ends on.
  const float denominator = static_cast<float>(periodic ? length : length - 1);
  std::vector<float> window(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    const float angle = (static_cast<float>(i) * spectral::angleConstant) / denominator;
    window[static_cast<std::size_t>(i)] = 0.5f - 0.5f * spectral::cos32(angle);
  }
  return window;
}

} // namespace vkl::Window
