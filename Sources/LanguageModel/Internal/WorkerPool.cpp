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
  next_ = 0;
  busy_ = workers_.size();
  ++round_;
  started_.notify_all();
  while (next_ < count_) {
    const size_t i = next_++;
    lock.unlock();
    task(i);
    lock.lock();
  }
  finished_.wait(lock, [&] { return busy_ == 0; });
  task_ = nullptr;
}

void WorkerPool::work() {
  unsigned long seen = 0;
  std::unique_lock lock(state_);
  for (;;) {
    started_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_)
      return;
    seen = round_;
    while (next_ < count_) {
      const size_t i = next_++;
      lock.unlock();
      (*task_)(i);
      lock.lock();
    }
    if (--busy_ == 0)
      finished_.notify_one();
  }
}

} // namespace vkl::lm
