#pragma once

#include "Inference/CoreAIRuntime.hpp"
#include "Inference/InferenceSession.hpp"

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// A session on a Core AI asset (".aimodel"). It loads `instanceCount` copies up front and lends
// one to each run, so that many runs proceed at once and the next caller waits for the first
// copy to come back (first come, first served). Thread-safe.
class CoreAISession final : public InferenceSession {
public:
  static constexpr std::size_t instanceCount = 4;

  // Loads the asset at `modelPath` `instanceCount` times through `runtime`, blocking the calling
  // thread, and prepares the first function of each copy. Throws
  // InferenceError.sessionUnavailable "'<path>' exposes no inference function" or "'<path>'
  // exposes no '<function>'"; the runtime's errors pass through unchanged. Nothing is kept after
  // a failure.
  CoreAISession(const std::string &modelPath, ComputeUnits computeUnits,
                std::shared_ptr<coreai::Runtime> runtime);
  ~CoreAISession() override;

  // The specialisation for `computeUnits` (the Core ML override variable does not apply).
  static coreai::SpecializationOptions specializationOptions(ComputeUnits computeUnits);

  // Runs on a free copy with exactly these inputs and returns the wanted outputs in order;
  // float16 outputs come back as float32. Throws InferenceError.invalidTensor for an input the
  // function lacks or a tensor its input cannot take, InferenceError.runFailed for a missing or
  // unreadable output; the runtime's errors pass through. The copy goes back in every case. The
  // device id is not used.
  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &deviceId) override;
  using InferenceSession::run;

  // The last dimension of a tensor input when it has one above 0, else absent.
  std::optional<int64_t> inputWidth(const std::string &name) const override;
  bool runsConcurrently() const override { return true; }

  const coreai::FunctionDescriptor &descriptor() const noexcept { return descriptor_; }
  // For tests: copies free, and callers waiting for one.
  std::size_t idleCount() const;
  std::size_t waitingCount() const;

private:
  struct Instance {
    std::unique_ptr<coreai::InferenceFunction> function;
    // Arrays made by this copy, kept between runs and replaced only when a shape changes.
    coreai::ArrayMap inputs;
  };
  class Lease;

  Instance &acquire();
  void release(Instance &instance);
  std::vector<Tensor> runOn(Instance &instance, const TensorMap &inputs,
                            const std::vector<std::string> &outputs);

  std::shared_ptr<coreai::Runtime> runtime_;
  std::vector<std::unique_ptr<coreai::AIModel>> models_;
  std::vector<std::unique_ptr<Instance>> instances_;
  coreai::FunctionDescriptor descriptor_;

  mutable std::mutex lock_; // guards idle_ and waiting_
  std::vector<Instance *> idle_;
  std::deque<std::shared_ptr<std::promise<Instance *>>> waiting_;
};

} // namespace vkl
