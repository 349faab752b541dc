#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vkl::sayla {

// One 20 ms step of the boundary search: its middle sample (absolute index) and mean square.
struct EnergyFrame {
  std::int64_t at = 0;
  float energy = 0;

  bool operator==(const EnergyFrame &) const = default;
};

// The step of the search, 20 ms of samples (at least one).
std::int64_t boundaryStepSamples(std::int64_t sampleRate);

// The search region's steps: [I - M + j × O, I - M + (j + 1) × O) while the step ends by
// `nominalEnd` (I), with M = Int(sampleRate × boundarySearch) and O the 20 ms step. `buffer`
// holds the samples from absolute index `bufferStart` on and must cover the region.
std::vector<EnergyFrame> boundaryEnergyFrames(std::span<const float> buffer,
                                              std::int64_t bufferStart, std::int64_t nominalEnd,
                                              std::int64_t sampleRate, double boundarySearch);

// The next window's start in [I - M, I]: among the steps at most twice as loud as the quietest
// (or all of them), the one of smallest energy × (1 + distance from I ÷ M), the nearer to I on a
// tie. I itself when the region holds no step (M below one step, a search of 0 or less) or no
// cost compares (every energy NaN).
std::int64_t nextWindowStart(std::span<const float> buffer, std::int64_t bufferStart,
                             std::int64_t nominalEnd, std::int64_t sampleRate,
                             double boundarySearch);

// The choice of nextWindowStart over given frames of a span of `spanSamples` (M).
std::int64_t chooseWindowStart(const std::vector<EnergyFrame> &frames, std::int64_t nominalEnd,
                               std::int64_t spanSamples);

} // namespace vkl::sayla
