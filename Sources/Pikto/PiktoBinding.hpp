#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the emoji model: id "pikto"; `make` creates a Pikto over the given
// model folder and cache root (note the order: the cache root comes first here).
class PiktoBinding final : public ModelBinding {
public:
  static const PiktoBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded emoji model, or NULL when `modelId` is NULL, not UTF-8 or not
// "pikto". NULL folders mean none. Used and released with the shared vkl_* exports.
void *pikto_create(const char *modelId, const char *cacheRoot, const char *directory);
}
