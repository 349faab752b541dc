#pragma once

namespace vkl {

// Which program a library is built into. Values that differ between the command-line program
// and the worker (model revisions, `sdkVersion`) are tables keyed by this, chosen once by each
// program's `main`.
enum class Deliverable { velkor, worker };

// The deliverable this process runs as: `velkor` until `setCurrentDeliverable` says otherwise.
// Thread-safe.
Deliverable currentDeliverable() noexcept;

// Chooses this process's deliverable, and with it the preferred model runtime
// (`currentModelRuntime`: the worker's rule for the worker, `coreML` for velkor); a program calls
// it once at start-up, before any model is declared. Thread-safe.
void setCurrentDeliverable(Deliverable deliverable) noexcept;

// The version of the shared model core that deliverable's build carries, as its model
// declarations give it (`sdkVersion`): "4.1.0" for velkor, "4.3.0" for the worker.
const char *sdkVersionOf(Deliverable deliverable) noexcept;

} // namespace vkl
