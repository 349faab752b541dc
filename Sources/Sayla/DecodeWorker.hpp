#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vkl::sayla {

// The serial queue that runs all decoding of one pipeline: one worker thread, named after the
// queue, runs the submitted jobs one at a time in submission order.
class DecodeWorker {
public:
  static constexpr const char *queueLabel = "sayla.decode";

  DecodeWorker();
  // Runs the jobs still queued, then ends the thread. Must not be called from a job.
  ~DecodeWorker();
  DecodeWorker(const DecodeWorker &) = delete;
  DecodeWorker &operator=(const DecodeWorker &) = delete;

  // Queues `job` and returns its outcome (its value or its exception). Thread-safe.
  template <class F> auto submit(F job) -> std::future<std::invoke_result_t<F>> {
    using Result = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  // Whether the calling thread is this worker's thread. Thread-safe.
  bool isCurrent() const noexcept { return std::this_thread::get_id() == threadId_; }

private:
  void enqueue(std::function<void()> job);
  void drain();

  std::mutex queueLock_; // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

} // namespace vkl::sayla
