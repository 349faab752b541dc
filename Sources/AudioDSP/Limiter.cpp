/*
 * Estimates peaks and holds multichannel audio under a ceiling with one shared gain. Streaming
 * joins its held-back samples to each new block, emits those whose look-ahead is filled, and keeps
 * the rest in pending_ for a later process or flush. Both go through run, where a queue gives the
 * largest magnitude ahead and env_ drops at once, then recovers gradually, carrying over between
 * calls. The limiter works on raw sample magnitudes; the interpolated estimate serves the two peak
 * meters.
 */
#include "AudioDSP/Limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl::Limiter {
namespace {

// Straight-line interpolation at the quarter, half and three-quarter points between the previous
// sample and this one; a cheap stand-in for an oversampled true peak.
float peakEstimate(float previous, float x) {
  float estimate = std::fabs(x);
  estimate = std::max(estimate, std::fabs(0.75f * previous + 0.25f * x));
  estimate = std::max(estimate, std::fabs(0.5f * previous + 0.5f * x));
  estimate = std::max(estimate, std::fabs(0.25f * previous + 0.75f * x));
  return estimate;
}

double peakToDBFS(float peak) {
  // The negated test sends NaN to minus infinity as well as 0.
  if (!(peak > 0.0f)) {
    return -std::numeric_limits<double>::infinity();
  }
  return 20.0 * std::log10(static_cast<double>(peak));
}

// A rate that is not a number, or absurdly large, must not turn into an undefined conversion.
std::int64_t lookaheadSamples(double sampleRate) {
  const double samples = sampleRate * lookaheadSeconds;
  constexpr double maxSamples = 9.0e15;
  if (!(samples > 0.0)) {
    return 0;
  }
  // The fraction is dropped: 44,100 Hz gives 220.5, so 220 samples.
  return static_cast<std::int64_t>(std::min(samples, maxSamples));
}

// An empty list counts as equal, and front() is then not reached because the lambda is not called.
bool sameLengths(const std::vector<std::vector<float>> &channels) {
  return std::all_of(channels.begin(), channels.end(), [&](const std::vector<float> &channel) {
    return channel.size() == channels.front().size();
  });
}

// A queue of sample indices whose magnitudes fall from front to back, held in a fixed ring.
class MaxQueue {
public:
  MaxQueue(const std::vector<float> &magnitude, std::size_t slots)
      : magnitude_(magnitude), ring_(slots) {}

  void push(std::size_t index) {
    // An older entry that is no larger cannot be the maximum again while the newer index is in the
    // window. Pushing magnitudes 3, 1, 2 leaves 3 and 2.
    while (size_ > 0 && magnitude_[ring_[slot(size_ - 1)]] <= magnitude_[index]) {
      --size_;
    }
    ring_[slot(size_)] = index;
    ++size_;
  }

  void dropBefore(std::size_t index) {
    // Indices are pushed in rising order, so expired ones sit at the front.
    while (size_ > 0 && ring_[head_] < index) {
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
  }

  float front() const { return size_ > 0 ? magnitude_[ring_[head_]] : 0.0f; }

private:
  std::size_t slot(std::size_t offset) const { return (head_ + offset) % ring_.size(); }

  // Held by reference: the vector must outlive the queue and keep its values while indices are
  // queued.
  const std::vector<float> &magnitude_;
  std::vector<std::size_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

} // namespace

double truePeakDBFS(const std::vector<std::vector<float>> &channels) {
  float peak = 0.0f;
  for (const auto &channel : channels) {
    float previous = 0.0f;
    for (float x : channel) {
      peak = std::max(peak, peakEstimate(previous, x));
      previous = x;
    }
  }
  return peakToDBFS(peak);
}

void apply(std::vector<std::vector<float>> &channels, double ceilingDBTP, double sampleRate) {
  if (channels.empty() || channels.front().empty()) {
    return;
  }
  const std::size_t length = channels.front().size();
  for (const auto &channel : channels) {
    if (channel.size() < length) {
      return;
    }
  }
  std::vector<std::vector<float>> blocks;
  blocks.reserve(channels.size());
  // Longer channels are cut to the common length because process hands back blocks of unequal
  // length unlimited.
  for (const auto &channel : channels) {
    blocks.emplace_back(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(length));
  }
  Streaming limiter(ceilingDBTP, sampleRate, static_cast<int>(channels.size()));
  const auto head = limiter.process(blocks);
  blocks.clear();
  const auto tail = limiter.flush();
  for (std::size_t c = 0; c < channels.size(); ++c) {
    // Head and tail together fill exactly length samples, so the output needs no shift for the
    // look-ahead.
    auto out = std::copy(head[c].begin(), head[c].end(), channels[c].begin());
    std::copy(tail[c].begin(), tail[c].end(), out);
  }
}

// A ceiling of −1 dB becomes about 0.891. release_ is the share of the gain reduction that
// survives one sample, about 0.99958 at 48,000 Hz. A negative channel count is treated as 0.
Streaming::Streaming(double ceilingDBTP, double sampleRate, int channels)
    : ceiling_(static_cast<float>(std::pow(10.0, ceilingDBTP / 20.0))),
      lookahead_(lookaheadSamples(sampleRate)),
      release_(static_cast<float>(std::exp(-1.0 / (sampleRate * releaseSeconds)))),
      pending_(static_cast<std::size_t>(std::max(channels, 0))) {}

std::vector<std::vector<float>> Streaming::process(const std::vector<std::vector<float>> &blocks) {
  const std::size_t channelCount = pending_.size();
  if (channelCount == 0 || blocks.size() != channelCount || !sameLengths(blocks)) {
    return blocks;
  }
  std::vector<std::vector<float>> combined(channelCount);
  for (std::size_t c = 0; c < channelCount; ++c) {
    combined[c].reserve(pending_[c].size() + blocks[c].size());
    combined[c].insert(combined[c].end(), pending_[c].begin(), pending_[c].end());
    combined[c].insert(combined[c].end(), blocks[c].begin(), blocks[c].end());
  }
  const std::size_t horizon = combined.front().size();
  if (horizon == 0) {
    return std::vector<std::vector<float>>(channelCount);
  }
  const auto lookahead = static_cast<std::uint64_t>(lookahead_);
  // Sample j can go out once sample j + lookahead has arrived. With a look-ahead of 240, 1,000
  // samples on hand release 760 and hold 240; 200 on hand release none.
  const std::size_t count = horizon > lookahead ? horizon - static_cast<std::size_t>(lookahead) : 0;
  auto output = run(combined, count, horizon);
  for (std::size_t c = 0; c < channelCount; ++c) {
    pending_[c].assign(combined[c].begin() + static_cast<std::ptrdiff_t>(count), combined[c].end());
  }
  return output;
}

std::vector<std::vector<float>> Streaming::flush() {
  if (pending_.empty() || pending_.front().empty()) {
    return std::vector<std::vector<float>>(pending_.size());
  }
  const std::size_t held = pending_.front().size();
  // With count equal to horizon, the window shrinks towards the end instead of waiting for more
  // input.
  auto output = run(pending_, held, held);
  for (auto &channel : pending_) {
    channel.clear();
  }
  return output;
}

std::vector<std::vector<float>> Streaming::run(const std::vector<std::vector<float>> &x,
                                               std::size_t count, std::size_t horizon) {
  std::vector<float> magnitude(horizon, 0.0f);
  for (const auto &channel : x) {
    for (std::size_t i = 0; i < horizon; ++i) {
      magnitude[i] = std::max(magnitude[i], std::fabs(channel[i]));
    }
  }
  // The queue never holds more than the window's L + 1 indices plus the one being pushed, nor
  // more indices than there are samples.
  const auto lookahead = static_cast<std::uint64_t>(lookahead_);
  const std::size_t window = lookahead < horizon ? static_cast<std::size_t>(lookahead) : horizon;
  MaxQueue queue(magnitude, window + 2);
  // Loads indices 0 to window − 1; the main loop adds j + window, so the queue covers j to j +
  // window.
  for (std::size_t k = 0; k < window; ++k) {
    queue.push(k);
  }

  std::vector<std::vector<float>> y(x.size(), std::vector<float>(count));
  for (std::size_t j = 0; j < count; ++j) {
    if (j + window < horizon) {
      queue.push(j + window);
    }
    queue.dropBefore(j);
    const float e = queue.front();
    // The gain drops as soon as a peak enters the window, before the peak itself is output. With a
    // ceiling of 0.5 and a peak of 2, env_ becomes 0.25. Testing e against the ceiling first also
    // avoids dividing by 0.
    if (e > ceiling_ && ceiling_ / e < env_) {
      env_ = ceiling_ / e;
    }
    for (std::size_t c = 0; c < x.size(); ++c) {
      y[c][j] = x[c][j] * env_;
    }
    // Recovery comes after the sample is written: 0.25 with a release of 0.9 rises to 1 − 0.9 ×
    // 0.75 = 0.325. While the peak stays in the window, the test above pulls the gain back down.
    env_ = 1.0f - release_ * (1.0f - env_);
  }
  return y;
}

void TruePeakMeter::consume(std::span<const float> samples) {
  for (float x : samples) {
    maxAbs_ = std::max(maxAbs_, peakEstimate(prev_, x));
    // Kept across calls, so cutting the stream differently gives the same peak.
    prev_ = x;
  }
}

double TruePeakMeter::dBFS() const { return peakToDBFS(maxAbs_); }

} // namespace vkl::Limiter
