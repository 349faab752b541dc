/*
 * Gathers overlapping window results in two parallel lists, one of summed values and one of summed
 * weights. Reading divides one by the other into a new list and leaves both as they are, so more
 * windows can be added after a read.
 */
#include "AudioDSP/OverlapAccumulator.hpp"

#include <stdexcept>

namespace vkl {

OverlapAccumulator::OverlapAccumulator(std::int64_t length)
    : sum(length > 0 ? static_cast<std::size_t>(length) : 0, 0.0f),
      count(length > 0 ? static_cast<std::size_t>(length) : 0, 0.0f) {}

// For a weighted mean the caller multiplies the values first: 4 at weight 0.25 goes in as 1 and
// reads back as 1 / 0.25 = 4.
void OverlapAccumulator::add(std::span<const float> values, std::int64_t offset,
                             std::optional<std::span<const float>> weights) {
  // Checked before the loop, so a throw leaves both lists untouched.
  if (weights && weights->size() < values.size()) {
    throw std::invalid_argument("OverlapAccumulator.add: weights shorter than the values");
  }
  const auto length = static_cast<std::int64_t>(sum.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Signed, so a window may start before the lists: at offset -2 the first two values are
    // dropped and the third lands at 0.
    const std::int64_t position = offset + static_cast<std::int64_t>(i);
    if (position < 0 || position >= length) {
      continue;
    }
    sum[static_cast<std::size_t>(position)] += values[i];
    count[static_cast<std::size_t>(position)] += weights ? (*weights)[i] : 1.0f;
  }
}

std::vector<float> OverlapAccumulator::average() const {
  std::vector<float> out(sum.size(), 0.0f);
  for (std::size_t i = 0; i < sum.size(); ++i) {
    if (count[i] > 0.0f) {
      out[i] = sum[i] / count[i];
    }
  }
  return out;
}

std::vector<float> OverlapAccumulator::normalized(float floor) const {
  std::vector<float> out(sum.size(), 0.0f);
  for (std::size_t i = 0; i < sum.size(); ++i) {
    if (count[i] > floor) {
      out[i] = sum[i] / count[i];
    }
  }
  return out;
}

} // namespace vkl
