#pragma once

#include "AudioDSP/STFT.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vkl::tonkel {

// What the spoken-language classifier sees of a recording: the choice of windows (by how much of
// the loudness envelope's movement falls between 2 and 8 Hz) and the log-mel features of one
// window. Immutable once built; every member may run on several threads at once.
class Frontend {
public:
  // Filled from the model's meta file.
  struct Geometry {
    std::int64_t sampleRate = 0; // Hz the classifier expects
    std::int64_t nFFT = 0;
    std::int64_t hop = 0;
    std::int64_t mels = 0;   // rows of the feature matrix
    std::int64_t frames = 0; // columns of the feature matrix
    float clampMin = 0;      // lower clamp of a band power before the logarithm
    float floorDecades = 0;  // distance below the window's peak at which values are floored
    float affineAdd = 0;
    float affineDivide = 0;
    bool operator==(const Geometry &) const = default;
  };

  // One candidate window: where it starts (a sample index) and its score.
  struct Candidate {
    std::int64_t offset = 0;
    float score = 0;
    bool operator==(const Candidate &) const = default;
  };

  // The largest product of two geometry values that sizes a buffer (hop × frames, mels × frames,
  // the transform's tables), and the hop below which the envelope would divide by zero.
  static constexpr std::int64_t maxProduct = std::int64_t{1} << 26;
  static constexpr std::int64_t minHop = 4;

  // Builds the transform (periodic Hann, centred) and the filter table from the bytes of
  // "mel_filters.f32". Throws TonkelError.invalidModel: "mel filterbank is truncated", "mel
  // filterbank has <c> bins, the transform produces <b>", "mel filterbank is the wrong size",
  // and, before those, for a geometry that would divide by zero or size buffers without bound
  // (a hop below 4, a length, band or frame count below 1, a product above `maxProduct`, a rate
  // outside 1 Hz to 1 MHz, a divisor of 0, a value that is not finite).
  Frontend(Geometry geometry, std::span<const std::uint8_t> filterTable);

  const Geometry &geometry() const { return geometry_; }
  const STFT &stft() const { return stft_; }
  // mels × bins weights, row-major.
  const std::vector<float> &filters() const { return filters_; }
  std::int64_t bins() const { return bins_; }
  // hop × frames: the samples of one window.
  std::int64_t windowLength() const { return geometry_.hop * geometry_.frames; }

  // The mels × frames feature matrix (band-major) of one window: the samples cut or zero-padded
  // to the window length. Never fails.
  std::vector<float> features(std::span<const float> samples) const;

  // The start offsets of the `count` best-scoring windows (at least one; a count below 1 counts
  // as 1), ascending. Never fails.
  std::vector<std::int64_t> windowOffsets(std::span<const float> samples, std::int64_t count) const;

  // The candidates every `step` samples of windows `window` samples long, in offset order, each
  // scored by its share of 2–8 Hz envelope movement (0 below 2% of the loudest candidate's
  // energy). At least one; the single candidate (0, 0) for fewer than 9 frames of `hop` samples
  // (or a hop or step below 1). Never fails.
  static std::vector<Candidate> modulationScores(std::span<const float> samples, std::int64_t hop,
                                                 std::int64_t window, std::int64_t step);

private:
  static void requireUsable(const Geometry &geometry);
  // The weights after the header, and the header's column count.
  static std::pair<std::vector<float>, std::int64_t>
  parseFilters(std::span<const std::uint8_t> bytes);

  Geometry geometry_;
  STFT stft_;
  std::vector<float> filters_;
  std::int64_t bins_ = 0;
  // Per band, the bins whose weight is not zero (the only ones summed).
  std::vector<std::vector<std::pair<std::int32_t, float>>> bandWeights_;
};

} // namespace vkl::tonkel
