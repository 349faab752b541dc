/*
 * Gives C callers a way to create the clip-selection model: `snippa_create` passes the single
 * shared binding to `nativeCreate`, and `make` builds a new Snippa with each call.
 */
#include "Snippa/SnippaBinding.hpp"

#include "NativeBindings/NativeRuntime.hpp"
#include "Snippa/Snippa.hpp"

namespace vkl {

const SnippaBinding &SnippaBinding::shared() {
  static const SnippaBinding binding;
  return binding;
}

std::string SnippaBinding::id() const { return "snippa"; }

std::shared_ptr<BoundModel> SnippaBinding::make(const std::optional<std::string> &cacheRoot,
                                                const std::optional<std::string> &directory) const {
  // The constructor takes the folder first, unlike `make`. Both arguments have the same type, so
  // swapping them would still compile.
  return std::make_shared<Snippa>(directory, cacheRoot, ComputeUnits::cpuAndNeuralEngine);
}

} // namespace vkl

extern "C" void *snippa_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::SnippaBinding::shared(), modelId, cacheRoot, directory);
}
