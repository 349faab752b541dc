#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace vkl::sayla {

// Hands a round's encoded windows to the decoder strictly in window order: the pipeline
// announces each window once it is completely written, the decoder waits for the window it needs.
// Window indices count from 0 within the round. Every member is thread-safe.
class WindowGate {
public:
  // Announces the next window: every waiter whose window is now ready resumes.
  void produced();
  // Returns once window `index` is ready (at once when it already is).
  void wait(std::int64_t index);
  // Marks `count` windows ready and resumes every waiter, whatever window it waits for; the
  // decoder of a round whose encoding failed is released this way.
  void abandon(std::int64_t count);
  // Whether window `index` is ready, without waiting.
  bool isReady(std::int64_t index) const;

  std::int64_t ready() const;
  // How many waits are suspended now.
  std::size_t waiting() const;

private:
  struct Waiter {
    std::int64_t index;
    bool resumed = false;
  };

  mutable std::mutex stateLock_; // guards ready_ and waiters_
  std::condition_variable resume_;
  std::int64_t ready_ = 0;
  std::list<Waiter> waiters_; // in arrival order
};

} // namespace vkl::sayla
