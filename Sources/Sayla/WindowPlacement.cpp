/*
 * Picks where the next window starts by looking for a quiet spot shortly before the nominal end.
 * The search region is cut into short steps with a mean energy each, and the choice weighs
 * quietness against distance from the end. Both stages derive the span from the same helper, so
 * distances are scaled by the region actually searched.
 */
#include "Sayla/WindowPlacement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl::sayla {
namespace {

constexpr double kStepSeconds = 0.02;
// Below this floor the audio is near-digital silence, equally quiet everywhere.
constexpr float kSilenceFloor = 1e-9f;
constexpr float kSilenceThreshold = 2e-9f;

std::int64_t spanSamples(std::int64_t sampleRate, double boundarySearch) {
  const double span = static_cast<double>(sampleRate) * boundarySearch;
  // Written as a negated comparison so that NaN also gives 0.
  if (!(span > 0))
    return 0;
  // The cap keeps the conversion to an integer defined for huge or infinite products.
  return span >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() / 2
                        : static_cast<std::int64_t>(span);
}

} // namespace

std::int64_t boundaryStepSamples(std::int64_t sampleRate) {
  return std::max<std::int64_t>(
      static_cast<std::int64_t>(static_cast<double>(sampleRate) * kStepSeconds), 1);
}

std::vector<EnergyFrame> boundaryEnergyFrames(std::span<const float> buffer,
                                              std::int64_t bufferStart, std::int64_t nominalEnd,
                                              std::int64_t sampleRate, double boundarySearch) {
  const std::int64_t M = spanSamples(sampleRate, boundarySearch);
  const std::int64_t O = boundaryStepSamples(sampleRate);
  std::vector<EnergyFrame> frames;
  if (M < O)
    return frames;
  const std::int64_t first = nominalEnd - M;
  // At 16000 Hz and 3 seconds the region is 48000 samples, cut into 150 steps of 320. A remainder
  // shorter than a step, next to the nominal end, is not measured.
  for (std::int64_t begin = first; begin + O <= nominalEnd; begin += O) {
    float sum = 0;
    for (std::int64_t i = begin; i < begin + O; ++i) {
      const float x = buffer[static_cast<std::size_t>(i - bufferStart)];
      sum += x * x;
    }
    frames.push_back({begin + O / 2, sum / static_cast<float>(O)});
  }
  return frames;
}

std::int64_t chooseWindowStart(const std::vector<EnergyFrame> &frames, std::int64_t nominalEnd,
                               std::int64_t spanSamples) {
  if (frames.empty())
    return nominalEnd;
  float floor = std::numeric_limits<float>::infinity();
  for (const auto &frame : frames)
    floor = std::min(floor, frame.energy);
  const float threshold = floor > kSilenceFloor ? 2 * floor : kSilenceThreshold;
  std::vector<const EnergyFrame *> candidates;
  for (const auto &frame : frames)
    if (frame.energy <= threshold)
      candidates.push_back(&frame);
  // Happens only when every energy is NaN, since the quietest comparable step otherwise passes its
  // own threshold.
  if (candidates.empty())
    for (const auto &frame : frames)
      candidates.push_back(&frame);

  std::int64_t choice = nominalEnd;
  float best = std::numeric_limits<float>::max();
  for (const EnergyFrame *frame : candidates) {
    const float distance =
        static_cast<float>(nominalEnd - frame->at) / static_cast<float>(spanSamples);
    // Distance up to doubles the cost: energy 1.0e-4 at distance 1 costs 2.0e-4 and loses to
    // 1.5e-4 at distance 0.1, which costs 1.65e-4.
    const float cost = frame->energy * (distance + 1.0f);
    // Steps come in time order, so accepting equality lets the later one win. NaN fails the
    // comparison and leaves the choice alone.
    if (cost <= best) {
      best = cost;
      choice = frame->at;
    }
  }
  return choice;
}

std::int64_t nextWindowStart(std::span<const float> buffer, std::int64_t bufferStart,
                             std::int64_t nominalEnd, std::int64_t sampleRate,
                             double boundarySearch) {
  const auto frames =
      boundaryEnergyFrames(buffer, bufferStart, nominalEnd, sampleRate, boundarySearch);
  return chooseWindowStart(frames, nominalEnd, spanSamples(sampleRate, boundarySearch));
}

} // namespace vkl::sayla
