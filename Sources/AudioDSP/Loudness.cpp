/*
 * Measures gated loudness of K-weighted audio and uses it to bring signals to a target level.
 * StreamingMeter filters samples into one pending_ buffer per channel, and drainBlocks turns full
 * blocks into mean squares and loudness values, which finalize gates without changing the meter.
 * Filter delays, pending samples and the raw peak persist between consume calls, so the channels
 * must advance together. Normalising measures first, then scales, then limits, so the loudness it
 * returns does not describe the finished output.
 */
#include "AudioDSP/Loudness.hpp"

#include "AudioDSP/Internal/SpectralTables.hpp"
#include "AudioDSP/Limiter.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::Loudness {
namespace {

constexpr double meterSampleRate = 48000.0;
constexpr double absoluteGateLUFS = -70.0;
// Added to the mean loudness of the blocks that pass the absolute gate, so it must stay negative
// to lie below that mean.
constexpr double relativeGateLU = -10.0;
constexpr double loudnessOffset = -0.691;
// Keeps the logarithm finite on silence: a mean square of 0 gives −0.691 − 120 = −120.691, which
// the absolute gate rejects.
constexpr double energyFloor = 1e-12;
// Long calls are weighed in slices so that weighted samples never pile up beyond one slice and
// one block per channel; blocks do not depend on how the input is cut.
constexpr std::size_t sliceSamples = 16 * StreamingMeter::step;

// Coefficients are scaled so that the one for y[n] is 1; biquadStep subtracts the a terms, so
// their signs matter.
struct Biquad {
  float b0, b1, b2, a1, a2;
};

// ITU-R BS.1770 K-weighting at 48 kHz: the high-shelf pre-filter, then the high-pass.
constexpr Biquad preFilter{1.53512485958697f, -2.69169618940638f, 1.19839281085285f,
                           -1.69065929318241f, 0.73248077421585f};
constexpr Biquad highPass{1.0f, -2.0f, 1.0f, -1.99004745483398f, 0.99007225036621f};

// Delays hold x[n-1], x[n-2], y[n-1], y[n-2].
inline float biquadStep(const Biquad &f, std::array<float, 4> &d, float x) {
  const float y = f.b0 * x + f.b1 * d[0] + f.b2 * d[1] - f.a1 * d[2] - f.a2 * d[3];
  // The older delay is filled before the newer one is overwritten; the other order would lose
  // x[n-1] and, below, y[n-1].
  d[1] = d[0];
  d[0] = x;
  d[3] = d[2];
  d[2] = y;
  return y;
}

double blockLoudness(double meanSquare) {
  return loudnessOffset + 10.0 * std::log10(meanSquare + energyFloor);
}

// n must be above 0, as it is the divisor.
float meanSquare(const float *x, std::size_t n) {
  return spectral::sumOfSquares(x, n) / static_cast<float>(n);
}

// Both vectors run in parallel, one entry per block. Averages are taken over mean squares, not
// over LUFS values. With as many blocks at −20 as at −40 LUFS, the first pass averages to about
// −23, the threshold becomes about −33, the quieter blocks drop out and the result is −20.
std::optional<double> gated(const std::vector<double> &loudness,
                            const std::vector<double> &meanSquares) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < loudness.size(); ++i) {
    if (loudness[i] > absoluteGateLUFS) {
      sum += meanSquares[i];
      ++count;
    }
  }
  // Reached with no blocks at all or when none is above the absolute gate; it also prevents a
  // division by 0.
  if (count == 0) {
    return std::nullopt;
  }
  const double threshold = blockLoudness(sum / static_cast<double>(count)) + relativeGateLU;
  sum = 0.0;
  count = 0;
  for (std::size_t i = 0; i < loudness.size(); ++i) {
    if (loudness[i] > absoluteGateLUFS && loudness[i] > threshold) {
      sum += meanSquares[i];
      ++count;
    }
  }
  if (count == 0) {
    return std::nullopt;
  }
  return blockLoudness(sum / static_cast<double>(count));
}

void scale(std::span<float> samples, float factor) {
  for (float &x : samples) {
    x *= factor;
  }
}

// Converts decibels to an amplitude factor: 20 dB gives 10, and −6 dB about 0.501.
float gainFactor(double gainDB) { return static_cast<float>(std::pow(10.0, gainDB / 20.0)); }

} // namespace

std::optional<StreamingMeter> StreamingMeter::create(double sampleRate, int channels,
                                                     bool perChannel) {
  // A NaN rate is refused too, since it compares unequal to everything.
  if (sampleRate != meterSampleRate || channels <= 0) {
    return std::nullopt;
  }
  return StreamingMeter(channels, perChannel);
}

StreamingMeter::StreamingMeter(int channels, bool perChannel)
    : s1Delays_(static_cast<std::size_t>(channels), std::array<float, 4>{}),
      s2Delays_(static_cast<std::size_t>(channels), std::array<float, 4>{}),
      pending_(static_cast<std::size_t>(channels)) {
  // The optional stays empty otherwise, which is how drainBlocks and finalizePerChannel know that
  // this data is not kept.
  if (perChannel) {
    perChannelMeanSq_.emplace(static_cast<std::size_t>(channels));
  }
}

void StreamingMeter::consume(const std::vector<std::vector<float>> &channels) {
  if (channels.empty() || channels.front().empty() || channels.size() != pending_.size()) {
    return;
  }
  const std::size_t length = channels.front().size();
  // All lengths are checked before a filter runs, so a refused call leaves delays, peak and
  // pending samples untouched.
  for (const auto &channel : channels) {
    if (channel.size() < length) {
      return;
    }
  }
  for (std::size_t start = 0; start < length; start += sliceSamples) {
    const std::size_t n = std::min(sliceSamples, length - start);
    std::size_t c = 0;
    // Channels go in pairs and an odd last one alone: five channels run as 0 and 1, 2 and 3, then
    // 4.
    for (; c + 2 <= channels.size(); c += 2) {
      weightPair(c, std::span(channels[c]).subspan(start, n),
                 std::span(channels[c + 1]).subspan(start, n));
    }
    if (c < channels.size()) {
      weight(c, std::span(channels[c]).subspan(start, n));
    }
    // Must wait until all channels have this slice, because it takes the available length from the
    // first channel and reads the same range from the others.
    drainBlocks();
  }
}

void StreamingMeter::consume(std::span<const float> samples) {
  // Feeding channel 0 alone would leave the other channels' weighted samples behind it.
  if (pending_.size() != 1) {
    return;
  }
  for (std::size_t start = 0; start < samples.size(); start += sliceSamples) {
    weight(0, samples.subspan(start, std::min(sliceSamples, samples.size() - start)));
    drainBlocks();
  }
}

void StreamingMeter::weight(std::size_t channel, std::span<const float> samples) {
  auto &out = pending_[channel];
  // New samples go after those left from earlier calls, which still belong to unfinished blocks.
  const std::size_t base = out.size();
  out.resize(base + samples.size());
  // Local copies of the state: the stores into the output could alias it otherwise.
  auto d1 = s1Delays_[channel];
  auto d2 = s2Delays_[channel];
  float peak = peak_;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    // The peak is taken from the raw input, before the filters change its level.
    peak = std::max(peak, std::fabs(x));
    out[base + i] = biquadStep(highPass, d2, biquadStep(preFilter, d1, x));
  }
  s1Delays_[channel] = d1;
  s2Delays_[channel] = d2;
  peak_ = peak;
}

// Two channels in one pass: each keeps its own arithmetic, but their filter chains overlap in
// time, which roughly halves the cost of the recursions.
void StreamingMeter::weightPair(std::size_t first, std::span<const float> left,
                                std::span<const float> right) {
  auto &outLeft = pending_[first];
  auto &outRight = pending_[first + 1];
  const std::size_t baseLeft = outLeft.size();
  const std::size_t baseRight = outRight.size();
  outLeft.resize(baseLeft + left.size());
  outRight.resize(baseRight + right.size());
  auto d1Left = s1Delays_[first];
  auto d2Left = s2Delays_[first];
  auto d1Right = s1Delays_[first + 1];
  auto d2Right = s2Delays_[first + 1];
  float peak = peak_;
  // Both spans must have the same length, since the left one bounds the loop for both; consume
  // cuts them with the same start and n.
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float l = left[i];
    const float r = right[i];
    peak = std::max(peak, std::fabs(l));
    peak = std::max(peak, std::fabs(r));
    outLeft[baseLeft + i] = biquadStep(highPass, d2Left, biquadStep(preFilter, d1Left, l));
    outRight[baseRight + i] = biquadStep(highPass, d2Right, biquadStep(preFilter, d1Right, r));
  }
  s1Delays_[first] = d1Left;
  s2Delays_[first] = d2Left;
  s1Delays_[first + 1] = d1Right;
  s2Delays_[first + 1] = d2Right;
  peak_ = peak;
}

// Measures the overlapping blocks that are complete, then discards what no later block needs. With
// 30,000 samples pending, blocks start at 0, 4,800 and 9,600; 14,400 samples are erased and 15,600
// remain for the next call.
void StreamingMeter::drainBlocks() {
  std::size_t offset = 0;
  while (pending_.front().size() >= offset + block) {
    double z = 0.0;
    for (std::size_t c = 0; c < pending_.size(); ++c) {
      const float m = meanSquare(pending_[c].data() + offset, block);
      if (perChannelMeanSq_) {
        (*perChannelMeanSq_)[c].push_back(m);
      }
      // Channel energies are added, not averaged, so the same signal on two channels reads about 3
      // dB louder than on one.
      z += static_cast<double>(m);
    }
    meanSq_.push_back(z);
    blockLoud_.push_back(blockLoudness(z));
    offset += step;
  }
  // Erasing once after the loop moves the remaining samples a single time instead of once per
  // block.
  if (offset > 0) {
    for (auto &channel : pending_) {
      channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
}

// Samples short of a full block are not counted, so fewer than 19,200 per channel give none.
std::optional<double> StreamingMeter::finalize() const { return gated(blockLoud_, meanSq_); }

std::vector<std::optional<double>> StreamingMeter::finalizePerChannel() const {
  std::vector<std::optional<double>> result;
  if (!perChannelMeanSq_) {
    return result;
  }
  for (const auto &meanSquares : *perChannelMeanSq_) {
    std::vector<double> loudness;
    loudness.reserve(meanSquares.size());
    for (double m : meanSquares) {
      loudness.push_back(blockLoudness(m));
    }
    // Each channel is gated against its own threshold, so a silent channel gives none even when
    // the others have a value. Results keep channel order.
    result.push_back(gated(loudness, meanSquares));
  }
  return result;
}

std::optional<double> integratedLUFS(const std::vector<float> &samples, double sampleRate) {
  if (sampleRate != meterSampleRate || samples.empty()) {
    return std::nullopt;
  }
  auto meter = StreamingMeter::create(sampleRate);
  // The rate was checked above and the default channel count is 1, so create has returned a meter.
  meter->consume(std::span<const float>(samples));
  return meter->finalize();
}

std::optional<double> integratedLUFS(const std::vector<std::vector<float>> &channels,
                                     double sampleRate) {
  if (channels.empty() || channels.front().empty()) {
    return std::nullopt;
  }
  auto meter = StreamingMeter::create(sampleRate, static_cast<int>(channels.size()));
  if (!meter) {
    return std::nullopt;
  }
  meter->consume(channels);
  return meter->finalize();
}

Normalized normalize(const std::vector<float> &samples, double sampleRate, double targetLUFS,
                     double maxGainDB, double peakCeilingDBFS) {
  Normalized result{samples, std::nullopt};
  result.measuredLUFS =
      normalizeInPlace(result.samples, sampleRate, targetLUFS, maxGainDB, peakCeilingDBFS);
  return result;
}

std::optional<double> normalizeInPlace(std::vector<float> &samples, double sampleRate,
                                       double targetLUFS, double maxGainDB,
                                       double peakCeilingDBFS) {
  if (sampleRate != meterSampleRate || samples.empty()) {
    return std::nullopt;
  }
  const auto measured = integratedLUFS(samples, sampleRate);
  if (!measured) {
    return std::nullopt;
  }
  // The smaller gain wins. With a target of −16 and a cap of 10 dB, a signal at −30 gets 10 dB
  // rather than 14, while one at −10 gets −6 dB.
  scale(samples, gainFactor(std::min(maxGainDB, targetLUFS - *measured)));
  std::vector<std::vector<float>> channels(1);
  // Swapping lends the buffer to the limiter's multichannel form without copying it; the second
  // swap hands it back.
  channels[0].swap(samples);
  Limiter::apply(channels, peakCeilingDBFS, meterSampleRate);
  samples.swap(channels[0]);
  return measured;
}

std::optional<double> normalizeInPlace(std::vector<std::vector<float>> &channels, double sampleRate,
                                       double targetLUFS, double maxGainDB, double peakCeilingDBFS,
                                       std::optional<double> balanceChannelsLUFS) {
  if (channels.empty() || channels.front().empty()) {
    return std::nullopt;
  }
  const std::size_t length = channels.front().size();
  // Checked before balancing, which already rewrites samples, so that a short channel is refused
  // with nothing changed.
  for (const auto &channel : channels) {
    if (channel.size() < length) {
      return std::nullopt;
    }
  }
  const int channelCount = static_cast<int>(channels.size());
  if (balanceChannelsLUFS && channels.size() > 1) {
    auto balanceMeter = StreamingMeter::create(sampleRate, channelCount, true);
    if (!balanceMeter) {
      return std::nullopt;
    }
    balanceMeter->consume(channels);
    const auto perChannel = balanceMeter->finalizePerChannel();
    for (std::size_t c = 0; c < channels.size(); ++c) {
      // A channel without a measurable loudness keeps its level, as there is no value to derive a
      // gain from. maxGainDB does not apply to this balancing gain.
      if (perChannel[c] && std::isfinite(*perChannel[c])) {
        scale(std::span(channels[c]).first(length),
              gainFactor(*balanceChannelsLUFS - *perChannel[c]));
      }
    }
  }
  // A fresh meter is needed because balancing has changed the samples, and the common gain must
  // follow their new combined loudness.
  auto meter = StreamingMeter::create(sampleRate, channelCount);
  if (!meter) {
    return std::nullopt;
  }
  meter->consume(channels);
  const auto measured = meter->finalize();
  if (!measured) {
    return std::nullopt;
  }
  const float factor = gainFactor(std::min(maxGainDB, targetLUFS - *measured));
  for (auto &channel : channels) {
    // Only the common length is scaled, the same range that was measured and that the limiter will
    // process.
    scale(std::span(channel).first(length), factor);
  }
  Limiter::apply(channels, peakCeilingDBFS, sampleRate);
  return measured;
}

} // namespace vkl::Loudness
