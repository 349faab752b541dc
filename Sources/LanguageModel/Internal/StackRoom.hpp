#pragma once

// How much of the calling thread's stack is left. A template is outside input, so the walks over
// it (parsing, rendering, values inside values) also stop when the stack of whichever thread
// runs them is running out, whatever that thread's size.

namespace vkl::lm::detail {

// Whether the calling thread has less stack left than one more level of a walk may need.
// Thread-safe; cheap after the first call on a thread.
bool stackRunsLow();

} // namespace vkl::lm::detail
