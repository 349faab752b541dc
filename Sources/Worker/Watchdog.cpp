/*
 * Runs a thread that sleeps until a deadline, compares the parent's process id and calls the
 * handler once if it changed, unless cancel stops it first.
 */
#include "Worker/Watchdog.hpp"

#include <unistd.h>

namespace vkl::worker {

// thread_ is declared last, so the fields run() reads exist before the thread starts.
Watchdog::Watchdog(pid_t parent, std::function<void()> onParentGone,
                   std::chrono::milliseconds firstCheck, std::chrono::milliseconds period)
    : parent_(parent), onParentGone_(std::move(onParentGone)), firstCheck_(firstCheck),
      period_(period), thread_([this](std::stop_token stop) { run(stop); }) {}

Watchdog::~Watchdog() { cancel(); }

void Watchdog::cancel() {
  if (!thread_.joinable())
    return;
  thread_.request_stop();
  thread_.join();
}

void Watchdog::run(std::stop_token stop) {
  // Deadlines from the start, so a slow check does not push the later ones back.
  auto deadline = std::chrono::steady_clock::now() + firstCheck_;
  for (;;) {
    {
      std::unique_lock lock(wakeLock_);
      // The predicate stays false, so only the deadline or a stop request ends the wait.
      wake_.wait_until(lock, stop, deadline, [] { return false; });
      if (stop.stop_requested())
        return;
    }
    if (getppid() != parent_) {
      onParentGone_();
      return;
    }
    deadline += period_;
  }
}

} // namespace vkl::worker
