#pragma once

#include "Inference/InferenceSession.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// A session on the compiled model at `modelPath`. A path ending in ".aimodel" gets a
// CoreAISession (on the asset's first function) where the system has Core AI (macOS 27 or later);
// elsewhere, Linux included, it throws InferenceError.sessionUnavailable "Core AI assets need
// iOS 27 / macOS 27" before reading anything. Load errors of the runtimes pass through.
std::shared_ptr<InferenceSession>
inferenceSession(const std::string &modelPath, ComputeUnits computeUnits = ComputeUnits::all,
                 const std::optional<std::string> &functionName = std::nullopt);

// Always throws InferenceError.sessionUnavailable "in-memory models need LiteRT (Android/Linux)".
std::shared_ptr<InferenceSession> inferenceSession(const std::vector<std::byte> &modelBytes);

// The stored-model overloads are in ModelCatalog/StoredSessions.hpp.

} // namespace vkl
