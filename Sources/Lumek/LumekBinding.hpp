#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the photo model: id "lumek"; `make` creates a Lumek over the given
// model folder and cache root (note the order: the cache root comes first here).
class LumekBinding final : public ModelBinding {
public:
  static const LumekBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded photo model, or NULL when `modelId` is NULL, not UTF-8 or not
// "lumek". NULL folders mean none. Used and released with the shared vkl_* exports.
void *lumek_create(const char *modelId, const char *cacheRoot, const char *directory);
}
