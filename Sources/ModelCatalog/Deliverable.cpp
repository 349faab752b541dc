#include "ModelCatalog/Deliverable.hpp"

#include <atomic>

namespace vkl {
namespace {
std::atomic<Deliverable> processDeliverable{Deliverable::velkor};
} // namespace

Deliverable currentDeliverable() noexcept { return processDeliverable.load(); }

void setCurrentDeliverable(Deliverable deliverable) noexcept {
  processDeliverable.store(deliverable);
}

} // namespace vkl
