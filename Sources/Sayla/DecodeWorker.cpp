/*
 * Runs queued jobs one at a time on a thread it owns. enqueue() and the destructor change shared
 * state under one lock and then wake the thread; drain() loops there until stopping is set and the
 * queue is empty.
 */
#include "Sayla/DecodeWorker.hpp"

#include <pthread.h>

namespace vkl::sayla {

DecodeWorker::DecodeWorker() {
  // drain() uses the lock, queue and flag at once, so the thread starts only after those members
  // are built.
  thread_ = std::thread([this] { drain(); });
  threadId_ = thread_.get_id();
  pthread_setname_np(thread_.native_handle(), queueLabel);
}

DecodeWorker::~DecodeWorker() {
  {
    const std::lock_guard lock(queueLock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DecodeWorker::enqueue(std::function<void()> job) {
  {
    const std::lock_guard lock(queueLock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DecodeWorker::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queueLock_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue here can only mean stopping; jobs still queued at shutdown run first.
      if (jobs_.empty())
        return;
      // The job is moved out so that it runs without the lock, and a long one does not block
      // enqueue().
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Jobs come from submit(), whose packaged task keeps any exception for the caller.
    job();
  }
}

} // namespace vkl::sayla
