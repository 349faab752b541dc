#pragma once

#include "PlatformSupport/TaskLocal.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vkl {

namespace detail {
// The device id of the current task; child tasks inherit it.
std::optional<std::string> currentDeviceId();

// Binds a device id on this thread for the scope's lifetime, then restores the previous one.
class DeviceIdScope {
public:
  explicit DeviceIdScope(std::optional<std::string> deviceId);

private:
  TaskLocalValues::Scope scope_;
};
} // namespace detail

// A call group; nothing binds one in this runtime, so it is always absent.
class InferenceCallGroup {};

// Values bound to the current task and inherited by its child tasks.
struct InferenceContext {
  // The device id bound by the enclosing call, or absent. Thread-safe.
  static std::optional<std::string> deviceId() { return detail::currentDeviceId(); }

  // Runs `body` with `deviceId` bound and returns its result (or passes on its exception).
  template <class F>
  static std::invoke_result_t<F &> withDeviceId(std::optional<std::string> deviceId, F &&body) {
    const detail::DeviceIdScope scope(std::move(deviceId));
    return body();
  }

  // Always absent: the runtime keeps no call groups.
  static InferenceCallGroup *callGroup() { return nullptr; }
  // Run `body` and return its result; they bind nothing and ignore `id`.
  template <class F> static decltype(auto) withCallGroup(F &&body) { return body(); }
  template <class F> static decltype(auto) withCallGroup(const std::string &, F &&body) {
    return body();
  }
  // No effect.
  static void endCallGroup(const std::string &) {}
};

} // namespace vkl
