#include "Inference/ParallelRuns.hpp"

#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/Integers.hpp"
#include "PlatformSupport/TaskGroup.hpp"

#include <algorithm>
#include <exception>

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
  // Never more bodies at once than indices, whatever the depths add up to.
  int64_t bound = 0;
  for (size_t k = 0; k < n; ++k) {
    depths[k] = depth(*sessions[k]);
    bound += std::min(depths[k], count - bound);
  }

  // Every body has a thread of its own (the group's bound is never reached), so a body that
  // waits for another's prediction never starves it. The launch order and the per-session
  // depths are kept here, on the calling thread, from the group's completions.
  TaskGroup group(static_cast<size_t>(bound));
  std::vector<int64_t> busy(n, 0);
  int64_t next = 0;
  int64_t running = 0;
  std::exception_ptr startFailure;
  while (true) {
    while (!group.isCancelled() && next < count) {
      const size_t k = static_cast<size_t>(next % static_cast<int64_t>(n));
      if (busy[k] >= depths[k])
        break;
      const int64_t index = next;
      try {
        if (!group.spawnReporting(index, [&body, &sessions, index, k](std::stop_token stop) {
              body(index, sessions[k], stop);
            }))
          break;
      } catch (...) {
        // No thread for this index: a failure like a body's, after the others have ended.
        startFailure = std::current_exception();
        group.cancel();
        break;
      }
      ++busy[k];
      ++running;
      ++next;
    }
    if (running == 0)
      break;
    const TaskGroup::Completion done = group.nextCompletion();
    --busy[static_cast<size_t>(done.key % static_cast<int64_t>(n))];
    --running;
  }
  // A start is only tried while no body has failed, so its failure came first when there is one.
  try {
    group.wait();
  } catch (...) {
    if (!startFailure)
      throw;
  }
  if (startFailure)
    std::rethrow_exception(startFailure);
}

} // namespace vkl
