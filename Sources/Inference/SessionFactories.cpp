#include "Inference/SessionFactories.hpp"

#include "Inference/CoreAISession.hpp"
#include "Inference/CoreMLSession.hpp"
#include "Inference/InferenceError.hpp"
#include "PlatformSupport/SystemVersionProbe.hpp"

namespace vkl {
namespace {

// Asked before anything is read: a system without Core AI refuses the asset outright.
std::shared_ptr<InferenceSession> coreAISession(const std::string &path,
                                                ComputeUnits computeUnits) {
  std::shared_ptr<coreai::Runtime> runtime;
  if (SystemVersionProbe::current()->isAtLeast(kCoreAISystemVersion))
    runtime = coreai::systemRuntime();
  if (!runtime)
    throw InferenceError::sessionUnavailable("Core AI assets need iOS 27 / macOS 27");
  return std::make_shared<CoreAISession>(path, computeUnits, std::move(runtime));
}

} // namespace

std::shared_ptr<InferenceSession> inferenceSession(const std::string &modelPath,
                                                   ComputeUnits computeUnits,
                                                   const std::optional<std::string> &functionName) {
  // Exact and case-sensitive; a Core AI asset always runs its first function.
  if (modelPath.ends_with(".aimodel"))
    return coreAISession(modelPath, computeUnits);
  return std::make_shared<CoreMLSession>(modelPath, computeUnits, functionName);
}

std::shared_ptr<InferenceSession> inferenceSession(const std::vector<std::byte> &) {
  throw InferenceError::sessionUnavailable("in-memory models need LiteRT (Android/Linux)");
}

} // namespace vkl
