/*
 * Runs each job on its own thread, which records its id when done so a later start can join it.
 */
#include "MLRuntime/Internal/AsyncThreads.hpp"

#include <algorithm>

namespace vkl::mlrt {

void AsyncThreads::start(std::function<void()> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (std::find(done_.begin(), done_.end(), it->get_id()) != done_.end()) {
        // The id is dropped too, since a new thread may reuse it after the join.
        done_.erase(std::find(done_.begin(), done_.end(), it->get_id()));
        finished.push_back(std::move(*it));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    running_.emplace_back([this, job = std::move(job)] {
      job();
      std::lock_guard lock(mutex_);
      done_.push_back(std::this_thread::get_id());
    });
  }
  for (auto &t : finished)
    t.join();
}
AsyncThreads::~AsyncThreads() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(running_);
  }
  // Joined with the mutex released, because each thread still locks it to record its id.
  for (auto &t : all)
    t.join();
}

AsyncThreads &asyncThreads() {
  static AsyncThreads threads;
  return threads;
}

} // namespace vkl::mlrt
