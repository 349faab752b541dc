#include "LanguageModel/Internal/StackRoom.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <pthread.h>

namespace vkl::lm::detail {
namespace {

// Kept free below the last level: the deepest work between two checks (a Unicode case mapping,
// number formatting) stays well inside it.
constexpr std::size_t minimumReserveBytes = 64 * 1024;
constexpr std::size_t maximumReserveBytes = 1024 * 1024;

// The lowest address a walk may reach on this thread; 0 when the stack cannot be read, which
// leaves only the depth limits.
std::uintptr_t computeFloor() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0)
    return 0;
  void *lowest = nullptr;
  std::size_t size = 0;
  const int status = pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  if (status != 0 || size == 0)
    return 0;
  const std::size_t reserve = std::clamp(size / 8, minimumReserveBytes, maximumReserveBytes);
  return reinterpret_cast<std::uintptr_t>(lowest) + std::min(reserve, size);
}

} // namespace

bool stackRunsLow() {
  thread_local const std::uintptr_t floor = computeFloor();
  // The stack grows down on every platform this builds for.
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

} // namespace vkl::lm::detail
