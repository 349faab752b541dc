#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vkl::mlrt {

// The workers of asynchronous predictions: up to one per core, started when work arrives and
// reused by the next job, so a stream of predictions starts no thread per prediction.
//
// A job may run code that waits on other jobs (a completion, the test hook); it says so with a
// `MayWait` scope. While every worker sits in such a scope and jobs are left waiting, the
// pool starts one more worker, so work that waits on other work never exhausts it. Workers beyond
// the steady count leave as soon as the queue is empty.
class PredictionPool {
public:
  explicit PredictionPool(size_t steadyWorkers);
  // Runs every queued job, then joins the workers.
  ~PredictionPool();
  PredictionPool(const PredictionPool &) = delete;
  PredictionPool &operator=(const PredictionPool &) = delete;

  // Queues `job`, which must not throw. Throws std::system_error only when the pool has no
  // worker and none can be started (the job is then dropped). Thread-safe.
  void start(std::function<void()> job);

  // Marks code on a worker of this pool that may wait on other jobs; a no-op on other threads.
  class MayWait {
  public:
    MayWait();
    ~MayWait();
    MayWait(const MayWait &) = delete;
    MayWait &operator=(const MayWait &) = delete;

  private:
    PredictionPool *pool_;
  };

private:
  void work();
  // Starts a worker when queued jobs outnumber idle workers and either the pool is below its
  // steady count or every worker is waiting. Returns false when a thread could not start.
  bool growLocked();
  void reapLocked(std::vector<std::thread> &finished);

  const size_t steadyWorkers_;
  std::mutex mutex_; // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> retired_;
  size_t threads_ = 0; // workers not retired
  size_t busy_ = 0;    // workers running a job
  size_t waiting_ = 0; // busy workers inside a MayWait scope
  bool stopping_ = false;
};

// The process's pool of asynchronous prediction workers, one steady worker per usable CPU.
PredictionPool &predictionPool();

} // namespace vkl::mlrt
