#pragma once

#include "Inference/InferenceSession.hpp"
#include "MLRuntime/Model.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// A session on a compiled model folder, run by our own runtime.
//
// Predictions run concurrently, each on its caller's thread, until one of them fails; from then
// on, for the rest of the session's life, one at a time (the failed one is retried once that
// way). Input buffers are
// reused: up to `maxIdleBindings` sets of them stay idle. Thread-safe.
class CoreMLSession final : public InferenceSession {
public:
  static constexpr size_t maxIdleBindings = 8;

  // Opens the model at `modelPath` (on `functionName` when given). Throws
  // InferenceError.sessionUnavailable when the system lacks named functions; the runtime's load
  // errors pass through unchanged.
  CoreMLSession(const std::string &modelPath, ComputeUnits computeUnits,
                const std::optional<std::string> &functionName = std::nullopt);
  ~CoreMLSession() override;

  // The runtime configuration for `computeUnits`, honouring VKL_COREML_COMPUTE_UNITS (read at
  // every call).
  static mlrt::ModelConfiguration configuration(ComputeUnits computeUnits);
  // The runtime's units for `computeUnits`, with no override; for libraries that load models
  // through the runtime themselves.
  static mlrt::ComputeUnits runtimeUnits(ComputeUnits computeUnits);

  // The device id is accepted and not used.
  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                          const std::optional<std::string> &deviceId) override;
  using InferenceSession::run;

  std::optional<int64_t> inputWidth(const std::string &name) const override;
  bool runsConcurrently() const override { return true; }

  const mlrt::Model &model() const noexcept { return *model_; }
  // For tests: the number of idle bindings, and whether the session went one-at-a-time.
  size_t idleBindingCount() const;
  bool refusedConcurrency() const;

  // A model output turned into a tensor: float outputs as float32; int32 as int32 when its rows
  // are unpadded, else as float32. Padded rows come back without their padding.
  static Tensor readTensor(const mlrt::MultiArray &array);

  struct Layout {
    int64_t rows;
    int64_t length;
    int64_t stride;
  };
  // The array as rows of `length` elements `stride` apart, or absent when it is not that regular.
  static std::optional<Layout> rowContiguousLayout(const mlrt::MultiArray &array);

private:
  struct Binding {
    mlrt::FeatureDictionary arrays;
    // The element type each array was made for, so a lease never reinterprets bytes.
    std::map<std::string, Tensor::Element, std::less<>> elements;
  };

  Binding lease(const TensorMap &inputs);
  void release(Binding binding);
  void fill(Binding &binding, const TensorMap &inputs) const;
  mlrt::FeatureDictionary predictAlone(const Binding &binding);
  std::vector<Tensor> readOutputs(const mlrt::FeatureDictionary &results,
                                  const std::vector<std::string> &outputs) const;

  std::shared_ptr<mlrt::Model> model_;

  mutable std::mutex lock_; // guards idle_, refusedConcurrency_, inFlight_
  std::vector<Binding> idle_;
  bool refusedConcurrency_ = false;
  int inFlight_ = 0;

  std::mutex alone_; // one one-at-a-time prediction at a time; taken before lock_
};

} // namespace vkl
