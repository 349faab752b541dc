#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the filler model: id "hesko"; `make` creates a Hesko of quality
// `high` on `cpuAndNeuralEngine` over the given cache root and model folder.
class HeskoBinding final : public ModelBinding {
public:
  static const HeskoBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded filler model, or NULL when `modelId` is NULL, not UTF-8 or not
// "hesko". NULL folders mean none. Used and released with the shared vkl_* exports.
void *hesko_create(const char *modelId, const char *cacheRoot, const char *directory);
}
