#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vkl {

// Stitches per-window results: sums values and their weights position by position.
struct OverlapAccumulator {
  std::vector<float> sum;
  std::vector<float> count;

  // Zero-filled lists of the given length; empty for a length of 0 or less.
  explicit OverlapAccumulator(std::int64_t length);

  // Adds values[i] to sum[offset + i] and weights[i] (1 when absent) to count[offset + i], for the
  // positions inside the lists. The values are added unweighted. Throws std::invalid_argument
  // when weights are shorter than the values.
  void add(std::span<const float> values, std::int64_t offset,
           std::optional<std::span<const float>> weights = std::nullopt);

  // sum / count where count > 0, else 0.
  std::vector<float> average() const;

  // sum / count where count > floor, else 0.
  std::vector<float> normalized(float floor) const;

  bool operator==(const OverlapAccumulator &) const = default;
};

} // namespace vkl
