#pragma once

#include "ModelCatalog/ModelBinding.hpp"

namespace vkl {

// The C-interface binding of the speech-enhancement model: id "sonvel"; `make` opens the studio
// variant at exactly "v0.3.0" with every compute unit, over the given folder and cache root.
class SonvelBinding final : public ModelBinding {
public:
  static const SonvelBinding &shared();

  std::string id() const override;
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded enhancement model, or NULL when `modelId` is NULL, not UTF-8 or
// not "sonvel". NULL folders mean none. Used and released with the shared vkl_* exports.
void *sonvel_create(const char *modelId, const char *cacheRoot, const char *directory);
}
