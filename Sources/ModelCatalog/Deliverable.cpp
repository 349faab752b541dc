#include "ModelCatalog/Deliverable.hpp"

#include "ModelStore/ModelDistribution.hpp"
#include "PlatformSupport/SystemVersionProbe.hpp"

#include <atomic>

namespace vkl {
namespace {
std::atomic<Deliverable> processDeliverable{Deliverable::velkor};
} // namespace

Deliverable currentDeliverable() noexcept { return processDeliverable.load(); }

void setCurrentDeliverable(Deliverable deliverable) noexcept {
  processDeliverable.store(deliverable);
  // The runtime is chosen with the declarations: the worker by its rule, velkor always Core ML.
  setCurrentModelRuntime(deliverable == Deliverable::worker
                             ? workerModelRuntime(*SystemVersionProbe::current())
                             : ModelRuntime::coreML);
}

const char *sdkVersionOf(Deliverable deliverable) noexcept {
  return deliverable == Deliverable::worker ? "4.3.0" : "4.1.0";
}

} // namespace vkl
