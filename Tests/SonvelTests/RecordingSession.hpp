#pragma once

#include "Inference/InferenceError.hpp"
#include "Inference/InferenceSession.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vkl::sonveltest {

// A stand-in for an enhancement model: keeps every prediction's inputs and answers with its
// "spec" input unchanged (or as told: a short output, a failure on one call).
class RecordingSession final : public InferenceSession {
public:
  struct Call {
    std::vector<float> spec;
    std::vector<float> erb;
    std::vector<float> feat;
    std::vector<std::vector<int64_t>> shapes; // spec, feat_erb, feat_spec
    std::vector<std::string> outputs;
  };

  // The output holds this many values (from the start of "spec", zero-padded); -1: all of it.
  int64_t outputValues = -1;
  // Predictions from this one on (1-based) throw; 0: none fail.
  int64_t failFromCall = 0;
  bool concurrent = false;
  // Calls are not kept when false (long recordings).
  bool keepCalls = true;

  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &) override {
    const int64_t number = ++calls_;
    if (failFromCall > 0 && number >= failFromCall)
      throw std::runtime_error("recorded failure on call " + std::to_string(number));
    Call call;
    call.spec = *inputs.at("spec").float32Values();
    call.shapes = {inputs.at("spec").shape(), inputs.at("feat_erb").shape(),
                   inputs.at("feat_spec").shape()};
    call.outputs = outputs;
    std::vector<float> out = call.spec;
    if (outputValues >= 0)
      out.resize(static_cast<size_t>(outputValues), 0.0f);
    if (keepCalls) {
      call.erb = *inputs.at("feat_erb").float32Values();
      call.feat = *inputs.at("feat_spec").float32Values();
      const std::lock_guard guard(lock_);
      recorded_.push_back(std::move(call));
    }
    return {Tensor::float32(out, {static_cast<int64_t>(out.size())})};
  }

  bool runsConcurrently() const override { return concurrent; }

  int64_t callCount() const { return calls_; }
  // The kept calls in order of arrival.
  std::vector<Call> calls() const {
    const std::lock_guard guard(lock_);
    return recorded_;
  }

private:
  std::atomic<int64_t> calls_{0};
  mutable std::mutex lock_; // guards recorded_
  std::vector<Call> recorded_;
};

} // namespace vkl::sonveltest
