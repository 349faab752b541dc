#pragma once

#include "PlatformSupport/ScratchPool.hpp"

#include <cstddef>
#include <vector>

namespace vkl::spectral {

// Working buffers of one transform call, kept between calls so that a caller transforming
// signals of similar length allocates and faults in their pages once.
struct Scratch {
  std::vector<float> signal; // the padded input, or the overlap-added output
  std::vector<float> framed; // one batch of windowed frames, or of their time signals
  std::vector<float> re;
  std::vector<float> im;
  std::vector<float> windowSum;

  std::size_t capacityBytes() const {
    return sizeof(float) * (signal.capacity() + framed.capacity() + re.capacity() + im.capacity() +
                            windowSum.capacity());
  }
};

using ScratchSets = ScratchPool<Scratch>;

} // namespace vkl::spectral
