#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the clip-selection model: id "snippa"; `make` creates a Snippa over
// the given model folder and cache root on cpuAndNeuralEngine (note the order: the cache root
// comes first here).
class SnippaBinding final : public ModelBinding {
public:
  static const SnippaBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded clip-selection model, or NULL when `modelId` is NULL, not UTF-8 or
// not "snippa". NULL folders mean none. Used and released with the shared vkl_* exports.
void *snippa_create(const char *modelId, const char *cacheRoot, const char *directory);
}
