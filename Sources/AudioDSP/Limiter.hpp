#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vkl::Limiter {

// Look-ahead and release time of the limiter.
inline constexpr double lookaheadSeconds = 0.005;
inline constexpr double releaseSeconds = 0.05;

// The largest interpolated peak estimate over all channels in dBFS (20 × log10), minus infinity
// when that peak is 0 or there are no samples. Each channel's first sample follows a 0.
// Never throws; safe to call from several threads.
double truePeakDBFS(const std::vector<std::vector<float>> &channels);

// Limits the channels in place so that no sample's magnitude exceeds the ceiling; lengths and
// timing stay as they were. Nothing changes when there is no channel or the first is empty.
// The first channel's length is used for every channel: a channel shorter than the first leaves
// everything unchanged, and samples of a longer one past that length are left as they are.
void apply(std::vector<std::vector<float>> &channels, double ceilingDBTP, double sampleRate);

// A feed-forward look-ahead limiter fed block by block; all channels get one gain.
// One caller at a time.
class Streaming {
public:
  Streaming(double ceilingDBTP, double sampleRate, int channels);

  // The limited samples whose look-ahead window is complete, one array per channel. Blocks whose
  // count differs from the limiter's channel count, or whose lengths differ, come back unchanged
  // and leave the state as it was.
  std::vector<std::vector<float>> process(const std::vector<std::vector<float>> &blocks);

  // The held-back samples, limited; the gain is kept so the limiter can be fed again.
  std::vector<std::vector<float>> flush();

  float ceiling() const { return ceiling_; }
  std::int64_t lookahead() const { return lookahead_; }
  float release() const { return release_; }
  float env() const { return env_; }

private:
  std::vector<std::vector<float>> run(const std::vector<std::vector<float>> &x, std::size_t count,
                                      std::size_t horizon);

  float ceiling_;
  std::int64_t lookahead_;
  float release_;
  float env_ = 1.0f;
  std::vector<std::vector<float>> pending_;
};

// A running peak meter over one stream of samples, using the interpolated peak estimate.
// It only ever rises. One caller at a time.
class TruePeakMeter {
public:
  TruePeakMeter() = default;

  void consume(std::span<const float> samples);

  // 20 × log10(maxAbs), or minus infinity when maxAbs is 0.
  double dBFS() const;

  float maxAbs() const { return maxAbs_; }
  float prev() const { return prev_; }

private:
  float maxAbs_ = 0.0f;
  float prev_ = 0.0f;
};

} // namespace vkl::Limiter
