/*
 * Connects the C entry point to the model catalog: hesko_create passes its raw strings and the
 * process-wide binding to nativeCreate.
 */
#include "Hesko/HeskoBinding.hpp"

#include "Hesko/Hesko.hpp"
#include "NativeBindings/NativeRuntime.hpp"

namespace vkl {

const HeskoBinding &HeskoBinding::shared() {
  static const HeskoBinding binding;
  return binding;
}

std::string HeskoBinding::id() const { return "hesko"; }

std::shared_ptr<BoundModel> HeskoBinding::make(const std::optional<std::string> &cacheRoot,
                                               const std::optional<std::string> &directory) const {
  // The cache root comes first in make but second in this constructor; both are optional strings,
  // so swapping them would still compile.
  return std::make_shared<Hesko>(directory, cacheRoot, Hesko::Quality::high,
                                 ComputeUnits::cpuAndNeuralEngine);
}

} // namespace vkl

extern "C" void *hesko_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::HeskoBinding::shared(), modelId, cacheRoot, directory);
}
