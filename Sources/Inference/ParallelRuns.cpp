#include "Inference/ParallelRuns.hpp"

#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/Integers.hpp"
#include "PlatformSupport/TaskLocal.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vkl {
namespace {

constexpr int64_t kConcurrentDepth = 4;

} // namespace

int64_t ParallelRuns::depth(const InferenceSession &session) {
  if (const auto setting = environmentVariable("VKL_RUN_DEPTH")) {
    if (const auto value = parseInteger(*setting); value && *value > 0)
      return *value;
  }
  return session.runsConcurrently() ? kConcurrentDepth : 1;
}

void ParallelRuns::run(int64_t count,
                       const std::vector<std::shared_ptr<InferenceSession>> &sessions,
                       const Body &body) {
  if (count < 1 || sessions.empty())
    return;
  const size_t n = sessions.size();
  std::vector<int64_t> depths(n);
  for (size_t k = 0; k < n; ++k)
    depths[k] = depth(*sessions[k]);

  struct Finished {
    int64_t index;
    size_t session;
    std::exception_ptr failure;
  };
  std::mutex lock; // guards `finished`
  std::condition_variable changed;
  std::deque<Finished> finished;
  std::stop_source stop;
  // Each child is joined as soon as it reports, so a long run holds no more threads than it
  // has bodies in flight.
  std::map<int64_t, std::jthread> children;
  const TaskLocalValues inherited = TaskLocalValues::current();

  std::vector<int64_t> busy(n, 0);
  int64_t next = 0;
  int64_t running = 0;
  std::exception_ptr firstFailure;
  const auto fail = [&](std::exception_ptr failure) {
    if (!firstFailure) {
      firstFailure = std::move(failure);
      stop.request_stop();
    }
  };

  while (true) {
    while (!firstFailure && next < count) {
      const size_t k = static_cast<size_t>(next % static_cast<int64_t>(n));
      if (busy[k] >= depths[k])
        break;
      const int64_t index = next;
      try {
        // The slot first, so that nothing can fail once the thread runs.
        auto &child = children[index];
        child = std::jthread([&, index, k] {
          const TaskLocalValues::Scope scope(inherited);
          std::exception_ptr failure;
          try {
            body(index, sessions[k], stop.get_token());
          } catch (...) {
            failure = std::current_exception();
          }
          const std::lock_guard guard(lock);
          finished.push_back({index, k, failure});
          changed.notify_all();
        });
      } catch (...) {
        // No thread for this index: a failure like a body's, after the others have ended.
        children.erase(index);
        fail(std::current_exception());
        break;
      }
      ++busy[k];
      ++running;
      ++next;
    }
    if (running == 0)
      break;
    Finished done;
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return !finished.empty(); });
      done = finished.front();
      finished.pop_front();
    }
    children.erase(done.index); // the child has reported; joining it is immediate
    --busy[done.session];
    --running;
    if (done.failure)
      fail(done.failure);
  }
  if (firstFailure)
    std::rethrow_exception(firstFailure);
}

} // namespace vkl
