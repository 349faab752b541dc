/*
 * Generates test signals as interleaved float buffers, where frame i of channel c sits at i *
 * channels + c, and measures such signals again by level or pitch. A plain tone is the per-channel
 * version with one frequency repeated. The measuring side reads its span as one plain sequence, so
 * pitch needs a single channel: interleaved stereo would seem to run at half its frequency.
 */
#include "AudioFixtures/Tones.hpp"

#include <cmath>
#include <numbers>
#include <random>

namespace vkl::fixtures {

std::vector<float> tone(double frequencyHz, double seconds, int sampleRate, float amplitude,
                        int channels) {
  return channelTones(std::vector<double>(static_cast<std::size_t>(channels), frequencyHz), seconds,
                      sampleRate, amplitude);
}

std::vector<float> channelTones(const std::vector<double> &frequenciesHz, double seconds,
                                int sampleRate, float amplitude) {
  // Rounds instead of truncating, so a product that lands just under 4410 still gives 4410 frames.
  const auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  const std::size_t channels = frequenciesHz.size();
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    for (std::size_t c = 0; c < channels; ++c) {
      out[i * channels + c] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequenciesHz[c] * t));
    }
  }
  return out;
}

std::vector<float> noise(double seconds, int sampleRate, float amplitude, int channels,
                         unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-amplitude, amplitude);
  std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * sampleRate)) *
                         static_cast<std::size_t>(channels));
  for (auto &x : out) {
    x = value(random);
  }
  return out;
}

double rms(std::span<const float> samples) {
  if (samples.empty()) {
    return 0;
  }
  double sum = 0;
  for (float x : samples) {
    sum += static_cast<double>(x) * x;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double dominantFrequency(std::span<const float> samples, int sampleRate, double lowHz,
                         double highHz, double stepHz) {
  double best = 0;
  // Starts below zero so that silence, with power 0 at each step, yields `lowHz` and not 0.
  double bestPower = -1;
  for (double f = lowHz; f <= highHz; f += stepHz) {
    const double w = 2 * std::numbers::pi * f / sampleRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (float x : samples) {
      const double s0 = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // Squared magnitude at f, taken from the last two filter states; phase drops out, so the tone
    // may start anywhere.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

} // namespace vkl::fixtures
