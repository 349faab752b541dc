/*
 * Connects the photo model to the C interface: lumek_create passes the one shared binding and the
 * caller's strings to nativeCreate, and make builds the Lumek object.
 */
#include "Lumek/LumekBinding.hpp"

#include "Lumek/Lumek.hpp"
#include "NativeBindings/NativeRuntime.hpp"

namespace vkl {

const LumekBinding &LumekBinding::shared() {
  static const LumekBinding binding;
  return binding;
}

std::string LumekBinding::id() const { return "lumek"; }

std::shared_ptr<BoundModel> LumekBinding::make(const std::optional<std::string> &cacheRoot,
                                               const std::optional<std::string> &directory) const {
  // Both arguments have the same type, so exchanging them would still compile.
  return std::make_shared<Lumek>(directory, cacheRoot);
}

} // namespace vkl

extern "C" void *lumek_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::LumekBinding::shared(), modelId, cacheRoot, directory);
}
