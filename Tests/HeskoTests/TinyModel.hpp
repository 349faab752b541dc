#pragma once

// Sessions that stand in for the filler frame classifier.

#include "Inference/InferenceSession.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vkl::test {

// Answers every prediction with what `answer` gives, reports `width` as the "audio" width, and
// keeps a copy of each input.
class ScriptedSession final : public InferenceSession {
public:
  using Answer = std::function<std::vector<Tensor>(const TensorMap &)>;
  explicit ScriptedSession(Answer answer, std::optional<std::int64_t> width = std::nullopt)
      : answer_(std::move(answer)), width_(width) {}
  // Always the same float32 [1, n] frame probabilities.
  static std::shared_ptr<ScriptedSession> returning(std::vector<float> probs) {
    return std::make_shared<ScriptedSession>([probs](const TensorMap &) {
      return std::vector<Tensor>{
          Tensor::float32(probs, {1, static_cast<std::int64_t>(probs.size())})};
    });
  }

  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &) override {
    {
      std::lock_guard guard(lock_);
      calls_.push_back({inputs, outputs});
    }
    return answer_(inputs);
  }
  using InferenceSession::run;
  std::optional<std::int64_t> inputWidth(const std::string &name) const override {
    return name == "audio" ? width_ : std::nullopt;
  }
  bool runsConcurrently() const override { return true; }

  struct Call {
    TensorMap inputs;
    std::vector<std::string> outputs;
  };
  std::vector<Call> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

private:
  Answer answer_;
  std::optional<std::int64_t> width_;
  mutable std::mutex lock_; // guards calls_
  std::vector<Call> calls_;
};

// 1,500 frame probabilities of `base`, with `value` over frames [from, to) of each run.
struct Run {
  int from, to;
  float value;
};
inline std::vector<float> frameProbs(const std::vector<Run> &runs, float base = 0.0f,
                                     std::size_t frames = 1500) {
  std::vector<float> probs(frames, base);
  for (const Run &run : runs)
    for (int f = run.from; f < run.to; ++f)
      probs[static_cast<std::size_t>(f)] = run.value;
  return probs;
}

} // namespace vkl::test
