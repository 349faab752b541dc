#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vkl::Loudness {

// Integrated loudness after ITU-R BS.1770 (K-weighting, 400 ms blocks every 100 ms, absolute and
// relative gates), fed in pieces. Works only at 48,000 Hz; every channel weighs 1.
// One caller at a time.
class StreamingMeter {
public:
  static constexpr std::size_t block = 19200;
  static constexpr std::size_t step = 4800;

  // A meter, or none unless the rate is exactly 48,000 and the channel count is positive.
  static std::optional<StreamingMeter> create(double sampleRate, int channels = 1,
                                              bool perChannel = false);

  // Weighs and measures one array per channel. Ignored when there is no channel, the first is
  // empty, the number of arrays differs from channelCount, or a channel is shorter than the
  // first (only the first channel's length is read from each).
  void consume(const std::vector<std::vector<float>> &channels);

  // Weighs and measures samples of channel 0; ignored when empty, and on a meter of more than
  // one channel, whose channels would fall out of step.
  void consume(std::span<const float> samples);

  // The gated integrated loudness in LUFS so far, or none. The meter can be fed again after.
  std::optional<double> finalize() const;

  // Each channel's gated loudness alone; empty when per-channel data was not kept.
  std::vector<std::optional<double>> finalizePerChannel() const;

  // The largest absolute raw sample seen on any channel.
  float peak() const { return peak_; }
  int channelCount() const { return static_cast<int>(s1Delays_.size()); }

  // The loudness and channel-summed mean square of every block measured so far.
  const std::vector<double> &blockLoud() const { return blockLoud_; }
  const std::vector<double> &meanSq() const { return meanSq_; }
  // K-weighted samples of one channel not yet passed by the block grid.
  const std::vector<float> &pending(int channel) const { return pending_.at(channel); }

private:
  StreamingMeter(int channels, bool perChannel);

  void weight(std::size_t channel, std::span<const float> samples);
  void weightPair(std::size_t first, std::span<const float> left, std::span<const float> right);
  void drainBlocks();

  std::vector<std::array<float, 4>> s1Delays_;
  std::vector<std::array<float, 4>> s2Delays_;
  std::vector<std::vector<float>> pending_;
  std::vector<double> blockLoud_;
  std::vector<double> meanSq_;
  std::optional<std::vector<std::vector<double>>> perChannelMeanSq_;
  float peak_ = 0.0f;
};

// The integrated loudness of a mono signal, or none (rate not exactly 48,000, no samples, or too
// little or too quiet audio).
std::optional<double> integratedLUFS(const std::vector<float> &samples, double sampleRate);

// The integrated loudness over all channels, or none.
std::optional<double> integratedLUFS(const std::vector<std::vector<float>> &channels,
                                     double sampleRate);

struct Normalized {
  std::vector<float> samples;
  std::optional<double> measuredLUFS;
  bool operator==(const Normalized &) const = default;
};

// Brings a mono signal to the target loudness (a boost capped at maxGainDB, a cut never capped)
// and holds its peaks under the ceiling. Returns the normalised samples and the loudness measured
// before the gain, or the unchanged samples and none.
Normalized normalize(const std::vector<float> &samples, double sampleRate, double targetLUFS,
                     double maxGainDB, double peakCeilingDBFS);

// As normalize, in place; returns the measured loudness, or none with the samples unchanged.
std::optional<double> normalizeInPlace(std::vector<float> &samples, double sampleRate,
                                       double targetLUFS, double maxGainDB, double peakCeilingDBFS);

// Multi-channel normalisation: optionally brings every channel with a measurable loudness to
// balanceChannelsLUFS first, then applies one gain to all channels and limits them together.
// Returns the loudness after balancing and before the gain, or none. The first channel's length
// is used for every channel; a channel shorter than that gives none and changes nothing.
std::optional<double> normalizeInPlace(std::vector<std::vector<float>> &channels, double sampleRate,
                                       double targetLUFS, double maxGainDB, double peakCeilingDBFS,
                                       std::optional<double> balanceChannelsLUFS);

} // namespace vkl::Loudness
