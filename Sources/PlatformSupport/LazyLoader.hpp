#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "PlatformSupport/OnceComputation.hpp"

namespace vkl {

// Performs one load at a time and keeps its value: every concurrent caller joins the load in
// progress, a success is kept for good, and a failure is forgotten so the next call loads again.
// Observers of `run` see the fractions of the current load in increasing order.
// All members are thread-safe; `work` must not call back into the same loader.
template <class Value> class LazyLoader {
public:
  using Progress = std::function<void(double)>;
  using Work = std::function<Value(const Progress &)>;

  explicit LazyLoader(Work work) : work_(std::move(work)) {}
  LazyLoader(const LazyLoader &) = delete;
  LazyLoader &operator=(const LazyLoader &) = delete;

  // The loaded value: at once after a success, else the result of the load in progress, else
  // of a new load run on this thread. Rethrows the load's failure unchanged.
  Value value() {
    return once_.get([this] {
      {
        std::lock_guard lock(stateMutex_);
        fraction_ = 0;
      }
      return work_([this](double x) { report(x); });
    });
  }

  // Calls `progress` at once with the fraction reached so far, then with every higher fraction
  // of the load, and with 1.0 after a success. Rethrows the load's failure.
  void run(const Progress &progress) {
    std::int64_t id = 0;
    {
      std::lock_guard delivery(deliveryMutex_);
      double now = 0;
      {
        std::lock_guard lock(stateMutex_);
        id = ++nextObserver_;
        observers_.emplace(id, progress);
        now = fraction_;
      }
      progress(now);
    }
    try {
      value();
    } catch (...) {
      removeObserver(id);
      throw;
    }
    {
      std::lock_guard delivery(deliveryMutex_);
      progress(1.0);
    }
    removeObserver(id);
  }

private:
  void report(double x) {
    // One delivery at a time, so a lower fraction never reaches an observer after a higher one.
    std::lock_guard delivery(deliveryMutex_);
    std::map<std::int64_t, Progress> observers;
    {
      std::lock_guard lock(stateMutex_);
      if (!(x > fraction_))
        return;
      fraction_ = x;
      observers = observers_;
    }
    for (const auto &[id, observer] : observers)
      observer(x);
  }

  void removeObserver(std::int64_t id) {
    std::lock_guard lock(stateMutex_);
    observers_.erase(id);
  }

  const Work work_;
  OnceComputation<Value> once_;
  std::mutex deliveryMutex_; // held while observers are called
  std::mutex stateMutex_;    // guards observers_, nextObserver_, fraction_
  std::map<std::int64_t, Progress> observers_;
  std::int64_t nextObserver_ = 0;
  double fraction_ = 0;
};

} // namespace vkl
