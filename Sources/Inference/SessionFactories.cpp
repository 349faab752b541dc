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

std::shared_ptr<InferenceSession> inferenceSession(const StoredModel &stored,
                                                   const std::string &model,
                                                   ComputeUnits computeUnits,
                                                   const std::optional<std::string> &functionName) {
  return inferenceSession(stored.path(model), computeUnits, functionName);
}

std::map<std::string, std::shared_ptr<InferenceSession>>
inferenceSessions(const StoredModel &stored, const std::string &model,
                  const std::vector<std::string> &functions, ComputeUnits computeUnits) {
  std::map<std::string, std::shared_ptr<InferenceSession>> sessions;
  for (const auto &function : functions) {
    const std::string path = stored.path(model);
    refuseCoreAI(path);
    sessions[function] = std::make_shared<CoreMLSession>(path, computeUnits, function);
  }
  return sessions;
}

} // namespace vkl
