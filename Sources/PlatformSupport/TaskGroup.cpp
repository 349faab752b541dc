/*
 * Runs queued bodies on worker threads that each take children until the queue is empty or the
 * group is cancelled. Spawning queues a child and adds a worker only below the limit; a worker
 * that leaves puts itself on a finished list, to be joined by a later spawn or wait. One mutex
 * guards the queue, counts, completions and first failure, and is released while a body runs.
 */
#include "PlatformSupport/TaskGroup.hpp"

#include <algorithm>
#include <vector>

namespace vkl {

TaskGroup::TaskGroup(std::size_t maxParallel, std::stop_token parent)
    : maxParallel_(std::max<std::size_t>(maxParallel, 1)),
      uncaughtAtStart_(std::uncaught_exceptions()) {
  if (parent.stop_possible())
    parentLink_.emplace(parent, ForwardStop{&stop_});
}

TaskGroup::~TaskGroup() {
  // Compared with the count at construction, so a group made while another exception is already
  // unwinding is cancelled only by a new one.
  if (std::uncaught_exceptions() > uncaughtAtStart_)
    cancel();
  try {
    wait();
  } catch (...) {
    // Nobody waited for the failure; the group still ended every body.
  }
  parentLink_.reset();
}

void TaskGroup::spawn(std::function<void(std::stop_token)> body) {
  enqueue({std::move(body), TaskLocalValues::current(), std::nullopt});
}

bool TaskGroup::spawnReporting(std::int64_t key, std::function<void(std::stop_token)> body) {
  return enqueue({std::move(body), TaskLocalValues::current(), key});
}

TaskGroup::Completion TaskGroup::nextCompletion() {
  std::unique_lock lock(mutex_);
  completed_.wait(lock, [&] { return !completions_.empty(); });
  const Completion completion = completions_.front();
  completions_.pop_front();
  return completion;
}

bool TaskGroup::enqueue(Child child) {
  std::unique_lock lock(mutex_);
  if (cancelledLocked())
    return false;
  queue_.push_back(std::move(child));
  reapFinished(lock);
  // A worker checks the queue and lowers active_ under one hold of the lock, so a child queued at
  // the limit is sure to be seen by a running worker.
  if (active_ >= maxParallel_)
    return true;
  ++active_;
  workers_.emplace_back();
  // List iterators survive changes to other elements, so the worker can keep this one as its
  // identity.
  const auto self = std::prev(workers_.end());
  try {
    *self = std::jthread([this, self] { drain(self); });
  } catch (...) {
    workers_.erase(self);
    --active_;
    // The lock has been held since the push, so the last child is still this one.
    queue_.pop_back();
    throw;
  }
  return true;
}

void TaskGroup::drain(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (!queue_.empty() && !cancelledLocked()) {
    Child child = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Outcome outcome = Outcome::returned;
    try {
      const TaskLocalValues::Scope scope(child.inherited);
      child.body(stop_.get_token());
    } catch (...) {
      lock.lock();
      if (!failure_)
        failure_ = std::current_exception();
      lock.unlock();
      // Before the completion is reported, so its reader sees the group cancelled.
      stop_.request_stop();
      outcome = Outcome::failed;
    }
    const std::optional<std::int64_t> key = child.reportKey;
    // Destroys the body and its captures outside the lock and before the end is reported.
    child = {};
    lock.lock();
    if (key)
      report(*key, outcome);
  }
  // The first worker to leave a cancelled group empties the queue, so each skipped child is
  // reported once.
  if (cancelledLocked()) {
    for (const Child &skipped : queue_)
      if (skipped.reportKey)
        report(*skipped.reportKey, Outcome::skipped);
    queue_.clear();
  }
  --active_;
  finished_.push_back(self);
  idle_.notify_all();
}

void TaskGroup::report(std::int64_t key, Outcome outcome) {
  completions_.push_back({key, outcome});
  completed_.notify_all();
}

void TaskGroup::reapFinished(std::unique_lock<std::mutex> &) {
  // A finished worker touches nothing after marking itself, so joining it under the lock is
  // short and cannot deadlock.
  for (const auto &worker : finished_) {
    worker->join();
    workers_.erase(worker);
  }
  finished_.clear();
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  // Workers leave only with the queue empty, so none active also means none queued.
  idle_.wait(lock, [&] { return active_ == 0; });
  reapFinished(lock);
  if (failure_)
    std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool TaskGroup::cancelledLocked() const noexcept {
  // The failure counts before its stop request is made, which happens outside the lock.
  return failure_ != nullptr || stop_.stop_requested();
}

void TaskGroup::cancel() noexcept { stop_.request_stop(); }

bool TaskGroup::isCancelled() const noexcept { return stop_.stop_requested(); }

std::stop_token TaskGroup::stopToken() const noexcept { return stop_.get_token(); }

} // namespace vkl
