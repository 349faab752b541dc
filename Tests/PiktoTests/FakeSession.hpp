#pragma once

// A session that records every prediction it is asked for and answers with a set output.

#include "Inference/InferenceSession.hpp"
#include "Pikto/Model.hpp"
#include "PiktoModels/PiktoModels.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vkl::test {

class FakeSession final : public InferenceSession {
public:
  // Answers every prediction with `answer(inputs)`.
  using Answer = std::function<std::vector<Tensor>(const TensorMap &)>;
  explicit FakeSession(Answer answer) : answer_(std::move(answer)) {}

  // Answers with these probabilities as a float32 [1, n] tensor.
  static std::shared_ptr<FakeSession> returning(std::vector<float> probabilities) {
    return std::make_shared<FakeSession>([probabilities](const TensorMap &) {
      return std::vector<Tensor>{
          Tensor::float32(probabilities, {1, static_cast<std::int64_t>(probabilities.size())})};
    });
  }

  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &) override {
    {
      std::lock_guard guard(callsLock_);
      calls_.push_back(inputs);
      outputNames_.push_back(outputs);
    }
    return answer_(inputs);
  }
  using InferenceSession::run;

  std::vector<TensorMap> calls() const {
    std::lock_guard guard(callsLock_);
    return calls_;
  }
  std::vector<std::vector<std::string>> outputNames() const {
    std::lock_guard guard(callsLock_);
    return outputNames_;
  }

private:
  Answer answer_;
  mutable std::mutex callsLock_; // guards calls_ and outputNames_
  std::vector<TensorMap> calls_;
  std::vector<std::vector<std::string>> outputNames_;
};

// The assets of a tiny model's metadata and vocabulary with `session` in place of the
// classifier.
inline pikto::ModelAssets fakeAssets(const testsupport::TinyPikto &tiny,
                                     std::shared_ptr<InferenceSession> session) {
  return pikto::ModelAssets{tiny.metaJSON(), testsupport::vocabularyBytes(tiny.vocabulary),
                            std::move(session)};
}

} // namespace vkl::test
