#pragma once

#include <span>
#include <utility>
#include <vector>

namespace vkl::VectorOps {

// The sum of squares in 32-bit float; 0 for no samples.
float energy(std::span<const float> samples);

// Every sample times the factor.
std::vector<float> scaled(std::span<const float> samples, float factor);

// The samples scaled to a mean square of 1, with the gain used: sqrt(n / energy) when the energy
// is above 0, else 1.
std::pair<std::vector<float>, float> energyNormalize(std::span<const float> samples);

// (x − mean) × (1 / (eps + s)) with s the sample standard deviation; fewer than 2 samples come
// back unchanged.
std::vector<float> standardize(std::span<const float> samples, float eps);

} // namespace vkl::VectorOps
