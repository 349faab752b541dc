#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vkl {

namespace detail {
// The device id of the current task; child tasks inherit it.
std::optional<std::string> currentDeviceId();
// Binds `deviceId` on this thread for `body`'s duration (see TaskLocal::withValue).
void withDeviceIdImpl(std::optional<std::string> deviceId, void (*body)(void *), void *context);
} // namespace detail

// A call group; nothing binds one in this runtime, so it is always absent.
class InferenceCallGroup {};

// Values bound to the current task and inherited by its child tasks.
struct InferenceContext {
  // The device id bound by the enclosing call, or absent. Thread-safe.
  static std::optional<std::string> deviceId() { return detail::currentDeviceId(); }

  // Runs `body` with `deviceId` bound and returns its result by value (or passes on its
  // exception).
  template <class F>
  static std::invoke_result_t<F &> withDeviceId(std::optional<std::string> deviceId, F &&body) {
    using Result = std::invoke_result_t<F &>;
    if constexpr (std::is_void_v<Result>) {
      auto run = [&] { body(); };
      auto call = [](void *context) { (*static_cast<decltype(run) *>(context))(); };
      detail::withDeviceIdImpl(std::move(deviceId), call, &run);
    } else {
      std::optional<Result> result;
      auto run = [&] { result.emplace(body()); };
      auto call = [](void *context) { (*static_cast<decltype(run) *>(context))(); };
      detail::withDeviceIdImpl(std::move(deviceId), call, &run);
      return std::move(*result);
    }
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
