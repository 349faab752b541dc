// velkor-worker: answers the podcast application's requests on stdin with the speech, title and
// clip-selection models.

#include "ModelCatalog/Deliverable.hpp"
#include "NativeBindings/velkor_native.h"
#include "Sayla/SaylaBinding.hpp"
#include "Snippa/SnippaBinding.hpp"
#include "Worker/Worker.hpp"

namespace {

// The C interface the executable carries for a host that loads it. Nothing in the worker calls
// these, so this table keeps them linked; the program's dynamic list exports them.
[[gnu::used]] const void *const kExportedFunctions[] = {
    reinterpret_cast<const void *>(&vkl_is_downloaded),
    reinterpret_cast<const void *>(&vkl_download),
    reinterpret_cast<const void *>(&vkl_run),
    reinterpret_cast<const void *>(&vkl_destroy),
    reinterpret_cast<const void *>(&vkl_buffer_free),
    reinterpret_cast<const void *>(&vkl_call_group_end),
    reinterpret_cast<const void *>(&sayla_create),
    reinterpret_cast<const void *>(&snippa_create),
};

} // namespace

int main() {
  // Before any model object exists: the worker's revisions and SDK version.
  vkl::setCurrentDeliverable(vkl::Deliverable::worker);
  return vkl::worker::Worker::main();
}
