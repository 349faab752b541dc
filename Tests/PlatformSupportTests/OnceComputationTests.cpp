/*
 * Checks a holder that stores the first value computed successfully. Callers that overlap share
 * one run and its value or exception, later calls get the stored value, and a failed run leaves
 * nothing stored, so the next call computes again. The tests count how often their lambdas run and
 * use latches and pauses to force the overlaps.
 */
#include "PlatformSupport/OnceComputation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vkl {
namespace {

using namespace std::chrono_literals;

TEST(OnceComputationTests, ConcurrentCallersShareOneRun) {
  OnceComputation<int> once;
  std::atomic<int> runs{0};
  std::latch start(16);
  std::vector<int> results(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[static_cast<std::size_t>(i)] = once.get([&] {
          ++runs;
          // Keeps the run in progress long enough for the other threads, let go together by the
          // latch, to reach get.
          std::this_thread::sleep_for(50ms);
          return 42;
        });
      });
  }
  EXPECT_EQ(runs.load(), 1);
  for (const int result : results)
    EXPECT_EQ(result, 42);
  EXPECT_EQ(once.value(), 42);
  // A second run would return 2, so 42 shows that the lambda was not called.
  EXPECT_EQ(once.get([&] { return ++runs; }), 42);
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceComputationTests, FailureIsForgottenAndTheNextCallerRetries) {
  OnceComputation<int> once;
  int runs = 0;
  EXPECT_THROW(once.get([&]() -> int {
    ++runs;
    throw std::runtime_error("offline");
  }),
               std::runtime_error);
  EXPECT_FALSE(once.value().has_value());
  EXPECT_EQ(once.get([&] {
    ++runs;
    return 7;
  }),
            7);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(once.value(), 7);
}

TEST(OnceComputationTests, CallersDuringAFailingRunShareItsFailure) {
  OnceComputation<int> once;
  std::atomic<int> runs{0};
  std::latch running(1), release(1);
  std::jthread first([&] {
    EXPECT_THROW(once.get([&]() -> int {
      ++runs;
      running.count_down();
      release.wait();
      throw std::runtime_error("failed");
    }),
                 std::runtime_error);
  });
  // The first caller must own the run before the second thread exists, or the second lambda could
  // become the shared run.
  running.wait();
  std::jthread second([&] {
    try {
      once.get([&] { return ++runs; });
      ADD_FAILURE() << "the shared run did not fail";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "failed");
    }
  });
  // Give the second caller time to join the run before it fails.
  std::this_thread::sleep_for(200ms);
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
}

} // namespace
} // namespace vkl
