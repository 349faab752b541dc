#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the redaction model: id "blotti"; `make` creates a Blotti over the
// given model folder and cache root (note the order: the cache root comes first here).
class BlottiBinding final : public ModelBinding {
public:
  static const BlottiBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded redaction model, or NULL when `modelId` is NULL, not UTF-8 or not
// "blotti". NULL folders mean none. Used and released with the shared vkl_* exports.
void *blotti_create(const char *modelId, const char *cacheRoot, const char *directory);
}
