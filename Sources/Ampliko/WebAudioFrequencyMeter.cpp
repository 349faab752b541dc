/*
 * Keeps the newest frames of each channel in a ring and reads them as a smoothed loudness level.
 * Appending moves one write position shared by all rings, so the channels stay in step. A reading
 * takes RMS and peak over the filled part, maps them through decibels to 0-100 and moves the
 * stored level towards the result. Readings therefore change state, and their pace sets how fast
 * levels move.
 */
#include "Ampliko/WebAudioFrequencyMeter.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::ampliko {
namespace {

// The level reads the larger of a scaled RMS and a scaled peak.
constexpr double kRMSGain = 1.65;
// The peak decides only when it exceeds 2.2 times the RMS (1.65 / 0.75), as with short clicks.
constexpr double kPeakGain = 0.75;
// Keeps the logarithm finite for silence: it gives -120 dB, which the clamp turns into position 0.
constexpr double kMinimumAmplitude = 0.000001;
// From 0 towards 100, readings give 68, then about 89.8; from 100 towards 0, the first gives 84.
constexpr float kRisingCoefficient = 0.68f;
constexpr float kFallingCoefficient = 0.16f;

} // namespace

WebAudioFrequencyMeter::WebAudioFrequencyMeter(std::int64_t channelCount)
    : channelCount_(std::max<std::int64_t>(channelCount, 0)),
      sampleWindows_(static_cast<std::size_t>(channelCount_)),
      smoothedLevels_(static_cast<std::size_t>(channelCount_), 0.0f) {
  for (auto &window : sampleWindows_)
    window.fill(0.0f);
}

void WebAudioFrequencyMeter::appendInterleaved(const float *samples, std::int64_t frames,
                                               std::int64_t sourceChannels) {
  if (sourceChannels < channelCount_)
    return;
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t c = 0; c < channelCount_; ++c)
      sampleWindows_[static_cast<std::size_t>(c)][static_cast<std::size_t>(writeIndex_)] =
          samples[f * sourceChannels + c];
    // Once the ring is full, the next slot to write is also the oldest sample.
    writeIndex_ = (writeIndex_ + 1) % fftSize;
    filledFrames_ = std::min(filledFrames_ + 1, fftSize);
  }
}

// In a full ring with the write position at 5, frame 0 reads slot 5 and frame 2047 reads slot 4.
// With only 100 frames filled, frames below 1948 are silence and frame 1948 reads slot 0.
float WebAudioFrequencyMeter::orderedSample(std::int64_t channelIndex, std::int64_t frame) const {
  const auto &window = sampleWindows_[static_cast<std::size_t>(channelIndex)];
  if (filledFrames_ == fftSize)
    return window[static_cast<std::size_t>((frame + writeIndex_) % fftSize)];
  const std::int64_t start = fftSize - filledFrames_;
  return frame < start ? 0.0f : window[static_cast<std::size_t>(frame - start)];
}

std::vector<double> WebAudioFrequencyMeter::levels(std::int64_t selectedChannel) {
  std::vector<double> result(static_cast<std::size_t>(channelCount_), 0.0);
  if (filledFrames_ < 1)
    return result;
  // Any value below 1 means all channels. A number above the channel count leaves every level 0
  // and no smoothing touched.
  if (selectedChannel < 1) {
    for (std::int64_t c = 0; c < channelCount_; ++c)
      result[static_cast<std::size_t>(c)] = level(c);
    return result;
  }
  const std::int64_t c = selectedChannel - 1;
  if (c < channelCount_)
    result[static_cast<std::size_t>(c)] = level(c);
  return result;
}

double WebAudioFrequencyMeter::level(std::int64_t channelIndex) {
  if (filledFrames_ < 1)
    return 0;
  const std::int64_t n = std::min(filledFrames_, fftSize);
  double sum = 0;
  double peak = 0;
  // Covers only filled positions, so the silence before the first samples doesn't dilute the RMS.
  for (std::int64_t i = fftSize - n; i < fftSize; ++i) {
    // A sample that is not finite would stick in the smoothing for good; it counts as silence.
    const double sample = orderedSample(channelIndex, i);
    const double x = std::isfinite(sample) ? sample : 0.0;
    sum += x * x;
    peak = std::max(peak, std::fabs(x));
  }
  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::int64_t>(n, 1)));
  const double amplitude = std::max(rms * kRMSGain, peak * kPeakGain);
  const double dB = 20 * std::log10(std::max(amplitude, kMinimumAmplitude));
  // An amplitude of 0.1 is -20 dB, which lies 40/60 of the way up from the floor and gives a
  // target of about 66.7.
  const double position =
      std::clamp((dB - meterFloorDecibels) / (meterCeilingDecibels - meterFloorDecibels), 0.0, 1.0);
  const float target = static_cast<float>(position * 100);
  float &smoothed = smoothedLevels_[static_cast<std::size_t>(channelIndex)];
  const float previous = smoothed;
  const float coefficient = target > previous ? kRisingCoefficient : kFallingCoefficient;
  smoothed = previous + (target - previous) * coefficient;
  return std::clamp(static_cast<double>(smoothed), 0.0, 100.0);
}

} // namespace vkl::ampliko
