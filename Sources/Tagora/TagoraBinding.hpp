#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the topic model: id "tagora"; `make` creates a Tagora of the
// multilingual variant over the given cache root and model folder.
class TagoraBinding final : public ModelBinding {
public:
  static const TagoraBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded topic model (always the multilingual variant), or NULL when
// `modelId` is NULL, not UTF-8 or not "tagora". NULL folders mean none. Used and released with
// the shared vkl_* exports.
void *tagora_create(const char *modelId, const char *cacheRoot, const char *directory);
}
