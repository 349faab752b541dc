#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vkl::lm {

// A fixed set of threads that share the tasks of one `run` with the calling thread. One caller
// at a time (a decoder runs one generation at a time).
class WorkerPool {
public:
  // `threads` counts the caller; 1 runs everything on the caller.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  int threadCount() const { return static_cast<int>(workers_.size()) + 1; }
  // Calls `task(i)` for every i below `count`, spread over the threads; returns when all ended.
  // `task` must not throw.
  void run(size_t count, const std::function<void(size_t)> &task);

private:
  void work();
  // Runs tasks of the current round until none is left.
  void take();

  std::vector<std::thread> workers_;
  std::mutex state_;
  std::condition_variable started_;
  std::condition_variable finished_;
  const std::function<void(size_t)> *task_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_ = 0;
  size_t busy_ = 0;
  unsigned long round_ = 0;
  bool stopping_ = false;
};

} // namespace vkl::lm
