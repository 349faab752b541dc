#pragma once

#include <span>
#include <vector>

namespace vkl::fixtures {

// A sine tone, interleaved: the same samples in every channel.
std::vector<float> tone(double frequencyHz, double seconds, int sampleRate, float amplitude = 0.5f,
                        int channels = 1);

// One tone per channel (a frequency of 0 gives a silent channel), interleaved.
std::vector<float> channelTones(const std::vector<double> &frequenciesHz, double seconds,
                                int sampleRate, float amplitude = 0.5f);

// Uniform white noise in [-amplitude, amplitude], interleaved, the same for the same seed.
std::vector<float> noise(double seconds, int sampleRate, float amplitude = 0.5f, int channels = 1,
                         unsigned seed = 1);

// Root mean square of the samples (0 for none).
double rms(std::span<const float> samples);

// The frequency in Hz whose sine correlates best with the samples, searched from `lowHz` to
// `highHz` in `stepHz` steps (a Goertzel scan).
double dominantFrequency(std::span<const float> samples, int sampleRate, double lowHz = 50,
                         double highHz = 4000, double stepHz = 5);

} // namespace vkl::fixtures
