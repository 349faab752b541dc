#pragma once

#include <cstdint>
#include <vector>

#include "AudioIO/PCM.hpp"

namespace vkl {

// Linear-interpolation resampling and the channel functions around it. Pure functions; any thread
// may call them.
namespace Resample {

// The most samples `linear` produces; beyond this (or with a non-finite ratio) it throws.
inline constexpr double maxOutputSamples = 2147483648.0; // 2^31

// Resamples from `from` Hz to `to` Hz: round(to / from * count) samples, each interpolated
// between its two neighbours, the end holding the last input sample. Returns the input unchanged
// when a rate is not positive, the rates are equal or there are fewer than two samples. Throws
// AudioIOError::unsupported, before allocating, when the output length is not finite or exceeds
// `maxOutputSamples`.
std::vector<float> linear(const std::vector<float> &samples, double from, double to);

// The average of each whole frame (1/channels times the sum in channel order).
std::vector<float> mixdownMono(const std::vector<float> &samples, int channels);

// One array per channel; a trailing partial frame is dropped.
std::vector<std::vector<float>> deinterleave(const std::vector<float> &samples, int channels);

// Frame after frame, up to the shortest channel.
std::vector<float> interleave(const std::vector<std::vector<float>> &channels);

// Mono at `sampleRate`: linear(mixdownMono(...)).
std::vector<float> toMono(const PCM &pcm, double sampleRate);

// Every channel at `sampleRate`.
std::vector<std::vector<float>> toChannels(const PCM &pcm, double sampleRate);

} // namespace Resample

} // namespace vkl
