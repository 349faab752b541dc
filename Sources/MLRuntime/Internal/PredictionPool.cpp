#include "MLRuntime/Internal/PredictionPool.hpp"

#include "MLRuntime/Processors.hpp"

#include <algorithm>
#include <system_error>

namespace vkl::mlrt {

namespace {
thread_local PredictionPool *tlWorkerOf = nullptr;
thread_local bool tlInsideMayWait = false;
} // namespace

PredictionPool::PredictionPool(size_t steadyWorkers)
    : steadyWorkers_(std::max<size_t>(steadyWorkers, 1)) {}

PredictionPool::~PredictionPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.swap(workers_);
  }
  wake_.notify_all();
  for (auto &t : all)
    t.join();
}

bool PredictionPool::growLocked() {
  const size_t idle = threads_ - busy_;
  if (queue_.size() <= idle)
    return true;
  if (threads_ >= steadyWorkers_ && waiting_ < threads_)
    return true; // a worker that is not waiting takes the job when it is free
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error &) {
    return false;
  }
  ++threads_;
  return true;
}

void PredictionPool::reapLocked(std::vector<std::thread> &finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto gone = std::find(retired_.begin(), retired_.end(), it->get_id());
    if (gone == retired_.end()) {
      ++it;
      continue;
    }
    retired_.erase(gone);
    finished.push_back(std::move(*it));
    it = workers_.erase(it);
  }
}

void PredictionPool::start(std::function<void()> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    reapLocked(finished);
    queue_.push_back(std::move(job));
    if (!growLocked() && threads_ == 0) {
      queue_.pop_back();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "no thread for an asynchronous prediction");
    }
  }
  wake_.notify_one();
  for (auto &t : finished)
    t.join();
}

void PredictionPool::work() {
  tlWorkerOf = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_)
        return;
      if (threads_ > steadyWorkers_) {
        --threads_;
        retired_.push_back(std::this_thread::get_id());
        return;
      }
      wake_.wait(lock);
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr; // its captures die outside the lock as well
    lock.lock();
    --busy_;
  }
}

PredictionPool::MayWait::MayWait() : pool_(tlInsideMayWait ? nullptr : tlWorkerOf) {
  if (!pool_)
    return;
  tlInsideMayWait = true;
  std::lock_guard lock(pool_->mutex_);
  ++pool_->waiting_;
  // Without a thread the queued jobs wait for this one to finish, as they would have anyway.
  pool_->growLocked();
}

PredictionPool::MayWait::~MayWait() {
  if (!pool_)
    return;
  tlInsideMayWait = false;
  std::lock_guard lock(pool_->mutex_);
  --pool_->waiting_;
}

PredictionPool &predictionPool() {
  // One steady worker per CPU this process may use: under taskset or a cpuset, more would only
  // share those CPUs.
  static PredictionPool pool(static_cast<size_t>(usableProcessorCount()));
  return pool;
}

} // namespace vkl::mlrt
