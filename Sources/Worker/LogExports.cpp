// The C exports of the worker's log, for a host that embeds or drives the worker.
#include "Worker/Log.hpp"

#include "Worker/Internal/HostLog.hpp"

#include <cstdint>

namespace vkl {
namespace hostlog {

std::mutex &lock() {
  static std::mutex hostLogLock;
  return hostLogLock;
}

int32_t &callsInProgress() {
  static int32_t hostLogCalls = 0;
  return hostLogCalls;
}

} // namespace hostlog

namespace {

// Ends the call that the log counted when it took the bridge, however the bridge leaves.
class HostCallEnd {
public:
  HostCallEnd() = default;
  HostCallEnd(const HostCallEnd &) = delete;
  HostCallEnd &operator=(const HostCallEnd &) = delete;
  ~HostCallEnd() {
    const std::lock_guard guard(hostlog::lock());
    --hostlog::callsInProgress();
  }
};

LogHandler bridgeTo(vkl_log_callback callback) {
  return [callback](LogLevel level, const std::string &source, const std::string &message) {
    const HostCallEnd end;
    callback(static_cast<int32_t>(level), source.c_str(), message.c_str());
  };
}

int32_t nativeSetLogLevel(int32_t rawLevel) {
  const std::optional<LogLevel> level = logLevelFromRawValue(static_cast<uint32_t>(rawLevel));
  if (!level)
    return -1;
  Log::setLevel(*level);
  return 0;
}

int32_t nativeSetLogger(vkl_log_callback callback) {
  const std::lock_guard guard(hostlog::lock());
  if (callback != nullptr) {
    hostlog::installBridge(bridgeTo(callback));
    return 0;
  }
  const int32_t calls = hostlog::callsInProgress();
  if (calls >= 1)
    return calls;
  hostlog::removeHandler();
  return 0;
}

} // namespace
} // namespace vkl

extern "C" int32_t vkl_set_log_level(int32_t level) {
  try {
    return vkl::nativeSetLogLevel(level);
  } catch (...) {
    return -1;
  }
}

extern "C" int32_t vkl_set_logger(vkl_log_callback callback) {
  try {
    return vkl::nativeSetLogger(callback);
  } catch (...) {
    // Out of memory while installing: the earlier handler stays.
    return -1;
  }
}
