/*
 * Connects the C entry point `blotti_create` to the shared binding, whose `make` builds the model
 * object.
 */
#include "Blotti/BlottiBinding.hpp"

#include "Blotti/Blotti.hpp"
#include "NativeBindings/NativeRuntime.hpp"

namespace vkl {

const BlottiBinding &BlottiBinding::shared() {
  static const BlottiBinding binding;
  return binding;
}

std::string BlottiBinding::id() const { return "blotti"; }

std::shared_ptr<BoundModel> BlottiBinding::make(const std::optional<std::string> &cacheRoot,
                                                const std::optional<std::string> &directory) const {
  // Both folders have the same type, so the compiler would accept them swapped: the constructor
  // takes the directory first.
  return std::make_shared<Blotti>(directory, cacheRoot);
}

} // namespace vkl

extern "C" void *blotti_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::BlottiBinding::shared(), modelId, cacheRoot, directory);
}
