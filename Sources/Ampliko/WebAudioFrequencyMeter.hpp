#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vkl::ampliko {

// Levels on a 0-100 scale over the newest 2048 frames of each channel, smoothed per channel
// (fast rise, slow fall) once per reading. One thread only.
class WebAudioFrequencyMeter {
public:
  static constexpr std::int64_t fftSize = 2048; // frames per ring
  static constexpr double meterFloorDecibels = -60;
  static constexpr double meterCeilingDecibels = 0;

  explicit WebAudioFrequencyMeter(std::int64_t channelCount);

  // Copies `frames` frames of `sourceChannels` interleaved channels into the rings; nothing
  // when the source has fewer channels than the meter, extra source channels skipped.
  void appendInterleaved(const float *samples, std::int64_t frames, std::int64_t sourceChannels);

  // One level per channel; with `selectedChannel` ≥ 1 only that channel is read (and smoothed),
  // the others are 0.
  std::vector<double> levels(std::int64_t selectedChannel);

  // The smoothed level of 0-based `channelIndex`, 0 to 100; advances its smoothing.
  double level(std::int64_t channelIndex);

  // The sample at window position `frame` (0 oldest, 2047 newest) of `channelIndex`.
  float orderedSample(std::int64_t channelIndex, std::int64_t frame) const;

  std::int64_t channelCount() const { return channelCount_; }

private:
  std::int64_t channelCount_;
  std::vector<std::array<float, fftSize>> sampleWindows_;
  std::vector<float> smoothedLevels_;
  std::int64_t writeIndex_ = 0;
  std::int64_t filledFrames_ = 0;
};

} // namespace vkl::ampliko
