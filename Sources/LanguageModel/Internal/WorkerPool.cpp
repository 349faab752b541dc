#include "LanguageModel/Internal/WorkerPool.hpp"

namespace vkl::lm {

WorkerPool::WorkerPool(int threads) {
  for (int i = 1; i < threads; ++i)
    workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_);
    stopping_ = true;
  }
  started_.notify_all();
  for (std::thread &worker : workers_)
    worker.join();
}

void WorkerPool::run(size_t count, const std::function<void(size_t)> &task) {
  if (workers_.empty() || count <= 1) {
    for (size_t i = 0; i < count; ++i)
      task(i);
    return;
  }
  std::unique_lock lock(state_);
  task_ = &task;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  busy_ = workers_.size();
  ++round_;
  started_.notify_all();
  lock.unlock();
  take();
  lock.lock();
  finished_.wait(lock, [&] { return busy_ == 0; });
  task_ = nullptr;
}

void WorkerPool::take() {
  // Tasks are handed out by one atomic counter: a thread that had to sleep on a lock for each
  // task would, on a busy machine, wait for the scheduler far longer than the task takes.
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
    (*task_)(i);
}

void WorkerPool::work() {
  unsigned long seen = 0;
  std::unique_lock lock(state_);
  for (;;) {
    started_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_)
      return;
    seen = round_;
    lock.unlock();
    take();
    lock.lock();
    if (--busy_ == 0)
      finished_.notify_one();
  }
}

} // namespace vkl::lm
