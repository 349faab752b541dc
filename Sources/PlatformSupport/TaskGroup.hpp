#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "PlatformSupport/TaskLocal.hpp"

namespace vkl {

// Child tasks that run at most `maxParallel` at a time, each on a thread of its own (threads
// are made as needed, so a body that blocks on other work never starves that work of a pool
// thread). The first failure cancels the group: queued bodies never start and running ones see
// their stop token set; `wait` rethrows that failure once every running body has ended.
// Children inherit the task-local values of the thread that spawns them.
class TaskGroup {
public:
  static constexpr std::size_t kDefaultMaxParallel = 4;

  // `maxParallel` 0 counts as 1. A stop request on `parent` cancels the group.
  explicit TaskGroup(std::size_t maxParallel = kDefaultMaxParallel, std::stop_token parent = {});
  // Waits for every child, as `wait` does, without rethrowing; when the scope is left by an
  // exception it cancels the group first.
  ~TaskGroup();
  TaskGroup(const TaskGroup &) = delete;
  TaskGroup &operator=(const TaskGroup &) = delete;

  // Adds a child; it starts now when fewer than `maxParallel` run, else when one ends. In a
  // cancelled group the body never runs. Thread-safe, also from a body.
  void spawn(std::function<void(std::stop_token)> body);

  // How a reporting child ended: its body returned, threw (the group's failure rules hold as
  // for `spawn`), or never ran because the group was cancelled first.
  enum class Outcome { returned, failed, skipped };
  struct Completion {
    std::int64_t key;
    Outcome outcome;
  };
  // A child like `spawn`'s whose end is reported, under `key`, to `nextCompletion`. False when
  // the group is cancelled already (nothing is added and nothing will be reported). Thread-safe.
  bool spawnReporting(std::int64_t key, std::function<void(std::stop_token)> body);
  // Blocks until a reporting child has ended and returns its completion, in the order the
  // children ended; lets the caller start more work and act on results on its own thread. Must
  // only be called while a reported child is outstanding.
  Completion nextCompletion();

  // Blocks until every started body has ended, then rethrows the first failure (once). Must not
  // be called from a body of the same group.
  void wait();

  // Cancels the group. Thread-safe.
  void cancel() noexcept;
  bool isCancelled() const noexcept;
  std::stop_token stopToken() const noexcept;

private:
  struct Child {
    std::function<void(std::stop_token)> body;
    TaskLocalValues inherited;
    std::optional<std::int64_t> reportKey;
  };
  struct ForwardStop {
    std::stop_source *target;
    void operator()() const noexcept { target->request_stop(); }
  };

  // Queues the child and starts a worker when fewer than maxParallel_ run; false when cancelled.
  bool enqueue(Child child);
  void drain(std::list<std::jthread>::iterator self);
  void reapFinished(std::unique_lock<std::mutex> &lock);
  // Queues a completion for nextCompletion; needs mutex_.
  void report(std::int64_t key, Outcome outcome);
  // Whether no further body may start; needs mutex_.
  bool cancelledLocked() const noexcept;

  const std::size_t maxParallel_;
  const int uncaughtAtStart_;
  std::stop_source stop_;
  std::optional<std::stop_callback<ForwardStop>> parentLink_;

  std::mutex mutex_; // guards everything below
  std::condition_variable idle_;
  std::condition_variable completed_;
  std::deque<Completion> completions_;
  std::deque<Child> queue_;
  std::size_t active_ = 0;
  std::exception_ptr failure_;
  std::list<std::jthread> workers_;
  std::vector<std::list<std::jthread>::iterator> finished_;
};

} // namespace vkl
