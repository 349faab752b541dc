// The worker's request loop over stand-in models (FakeModels.hpp), for tests of the loop and the
// operations over pipes.

#include "FakeModels.hpp"

#include "ModelCatalog/Deliverable.hpp"
#include "Worker/Worker.hpp"

int main() {
  vkl::setCurrentDeliverable(vkl::Deliverable::worker);
  const auto services = vkl::test::fakeModelServices();
  return vkl::worker::Worker::main(*services);
}
