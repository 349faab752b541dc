#pragma once

#include <vector>

namespace vkl {

// Decoded samples: interleaved 32-bit floats (nominally -1 to 1) with their rate and channel count.
struct PCM {
  std::vector<float> samples;
  double sampleRate = 0;
  int channels = 1;

  bool operator==(const PCM &) const = default;
};

} // namespace vkl
