/*
 * Keeps one process-wide failure hook behind a mutex; installing replaces it, and reading hands
 * out a copy.
 */
#include "MLRuntime/TestHooks.hpp"

#include "MLRuntime/Internal/PredictionHook.hpp"

#include <mutex>

namespace vkl::mlrt::testing {

namespace {

std::mutex &hookMutex() {
  static std::mutex m;
  return m;
}
PredictionFailureHook &hookSlot() {
  static PredictionFailureHook hook;
  return hook;
}

} // namespace

PredictionFailureHook currentPredictionFailureHook() {
  // Copying under the lock lets the caller run a hook that blocks without holding the mutex.
  std::lock_guard lock(hookMutex());
  return hookSlot();
}

void setPredictionFailureHook(PredictionFailureHook hook) {
  std::lock_guard lock(hookMutex());
  hookSlot() = std::move(hook);
}

bool failWhenConcurrent(const PredictionAttempt &attempt) { return attempt.othersInFlight > 0; }

} // namespace vkl::mlrt::testing
