/*
 * Measures and rescales sample lists, returning new lists and leaving the input alone. The sums
 * come from the shared spectral helpers.
 */
#include "AudioDSP/VectorOps.hpp"

#include "AudioDSP/Internal/SpectralTables.hpp"

#include <cmath>

namespace vkl::VectorOps {

float energy(std::span<const float> samples) {
  return spectral::sumOfSquares(samples.data(), samples.size());
}

std::vector<float> scaled(std::span<const float> samples, float factor) {
  std::vector<float> out(samples.begin(), samples.end());
  for (float &x : out) {
    x *= factor;
  }
  return out;
}

std::pair<std::vector<float>, float> energyNormalize(std::span<const float> samples) {
  const float total = energy(samples);
  // For samples 3 and 4 the energy is 25 and the gain sqrt(2 / 25), about 0.283. Silence, and a
  // NaN total, fail the comparison and keep a gain of 1.
  const float gain = total > 0.0f ? std::sqrt(static_cast<float>(samples.size()) / total) : 1.0f;
  return {scaled(samples, gain), gain};
}

std::vector<float> standardize(std::span<const float> samples, float eps) {
  std::vector<float> out(samples.begin(), samples.end());
  // One sample would make the divisor n - 1 zero.
  if (out.size() < 2) {
    return out;
  }
  const auto n = static_cast<float>(out.size());
  const float mean = spectral::sum(out.data(), out.size()) / n;
  for (float &x : out) {
    x -= mean;
  }
  const float deviation = std::sqrt(spectral::sumOfSquares(out.data(), out.size()) / (n - 1.0f));
  // A constant signal has deviation 0; an eps above 0 keeps this finite, so its samples stay 0.
  const float inverse = 1.0f / (eps + deviation);
  for (float &x : out) {
    x *= inverse;
  }
  return out;
}

} // namespace vkl::VectorOps
