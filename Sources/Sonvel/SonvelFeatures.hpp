#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vkl {

// The widths, in bins, of the 32 ERB bands from low to high frequency; they cover the 481 bins
// of a 960-point spectrum exactly once.
struct SonvelDSP {
  static constexpr std::array<int, 32> erbWidths = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                                    2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                                    18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
};

// The model's two feature sets besides the spectrum. Pure functions; thread-safe.
struct SonvelFeatures {
  static constexpr int64_t kBands = 32;
  static constexpr int64_t kSpecBins = 96;
  static constexpr float kAlpha = 0.99f;

  struct Features {
    std::vector<float> featErb;      // nFrames·32, band j of frame t at t·32 + j
    std::vector<float> featSpecReal; // nFrames·96, bin k of frame t at t·96 + k
    std::vector<float> featSpecImag;
  };

  // ERB energies in decibels less their running mean, divided by 40, and the lowest 96 bins
  // divided by the square root of a running magnitude. Reads nFrames·481 values of each input;
  // the running states start afresh on every call.
  static Features compute(const float *real, const float *imag, int64_t nFrames);
};

} // namespace vkl
