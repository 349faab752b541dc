// The released worker for tests that reach the local hub: the same program, but the hub base
// comes from VKL_TEST_HUB_BASE. Only this test build reads that variable.

#include "ModelCatalog/Deliverable.hpp"
#include "ModelStore/ModelTransport.hpp"
#include "PlatformSupport/Environment.hpp"
#include "Worker/Worker.hpp"

int main() {
  vkl::setCurrentDeliverable(vkl::Deliverable::worker);
  if (auto base = vkl::environmentVariable("VKL_TEST_HUB_BASE"); base && !base->empty())
    vkl::setTestHubBase(*base);
  return vkl::worker::Worker::main();
}
