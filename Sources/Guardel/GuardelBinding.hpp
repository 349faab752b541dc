#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the moderation model: id "guardel"; `make` creates a Guardel over
// the given model folder and cache root (note the order: the cache root comes first here).
class GuardelBinding final : public ModelBinding {
public:
  static const GuardelBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded moderation model, or NULL when `modelId` is NULL, not UTF-8 or
// not "guardel". NULL folders mean none. Used and released with the shared vkl_* exports.
void *guardel_create(const char *modelId, const char *cacheRoot, const char *directory);
}
