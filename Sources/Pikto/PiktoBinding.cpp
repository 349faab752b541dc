/*
 * Connects the C entry point to the emoji model: the exported function passes one process-wide
 * binding and its raw arguments to nativeCreate, and the binding builds the model object.
 */
#include "Pikto/PiktoBinding.hpp"

#include "NativeBindings/NativeRuntime.hpp"
#include "Pikto/Pikto.hpp"

namespace vkl {

const PiktoBinding &PiktoBinding::shared() {
  static const PiktoBinding binding;
  return binding;
}

std::string PiktoBinding::id() const { return "pikto"; }

std::shared_ptr<BoundModel> PiktoBinding::make(const std::optional<std::string> &cacheRoot,
                                               const std::optional<std::string> &directory) const {
  // The constructor takes the folder first, the reverse of this method's parameters; both are
  // optional strings, so a swap would still compile.
  return std::make_shared<Pikto>(directory, cacheRoot);
}

} // namespace vkl

extern "C" void *pikto_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::PiktoBinding::shared(), modelId, cacheRoot, directory);
}
