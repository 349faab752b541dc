#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the spoken-language model: id "tonkel"; `make` creates a Tonkel
// over the given cache root and model folder.
class TonkelBinding final : public ModelBinding {
public:
  static const TonkelBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded spoken-language model, or NULL when `modelId` is NULL, not UTF-8
// or not "tonkel". NULL folders mean none. Used and released with the shared vkl_* exports.
void *tonkel_create(const char *modelId, const char *cacheRoot, const char *directory);
}
