#pragma once

#include "Inference/InferenceSession.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace vkl {

// Spreads indexed work over several sessions.
struct ParallelRuns {
  using Body = std::function<void(int64_t index, const std::shared_ptr<InferenceSession> &session,
                                  std::stop_token stop)>;

  // Runs `body` for every index 0..count-1, each on a thread of its own, index i on session
  // i % sessions.size(), started in increasing order with at most depth(session) bodies running
  // on a session; launching pauses at the first session that is busy. The first failure cancels
  // the rest (their stop token is set, no new index starts) and is rethrown once every started
  // body has ended. Bodies inherit the caller's task-local values (the device id). Returns at
  // once for count < 1 or no sessions.
  static void run(int64_t count, const std::vector<std::shared_ptr<InferenceSession>> &sessions,
                  const Body &body);

  // VKL_RUN_DEPTH when it reads as a decimal integer above 0 (read at every call), else 4 for a
  // concurrent session and 1 for another.
  static int64_t depth(const InferenceSession &session);
};

} // namespace vkl
