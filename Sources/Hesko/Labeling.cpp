/*
 * Gives detected fillers a type by cutting a clip around each and passing it to a labeller. The
 * overload taking assets builds the classifier and hands it as a callback to the general overload,
 * which runs the clips in a task group. Tasks only read the detections and put their answers into
 * LabelResults by index; the types are copied into the detections after the group has been waited
 * for, so no running task sees a detection change.
 */
#include "Hesko/Labeling.hpp"

#include "Hesko/FillerTypeClassifier.hpp"
#include "PlatformSupport/TaskGroup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace vkl::hesko {
namespace {

constexpr std::int64_t kClipSamples = 16000;
constexpr std::size_t kMaxClipsAtOnce = 4;

} // namespace

void LabelResults::set(std::size_t index, std::optional<Hesko::FillerType> type) {
  const std::lock_guard guard(lock_);
  slots_.at(index) = type;
}

std::vector<std::optional<Hesko::FillerType>> LabelResults::slots() const {
  const std::lock_guard guard(lock_);
  return slots_;
}

std::vector<float> clipAround(const Hesko::Detection &detection, std::span<const float> samples) {
  const auto count = static_cast<std::int64_t>(samples.size());
  double middle = (detection.start + detection.end) * 0.5 * Hesko::analysisRate;
  // The clamp below would let a NaN through, and converting that to an integer is undefined.
  if (std::isnan(middle))
    middle = 0;
  // Saturated so that a detection far outside the recording gives zeros, not an overflow.
  const auto centre = static_cast<std::int64_t>(std::clamp(
      middle, -static_cast<double>(kClipSamples), static_cast<double>(count) + kClipSamples));
  // Near the start the window shifts: a centre at 4000 gives samples 0 to 16000. With 20000
  // samples and a centre at 18000 it takes 10000 to 20000, and the resize adds 6000 zeros.
  const std::int64_t from = std::min(std::max<std::int64_t>(centre - kClipSamples / 2, 0), count);
  const std::int64_t to = std::min(from + kClipSamples, count);
  std::vector<float> clip(samples.begin() + from, samples.begin() + to);
  clip.resize(static_cast<std::size_t>(kClipSamples), 0.0f);
  return clip;
}

std::vector<Hesko::Detection> labelDetections(std::vector<Hesko::Detection> detections,
                                              std::span<const float> samples,
                                              const ClipLabeler &labeler, std::stop_token stop) {
  const std::size_t n = detections.size();
  if (n == 0)
    return detections;
  LabelResults results(n);
  TaskGroup group(std::min(n, kMaxClipsAtOnce));
  std::size_t started = 0, running = 0;
  const auto startNext = [&] {
    if (stop.stop_requested())
      throw LabelingCancelled();
    // Each task captures its index by value, because started moves on while the task runs.
    const std::size_t index = started++;
    group.spawnReporting(static_cast<std::int64_t>(index), [&, index](std::stop_token) {
      const std::vector<float> clip = clipAround(detections[index], samples);
      const std::optional<std::string> label = labeler(clip, Hesko::analysisRate);
      // A label that names no filler type is stored as none, just like a missing label.
      results.set(index, label ? Hesko::fillerType(*label) : std::nullopt);
    });
    ++running;
  };
  while (started < std::min(n, kMaxClipsAtOnce))
    startNext();
  // Each clip that returned frees a place for the next. Any other outcome stops the refilling and
  // leaves the failure to wait.
  while (running > 0) {
    const TaskGroup::Completion done = group.nextCompletion();
    --running;
    if (done.outcome != TaskGroup::Outcome::returned)
      break;
    if (started < n)
      startNext();
  }
  group.wait();
  const auto types = results.slots();
  for (std::size_t k = 0; k < n; ++k)
    detections[k].type = types[k];
  return detections;
}

std::vector<Hesko::Detection> labelDetections(std::vector<Hesko::Detection> detections,
                                              std::span<const float> samples,
                                              const ModelAssets &assets) {
  if (detections.empty() || !assets.labelerModelPath)
    return detections;
  std::unique_ptr<FillerTypeClassifier> classifier;
  try {
    classifier = std::make_unique<FillerTypeClassifier>(*assets.labelerModelPath,
                                                        FillerTypeClassifier::Config{});
  } catch (...) {
    // A label model that cannot be compiled or loaded leaves every type absent.
    return detections;
  }
  // The callback borrows classifier, which outlives the call. No stop token is passed, so this
  // path never throws LabelingCancelled.
  return labelDetections(
      std::move(detections), samples,
      [&](std::span<const float> clip, int rate) { return classifier->bestLabel(clip, rate); });
}

} // namespace vkl::hesko
