/*
 * Connects the C interface to Tonkel: tonkel_create passes the one shared binding to nativeCreate.
 */
#include "Tonkel/TonkelBinding.hpp"

#include "NativeBindings/NativeRuntime.hpp"
#include "Tonkel/Tonkel.hpp"

namespace vkl {

const TonkelBinding &TonkelBinding::shared() {
  static const TonkelBinding binding;
  return binding;
}

std::string TonkelBinding::id() const { return "tonkel"; }

std::shared_ptr<BoundModel> TonkelBinding::make(const std::optional<std::string> &cacheRoot,
                                                const std::optional<std::string> &directory) const {
  // The order is swapped on purpose: Tonkel takes the directory first. Both arguments have the
  // same type, so the compiler would not notice a mix-up.
  return std::make_shared<Tonkel>(directory, cacheRoot);
}

} // namespace vkl

extern "C" void *tonkel_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::TonkelBinding::shared(), modelId, cacheRoot, directory);
}
