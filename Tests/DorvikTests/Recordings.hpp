#pragma once

// Recordings for the tiny diarization model, and a session that records what it is asked.

#include "Dorvik/Diarization.hpp"
#include "Inference/InferenceSession.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace vkl::test {

constexpr int kRate = 16000;
constexpr double kLowHz = 300;
constexpr double kHighHz = 2000;

// `segments` tones of `segmentSeconds` each, alternating 300 Hz (first) and 2 kHz.
inline std::vector<float> alternatingTones(int segments, double segmentSeconds, int rate = kRate) {
  const auto perSegment = static_cast<std::size_t>(std::lround(segmentSeconds * rate));
  std::vector<float> samples(perSegment * static_cast<std::size_t>(segments));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double hz = (i / perSegment) % 2 == 0 ? kLowHz : kHighHz;
    samples[i] = 0.5f * static_cast<float>(
                            std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

// Samples that make exactly `frames` frames of 400 samples every 160.
inline std::size_t samplesForFrames(std::int64_t frames) {
  return static_cast<std::size_t>(400 + 160 * (frames - 1));
}

constexpr double kSegment = 0.5;
constexpr double kFrameSeconds = 0.01;

// Every turn edge away from the recording's ends lies within two frames of a tone change, and
// the speaker of each segment alternates.
inline void expectAlternation(const dorvik::Diarization &d, int segments) {
  for (const dorvik::Turn &turn : d.turns) {
    for (double edge : {turn.start, turn.end}) {
      if (edge < 0.05 || edge > segments * kSegment - 0.05)
        continue;
      const double change = std::round(edge / kSegment) * kSegment;
      EXPECT_NEAR(edge, change, 2 * kFrameSeconds) << "speaker " << turn.speaker;
    }
  }
  for (int s = 0; s < segments; ++s) {
    const double middle = (s + 0.5) * kSegment;
    std::vector<std::int64_t> speaking;
    for (const dorvik::Turn &turn : d.turns)
      if (turn.start <= middle && middle < turn.end)
        speaking.push_back(turn.speaker);
    EXPECT_EQ(speaking, std::vector<std::int64_t>{s % 2}) << "segment " << s;
  }
}

struct RecordedCall {
  std::string session;
  std::vector<std::int64_t> firstInputShape; // of the first input in name order
  bool operator==(const RecordedCall &) const = default;
};

// Passes every prediction on (or answers it with `replace`) and records its calls in a shared
// log.
class RecordingSession final : public InferenceSession {
public:
  using Replacement = std::function<std::vector<Tensor>(const std::vector<Tensor> &)>;

  RecordingSession(std::string name, std::shared_ptr<InferenceSession> inner,
                   std::shared_ptr<std::vector<RecordedCall>> log, Replacement replace = {})
      : name_(std::move(name)), inner_(std::move(inner)), log_(std::move(log)),
        replace_(std::move(replace)) {}

  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &deviceId) override {
    {
      std::lock_guard guard(lock_);
      log_->push_back({name_, inputs.begin()->second.shape()});
    }
    std::vector<Tensor> result = inner_->run(inputs, outputs, deviceId);
    return replace_ ? replace_(result) : result;
  }
  using InferenceSession::run;

private:
  std::string name_;
  std::shared_ptr<InferenceSession> inner_;
  std::shared_ptr<std::vector<RecordedCall>> log_;
  Replacement replace_;
  std::mutex lock_; // guards log_
};

} // namespace vkl::test
