#pragma once

#include "Worker/Log.hpp"

#include <cstdint>
#include <mutex>

// What the log and its C exports share about the host's callback.
namespace vkl::hostlog {

// Guards `callsInProgress`. Always taken before the log's own lock, never while holding it.
std::mutex &lock();
// Calls of the host's callback in progress: counted by the log when it takes the handler that
// bridges to the callback, uncounted by the bridge when the callback returns.
int32_t &callsInProgress();

// Installs `bridge` as the log's handler, marked as the host's: each time the log takes it, it
// adds one call in progress under `lock()`, in the same critical section. The caller holds
// `lock()`. Throws std::bad_alloc.
void installBridge(LogHandler bridge);
// Removes the handler. The caller holds `lock()`.
void removeHandler();

} // namespace vkl::hostlog
