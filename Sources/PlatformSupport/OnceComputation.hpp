#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <utility>

namespace vkl {

// A value computed at most once at a time and kept once it succeeds. Concurrent callers share
// one run, its failure included; a failure is forgotten, so the next caller runs again.
// All members are thread-safe. `compute` must not call `get` of the same object.
template <class T> class OnceComputation {
public:
  OnceComputation() = default;
  OnceComputation(const OnceComputation &) = delete;
  OnceComputation &operator=(const OnceComputation &) = delete;

  // The kept value; else waits for the run in progress and returns its value or rethrows its
  // failure; else runs `compute` on this thread, keeps its value, and returns it or rethrows.
  template <class F> T get(F &&compute) {
    std::unique_lock lock(mutex_);
    if (value_)
      return *value_;
    if (running_.valid()) {
      std::shared_future<T> running = running_;
      lock.unlock();
      return running.get();
    }
    std::promise<T> promise;
    running_ = promise.get_future().share();
    lock.unlock();
    try {
      T value = std::forward<F>(compute)();
      lock.lock();
      value_ = value;
      running_ = {};
      lock.unlock();
      promise.set_value(value);
      return value;
    } catch (...) {
      lock.lock();
      running_ = {};
      lock.unlock();
      promise.set_exception(std::current_exception());
      throw;
    }
  }

  // The kept value, if a run has succeeded.
  std::optional<T> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

private:
  mutable std::mutex mutex_; // guards value_ and running_
  std::optional<T> value_;
  std::shared_future<T> running_;
};

} // namespace vkl
