/*
 * Opens inference sessions on a stored model, one alone or one per named function, by turning the
 * model's name into a path for the path-based overload.
 */
#include "ModelCatalog/StoredSessions.hpp"

#include "Inference/SessionFactories.hpp"

namespace vkl {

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
  // A name listed twice is opened twice and the later session replaces the earlier; an empty list
  // gives an empty map.
  for (const auto &function : functions)
    sessions[function] = inferenceSession(stored.path(model), computeUnits, function);
  return sessions;
}

} // namespace vkl
