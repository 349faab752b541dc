/*
 * Counts the ready windows of a round under one mutex and wakes waits through one condition
 * variable. Calls that raise the count flag the waiters they free while holding the lock and
 * notify after releasing it. Each wait sleeps until its own flag is set, which also covers
 * spurious wakeups.
 */
#include "Sayla/WindowGate.hpp"

namespace vkl::sayla {

void WindowGate::produced() {
  {
    const std::lock_guard lock(stateLock_);
    ++ready_;
    for (auto &waiter : waiters_)
      if (waiter.index < ready_)
        waiter.resumed = true;
  }
  resume_.notify_all();
}

void WindowGate::wait(std::int64_t index) {
  std::unique_lock lock(stateLock_);
  if (index < ready_)
    return;
  // List iterators stay valid while other waits are added or erased.
  const auto self = waiters_.insert(waiters_.end(), Waiter{index});
  resume_.wait(lock, [&] { return self->resumed; });
  waiters_.erase(self);
}

void WindowGate::abandon(std::int64_t count) {
  {
    const std::lock_guard lock(stateLock_);
    ready_ = count;
    for (auto &waiter : waiters_)
      waiter.resumed = true;
  }
  resume_.notify_all();
}

bool WindowGate::isReady(std::int64_t index) const {
  const std::lock_guard lock(stateLock_);
  return index < ready_;
}

std::int64_t WindowGate::ready() const {
  const std::lock_guard lock(stateLock_);
  return ready_;
}

std::size_t WindowGate::waiting() const {
  const std::lock_guard lock(stateLock_);
  std::size_t suspended = 0;
  for (const auto &waiter : waiters_)
    suspended += waiter.resumed ? 0 : 1;
  return suspended;
}

} // namespace vkl::sayla
