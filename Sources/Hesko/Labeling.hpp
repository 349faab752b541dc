#pragma once

#include "Hesko/Hesko.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace vkl::hesko {

// The type of every detection, from one second of audio around it, by the label model of the
// assets. Returns the detections unchanged (every type absent) without a label model or when it
// cannot be compiled or loaded; throws the classifier's error on a clip. Thread-safe.
std::vector<Hesko::Detection> labelDetections(std::vector<Hesko::Detection> detections,
                                              std::span<const float> samples,
                                              const ModelAssets &assets);

// The label of one clip at a sample rate, or none.
using ClipLabeler =
    std::function<std::optional<std::string>(std::span<const float> clip, int sampleRate)>;

// Thrown when a stop is requested before the next clip starts.
class LabelingCancelled : public std::runtime_error {
public:
  LabelingCancelled() : std::runtime_error("filler labelling was cancelled") {}
};

// The steps of labelDetections over any labeller: at most min(n, 4) clips at once, the next
// started as one finishes, `stop` checked before each start, the first failure cancelling the
// rest and rethrown. Types come back in detection order.
std::vector<Hesko::Detection> labelDetections(std::vector<Hesko::Detection> detections,
                                              std::span<const float> samples,
                                              const ClipLabeler &labeler,
                                              std::stop_token stop = {});

// The 16,000 samples around the detection's centre: shifted to start at 0 near the start,
// padded with zeros past the end.
std::vector<float> clipAround(const Hesko::Detection &detection, std::span<const float> samples);

// One type per detection, written by the clips under a mutex.
class LabelResults {
public:
  explicit LabelResults(std::size_t count) : slots_(count) {}
  void set(std::size_t index, std::optional<Hesko::FillerType> type);
  std::vector<std::optional<Hesko::FillerType>> slots() const;

private:
  mutable std::mutex lock_;
  std::vector<std::optional<Hesko::FillerType>> slots_;
};

} // namespace vkl::hesko
