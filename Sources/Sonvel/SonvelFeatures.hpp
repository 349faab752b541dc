#pragma once

#include <array>
#include <cmath>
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
  // 1 − α in single precision (0.0099999905), as the normalisation has always weighed it.
  static constexpr float kOneMinusAlpha = 1.0f - kAlpha;

  struct Features {
    std::vector<float> featErb;      // nFrames·32, band j of frame t at t·32 + j
    std::vector<float> featSpecReal; // nFrames·96, bin k of frame t at t·96 + k
    std::vector<float> featSpecImag;
  };

  // ERB energies in decibels less their running mean, divided by 40, and the lowest 96 bins
  // divided by the square root of a running magnitude. Reads nFrames·481 values of each input;
  // the running states start afresh on every call.
  static Features compute(const float *real, const float *imag, int64_t nFrames);

  // The steps `compute` takes per frame, for callers that keep other layouts. Frames must be
  // stepped in time order, each band and bin with its own state.

  // The running states at the start of a call.
  struct States {
    std::array<float, kBands> erb;
    std::array<float, kSpecBins> spec;
    States();
  };
  // A band's level in decibels from the sum of its bins' powers (re² + im², summed from bin
  // to bin in increasing order starting at 0).
  static float bandDecibels(float powerSum, int width) {
    return 10.0f * std::log10(powerSum / static_cast<float>(width) + kPowerFloor);
  }
  // A running state after one more frame's value x: x·(1 − α) + state·α.
  static float advance(float x, float state) { return x * kOneMinusAlpha + state * kAlpha; }
  // A band's feature from its level and its state advanced by that level.
  static float erbFeature(float decibels, float state) { return (decibels - state) / kErbScale; }
  static float magnitude(float re, float im) { return std::sqrt(re * re + im * im); }
  // What a bin is multiplied by, from its running magnitude advanced by this frame.
  static float specFactor(float state) { return 1.0f / std::sqrt(state); }

  // Advances a band's running mean by one frame and returns the frame's feature.
  static float erbStep(float decibels, float &state) {
    state = advance(decibels, state);
    return erbFeature(decibels, state);
  }
  // Advances a bin's running magnitude by one frame and normalises the bin by it.
  static void specStep(float re, float im, float &state, float &outRe, float &outIm) {
    state = advance(magnitude(re, im), state);
    const float factor = specFactor(state);
    outRe = re * factor;
    outIm = im * factor;
  }

private:
  static constexpr float kPowerFloor = 1e-10f;
  static constexpr float kErbScale = 40.0f;
};

} // namespace vkl
