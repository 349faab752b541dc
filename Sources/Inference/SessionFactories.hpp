#pragma once

#include "Inference/InferenceSession.hpp"
#include "ModelStore/StoredModel.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// A session on the compiled model at `modelPath`. A path ending in ".aimodel" throws
// InferenceError.sessionUnavailable "Core AI assets need iOS 27 / macOS 27"; load errors of the
// runtime pass through.
std::shared_ptr<InferenceSession>
inferenceSession(const std::string &modelPath, ComputeUnits computeUnits = ComputeUnits::all,
                 const std::optional<std::string> &functionName = std::nullopt);

// Always throws InferenceError.sessionUnavailable "in-memory models need LiteRT (Android/Linux)".
std::shared_ptr<InferenceSession> inferenceSession(const std::vector<std::byte> &modelBytes);

// A session on `model`, a file name inside the snapshot.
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
