#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vkl::mlrt {

// Threads of asynchronous predictions; joined when the process ends so none outlives the
// runtime's statics.
class AsyncThreads {
public:
  // Runs `job` on a new thread, joining threads whose jobs have finished.
  void start(std::function<void()> job);
  ~AsyncThreads();

private:
  std::mutex mutex_;
  std::vector<std::thread> running_;
  std::vector<std::thread::id> done_;
};

// The process's one set of asynchronous prediction threads.
AsyncThreads &asyncThreads();

} // namespace vkl::mlrt
