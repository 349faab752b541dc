// The decoder's pool: `threads` counts the calling thread, which shares every round's tasks.

#include "LanguageModel/Internal/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using vkl::lm::WorkerPool;

// The threads this process has now.
std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A joined thread can stay listed for a moment after it ends (on a loaded machine, long enough to
// be counted): waits up to two seconds for `done()`.
template <class F> void waitBriefly(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The count once it is `expected`, or after two seconds.
std::size_t threadsOnceAt(std::size_t expected) {
  waitBriefly([&] { return processThreads() == expected; });
  return processThreads();
}

TEST(WorkerPoolTests, StartsOneThreadFewerThanItCounts) {
  // A thread started and ended first: a thread a runtime starts beside the process's first one
  // (ThreadSanitizer's) is then counted in `before`; the first thread's own entry gone first.
  pid_t first = 0;
  std::thread([&] { first = gettid(); }).join();
  const std::filesystem::path firstEntry = "/proc/self/task/" + std::to_string(first);
  waitBriefly([&] { return !std::filesystem::exists(firstEntry); });
  const std::size_t before = processThreads();
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    {
      WorkerPool pool(threads);
      EXPECT_EQ(pool.threadCount(), threads);
      const std::size_t started = before + static_cast<std::size_t>(threads) - 1;
      EXPECT_EQ(threadsOnceAt(started), started);
      // Each task runs once, on the pool's threads or the caller; a round after a round too.
      for (int round = 0; round < 3; ++round) {
        std::vector<std::atomic<int>> runs(200);
        std::mutex seenLock;
        std::set<std::thread::id> seen;
        pool.run(runs.size(), [&](std::size_t i) {
          ++runs[i];
          const std::lock_guard guard(seenLock);
          seen.insert(std::this_thread::get_id());
        });
        for (const auto &count : runs)
          ASSERT_EQ(count.load(), 1);
        EXPECT_LE(seen.size(), static_cast<std::size_t>(threads));
      }
    }
    EXPECT_EQ(threadsOnceAt(before), before);
  }
}

TEST(WorkerPoolTests, APoolOfOneRunsEveryTaskOnTheCaller) {
  WorkerPool pool(1);
  std::vector<std::thread::id> ranOn(100);
  pool.run(ranOn.size(), [&](std::size_t i) { ranOn[i] = std::this_thread::get_id(); });
  for (const std::thread::id &id : ranOn)
    EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace
