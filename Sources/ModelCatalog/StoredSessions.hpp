#pragma once

#include "Inference/InferenceSession.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelStore/StoredModel.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// A session on `model`, a file name inside the snapshot, with the errors of the path overload
// (included here beside it).
std::shared_ptr<InferenceSession>
inferenceSession(const StoredModel &stored, const std::string &model,
                 ComputeUnits computeUnits = ComputeUnits::all,
                 const std::optional<std::string> &functionName = std::nullopt);

// One session per function name of `functions` on the same model file; the first failure ends
// the operation. An empty list gives an empty map.
std::map<std::string, std::shared_ptr<InferenceSession>>
inferenceSessions(const StoredModel &stored, const std::string &model,
                  const std::vector<std::string> &functions,
                  ComputeUnits computeUnits = ComputeUnits::all);

} // namespace vkl
