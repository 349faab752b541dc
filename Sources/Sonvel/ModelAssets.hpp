#pragma once

#include "Inference/InferenceSession.hpp"
#include "ModelStore/ModelDistribution.hpp"
#include "Sonvel/ModelVariant.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vkl::sonvel {

// What a loaded enhancement model holds. The optional fields are copied into every result.
struct ModelAssets {
  // The sessions the signal path spreads its predictions over; the loaders put one here.
  std::vector<std::shared_ptr<InferenceSession>> sessions;
  std::optional<ModelVariant> variant;
  std::optional<std::string> revision;
  std::optional<ModelRuntime> runtime;

  ModelAssets() = default;
  // One session, the given variant, no revision, no runtime.
  ModelAssets(std::shared_ptr<InferenceSession> session, std::optional<ModelVariant> variant)
      : sessions{std::move(session)}, variant(variant) {}
};

} // namespace vkl::sonvel
