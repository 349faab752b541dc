#include "Inference/SessionFactories.hpp"

#include "Inference/CoreMLSession.hpp"
#include "Inference/InferenceError.hpp"

namespace vkl {
namespace {

void refuseCoreAI(const std::string &path) {
  if (path.ends_with(".aimodel"))
    throw InferenceError::sessionUnavailable("Core AI assets need iOS 27 / macOS 27");
}

} // namespace

std::shared_ptr<InferenceSession> inferenceSession(const std::string &modelPath,
                                                   ComputeUnits computeUnits,
                                                   const std::optional<std::string> &functionName) {
  refuseCoreAI(modelPath);
  return std::make_shared<CoreMLSession>(modelPath, computeUnits, functionName);
}

std::shared_ptr<InferenceSession> inferenceSession(const std::vector<std::byte> &) {
  throw InferenceError::sessionUnavailable("in-memory models need LiteRT (Android/Linux)");
}

} // namespace vkl
