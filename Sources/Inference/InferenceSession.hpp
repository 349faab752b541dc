#pragma once

#include "Inference/InferenceContext.hpp"
#include "Inference/Tensor.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

using TensorMap = std::map<std::string, Tensor, std::less<>>;

// A session on one model function. Sessions are shared between threads; every implementation
// must be safe to call from several threads at once.
class InferenceSession {
public:
  virtual ~InferenceSession() = default;

  // Runs one prediction and returns one tensor per name of `outputs`, in that order. Throws
  // InferenceError for its own checks; errors of the model runtime pass through unchanged.
  virtual std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs,
                                  const std::optional<std::string> &deviceId) = 0;

  // The last dimension of the named model input, or absent.
  virtual std::optional<int64_t> inputWidth(const std::string &) const { return std::nullopt; }

  // Whether the session may run several predictions at once.
  virtual bool runsConcurrently() const { return false; }

  // `run` with the device id bound to the calling task.
  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &outputs) {
    return run(inputs, outputs, InferenceContext::deviceId());
  }
};

} // namespace vkl
