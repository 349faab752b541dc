/*
 * Tests a loader that builds a value on first use, shares one build between threads and reports
 * its progress, and a helper that runs a function on another thread and waits for it. Loads are
 * held at a gate, so callers can pile up while a build is still running. The other tests record
 * the fractions an observer hears and compare them with the exact sequence expected.
 */
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformSupport/BlockingValue.hpp"
#include "PlatformSupport/LazyLoader.hpp"

namespace vkl {
namespace {

// A gate the test opens when it wants a load to finish.
class Gate {
public:
  // The gate stays open once opened, so a load that starts later passes straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a gate opened before anyone waits.
    changed_.wait(lock, [this] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(LazyLoaderTests, SixteenThreadsShareOneLoad) {
  std::atomic<int> builds = 0;
  Gate gate;
  LazyLoader<std::shared_ptr<int>> loader([&](const auto &) {
    ++builds;
    gate.wait();
    return std::make_shared<int>(42);
  });
  constexpr int kThreads = 16;
  std::latch started(kThreads);
  std::vector<std::shared_ptr<int>> values(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      started.count_down();
      values[static_cast<std::size_t>(i)] = loader.value();
    });
  // The latch shows that the threads have started, not that they are already inside value(). A
  // thread arriving after the load gets the stored value, so the count of one build holds either
  // way.
  started.wait();
  gate.open();
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(builds, 1);
  for (const auto &v : values) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, values[0]); // the very same value, not an equal one
  }
  EXPECT_EQ(loader.value(), values[0]);
  EXPECT_EQ(builds, 1);
}

TEST(LazyLoaderTests, AFailedLoadIsForgotten) {
  int attempts = 0;
  LazyLoader<int> loader([&](const auto &) {
    if (++attempts == 1)
      throw std::runtime_error("offline");
    return 7;
  });
  try {
    loader.value();
    FAIL() << "the first load should fail";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "offline");
  }
  EXPECT_EQ(loader.value(), 7);
  // The second call reuses the 7, so attempts stays at 2: one failure and one success.
  EXPECT_EQ(loader.value(), 7);
  EXPECT_EQ(attempts, 2);
}

TEST(LazyLoaderTests, JoinersOfAFailedLoadAllSeeItsError) {
  Gate gate;
  std::atomic<int> attempts = 0;
  // The return type is spelled out because a body that only throws would be deduced as void.
  LazyLoader<int> loader([&](const auto &) -> int {
    ++attempts;
    gate.wait();
    throw std::runtime_error("broken");
  });
  constexpr int kThreads = 4;
  std::latch started(kThreads);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      started.count_down();
      try {
        loader.value();
      } catch (const std::runtime_error &) {
        ++failures;
      }
    });
  started.wait();
  gate.open();
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failures, kThreads);
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, kThreads); // a late caller may start a fresh load after the failure
}

TEST(LazyLoaderTests, ObserversSeeAnIncreasingFractionEndingWithOne) {
  LazyLoader<int> loader([](const auto &progress) {
    // Reports that do not exceed the highest so far are dropped, here 0.2, the second 0.3 and 0.4.
    // The loader adds the 0.0 at the start and the 1.0 at the end.
    for (const double f : {0.1, 0.3, 0.2, 0.3, 0.5, 0.4, 0.9})
      progress(f);
    return 1;
  });
  std::vector<double> seen;
  loader.run([&](double f) { seen.push_back(f); });
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.1, 0.3, 0.5, 0.9, 1.0}));

  // After the load, a new observer gets the fraction reached, then 1.
  seen.clear();
  loader.run([&](double f) { seen.push_back(f); });
  EXPECT_EQ(seen, (std::vector<double>{0.9, 1.0}));
}

TEST(LazyLoaderTests, ProgressFromManyThreadsStaysIncreasing) {
  LazyLoader<int> loader([](const auto &progress) {
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t)
      reporters.emplace_back([&progress, t] {
        // The four threads report distinct values that interleave, from 0 up to (199 * 4 + 3) /
        // 1000 = 0.799.
        for (int i = 0; i < 200; ++i)
          progress((i * 4 + t) / 1000.0);
      });
    for (auto &r : reporters)
      r.join();
    return 1;
  });
  std::vector<double> seen;
  // The vector has no lock, so this also relies on the loader not calling the observer from two
  // threads at once.
  loader.run([&](double f) { seen.push_back(f); });
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_LT(seen[i - 1], seen[i]) << "at " << i;
  EXPECT_EQ(seen.back(), 1.0);
}

TEST(LazyLoaderTests, AFailedRunRethrowsAndTheNextStartsFromItsFraction) {
  int attempts = 0;
  LazyLoader<int> loader([&](const auto &progress) {
    // Reported before the throw, so the failed attempt leaves 0.4 behind for the next observer.
    progress(0.4);
    if (++attempts == 1)
      throw std::runtime_error("no network");
    progress(0.7);
    return 3;
  });
  std::vector<double> first;
  EXPECT_THROW(loader.run([&](double f) { first.push_back(f); }), std::runtime_error);
  // No 1.0 follows, since the load did not finish.
  EXPECT_EQ(first, (std::vector<double>{0.0, 0.4}));
  std::vector<double> second;
  loader.run([&](double f) { second.push_back(f); });
  // The fraction the failed load reached, then the fresh load, which starts again from 0.
  EXPECT_EQ(second, (std::vector<double>{0.4, 0.4, 0.7, 1.0}));
}

TEST(LazyLoaderTests, ARunAfterTheLoadHearsTheReachedFractionThenOne) {
  int builds = 0;
  LazyLoader<int> loader([&](const auto &progress) {
    ++builds;
    progress(0.5);
    return 1;
  });
  // Loads without an observer; the fraction 0.5 must be remembered all the same.
  EXPECT_EQ(loader.value(), 1);
  std::vector<double> seen;
  loader.run([&](double f) { seen.push_back(f); });
  EXPECT_EQ(seen, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(builds, 1);
}

TEST(BlockingValueTests, RunsOnAnotherThreadAndReturnsTheValue) {
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  const int value = blockingValue([&] {
    // Written on the other thread and read here without a lock, which works because blockingValue
    // returns only after the function has finished.
    worker = std::this_thread::get_id();
    return 5;
  });
  EXPECT_EQ(value, 5);
  EXPECT_NE(worker, caller);

  // A unique_ptr cannot be copied, so this compiles only if the argument is moved all the way into
  // the function.
  auto owned = std::make_unique<std::string>("handed over");
  const std::string moved =
      blockingValue(std::move(owned), [](std::unique_ptr<std::string> s) { return *s + " once"; });
  EXPECT_EQ(moved, "handed over once");
}

} // namespace
} // namespace vkl
