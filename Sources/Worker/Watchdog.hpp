#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace vkl::worker {

// Watches for the parent process to go away: a thread that compares getppid() with the parent
// recorded at start, first after `firstCheck`, then every `period`, and calls `onParentGone`
// (which ends the process) on a change. It never waits for the request loop, so it acts also in
// the middle of a request. Thread-safe.
class Watchdog {
public:
  static constexpr std::chrono::milliseconds defaultPeriod{2000};

  Watchdog(pid_t parent, std::function<void()> onParentGone,
           std::chrono::milliseconds firstCheck = defaultPeriod,
           std::chrono::milliseconds period = defaultPeriod);
  // Cancels.
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // Stops the checks; returns once the thread has ended. Does nothing the second time.
  void cancel();

private:
  void run(std::stop_token stop);

  const pid_t parent_;
  const std::function<void()> onParentGone_;
  const std::chrono::milliseconds firstCheck_;
  const std::chrono::milliseconds period_;
  std::mutex wakeLock_; // guards nothing but the sleep of the thread
  std::condition_variable_any wake_;
  std::jthread thread_;
};

} // namespace vkl::worker
