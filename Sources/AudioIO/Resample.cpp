/*
 * Converts decoded audio between rates and channel layouts, working on whole buffers in memory.
 * Interleaved PCM is first mixed to one channel or split into planes, and only then resampled,
 * because the interpolation blends neighbouring samples and would otherwise mix different
 * channels. Inputs are left untouched and results are new vectors.
 */
#include "AudioIO/Resample.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/RateText.hpp"

namespace vkl::Resample {

std::vector<float> linear(const std::vector<float> &samples, double from, double to) {
  if (from <= 0 || to <= 0 || from == to || samples.size() < 2) {
    return samples;
  }
  // Two samples from 48000 to 8000 Hz give round(0.33) = 0, hence the empty result below.
  const double length = std::round(to / from * static_cast<double>(samples.size()));
  // A NaN rate passes the comparisons above and is stopped here, before the cast to an integer,
  // which is undefined for such values.
  if (!std::isfinite(length) || length > maxOutputSamples) {
    throw AudioIOError::unsupported("cannot resample " + std::to_string(samples.size()) +
                                    " samples from " + rateText(from) + " Hz to " + rateText(to) +
                                    " Hz: the result would exceed 2^31 samples");
  }
  if (length <= 0) {
    return {};
  }
  const auto count = static_cast<std::size_t>(length);
  const double step = from / to;
  const std::size_t last = samples.size() - 1;
  std::vector<float> out(count);
  // Each output sample is interpolated at its position in the input. Doubling the rate of {0, 1}
  // gives positions 0, 0.5, 1 and 1.5, so the output is 0, 0.5, 1, 1: from the last input sample
  // on there is no right neighbour, and that sample is repeated.
  for (std::size_t i = 0; i < count; ++i) {
    const double p = step * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(p);
    if (k < last) {
      const auto u = static_cast<float>(p - static_cast<double>(k));
      out[i] = (1.0f - u) * samples[k] + samples[k + 1] * u;
    } else {
      out[i] = samples[last];
    }
  }
  return out;
}

std::vector<float> mixdownMono(const std::vector<float> &samples, int channels) {
  if (channels < 2) {
    return samples;
  }
  const auto c = static_cast<std::size_t>(channels);
  if (samples.size() < c) {
    return {};
  }
  // Integer division drops an incomplete last frame: five stereo samples make two frames.
  const std::size_t frames = samples.size() / c;
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (std::size_t k = 0; k < c; ++k) {
      sum += samples[i * c + k];
    }
    out[i] = scale * sum;
  }
  return out;
}

std::vector<std::vector<float>> deinterleave(const std::vector<float> &samples, int channels) {
  if (channels < 2) {
    return {samples};
  }
  const auto c = static_cast<std::size_t>(channels);
  const std::size_t frames = samples.size() / c;
  std::vector<std::vector<float>> out(c, std::vector<float>(frames));
  for (std::size_t j = 0; j < frames; ++j) {
    for (std::size_t k = 0; k < c; ++k) {
      out[k][j] = samples[k + c * j];
    }
  }
  return out;
}

std::vector<float> interleave(const std::vector<std::vector<float>> &channels) {
  if (channels.empty()) {
    return {};
  }
  if (channels.size() == 1) {
    return channels.front();
  }
  // The shortest channel sets the length, so no plane is read past its end; longer ones lose their
  // tail.
  std::size_t frames = channels.front().size();
  for (const auto &channel : channels) {
    frames = std::min(frames, channel.size());
  }
  const std::size_t c = channels.size();
  std::vector<float> out(c * frames);
  for (std::size_t k = 0; k < c; ++k) {
    const float *in = channels[k].data();
    for (std::size_t j = 0; j < frames; ++j) {
      out[k + c * j] = in[j];
    }
  }
  return out;
}

// Mixing first also means that only one channel has to be interpolated.
std::vector<float> toMono(const PCM &pcm, double sampleRate) {
  return linear(mixdownMono(pcm.samples, pcm.channels), pcm.sampleRate, sampleRate);
}

std::vector<std::vector<float>> toChannels(const PCM &pcm, double sampleRate) {
  std::vector<std::vector<float>> channels = deinterleave(pcm.samples, pcm.channels);
  for (auto &channel : channels) {
    channel = linear(channel, pcm.sampleRate, sampleRate);
  }
  return channels;
}

} // namespace vkl::Resample
