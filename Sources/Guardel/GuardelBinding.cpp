/*
 * Connects the C entry point to the model class: `guardel_create` passes the shared binding to the
 * common creation code, and `make` builds the object.
 */
#include "Guardel/GuardelBinding.hpp"

#include "Guardel/Guardel.hpp"
#include "NativeBindings/NativeRuntime.hpp"

namespace vkl {

const GuardelBinding &GuardelBinding::shared() {
  static const GuardelBinding binding;
  return binding;
}

std::string GuardelBinding::id() const { return "guardel"; }

std::shared_ptr<BoundModel>
GuardelBinding::make(const std::optional<std::string> &cacheRoot,
                     const std::optional<std::string> &directory) const {
  // Both arguments have the same type, so swapping them would still compile.
  return std::make_shared<Guardel>(directory, cacheRoot);
}

} // namespace vkl

extern "C" void *guardel_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::GuardelBinding::shared(), modelId, cacheRoot, directory);
}
