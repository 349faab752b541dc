/*
 * Checks how ParallelRuns spreads indexed bodies over sessions and how InferenceContext carries a
 * device id into them. Fake sessions mostly take the place of models, since scheduling here
 * depends on their concurrency flag. Some bodies block on a script or a stop token, so a test
 * decides when a session becomes free and can watch which index starts next. VKL_RUN_DEPTH is set
 * or cleared where the number of simultaneous bodies matters, because an inherited value would
 * change the schedule.
 */
#include "Inference/CoreMLSession.hpp"
#include "Inference/InferenceContext.hpp"
#include "Inference/ParallelRuns.hpp"
#include "TinyModels/TinyModels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

using vkl::InferenceSession;
using vkl::ParallelRuns;

// Answers at once with no outputs. Its run override hides the base class's two-argument overload,
// which therefore has to be called through an InferenceSession pointer.
class FakeSession : public InferenceSession {
public:
  explicit FakeSession(bool concurrent) : concurrent_(concurrent) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &, const std::vector<std::string> &,
                               const std::optional<std::string> &deviceId) override {
    lastDeviceId = deviceId;
    return {};
  }
  bool runsConcurrently() const override { return concurrent_; }
  std::optional<std::string> lastDeviceId;

private:
  bool concurrent_;
};

// Leaves the variable unset at the end, whatever it held before. Only the pointer to the name is
// kept, so the name must outlive the object, as a string literal does.
class ScopedEnvironment {
public:
  ScopedEnvironment(const char *name, const char *value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvironment() { ::unsetenv(name_); }

private:
  const char *name_;
};

TEST(ParallelRunsTests, DepthReadsOnlyStrictPositiveIntegers) {
  struct Case {
    const char *name;
    const char *value;
    int64_t concurrent;
    int64_t serial;
  };
  // Without a usable value the depth is 4 for a concurrent session and 1 for a serial one; a
  // usable value applies to both. 9223372036854775808 is one more than INT64_MAX and falls back to
  // the default instead of being clamped.
  const Case cases[] = {
      {"unset", nullptr, 4, 1},
      {"zero", "0", 4, 1},
      {"negative", "-2", 4, 1},
      {"letters", "abc", 4, 1},
      {"empty", "", 4, 1},
      {"leading space", " 3", 4, 1},
      {"trailing space", "3 ", 4, 1},
      {"plus sign", "+3", 3, 3},
      {"plain", "7", 7, 7},
      {"sign alone", "+", 4, 1},
      {"past 64 bits", "9223372036854775808", 4, 1},
      {"largest", "9223372036854775807", INT64_MAX, INT64_MAX},
  };
  const FakeSession concurrent(true), serial(false);
  vkl::testing::TemporaryFolder folder;
  const vkl::CoreMLSession coreML(
      vkl::testing::writeModel(folder.path(), "doubler", vkl::testing::kDoubler).string(),
      vkl::ComputeUnits::all);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnvironment environment("VKL_RUN_DEPTH", c.value);
    EXPECT_EQ(ParallelRuns::depth(coreML), c.concurrent);
    EXPECT_EQ(ParallelRuns::depth(concurrent), c.concurrent);
    EXPECT_EQ(ParallelRuns::depth(serial), c.serial);
  }
}

// Records the order of starts and lets the test finish bodies one by one.
struct Script {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int64_t> started;
  std::set<int64_t> released;

  // Released indices stay in the set, so a release that comes before the body starts waiting is
  // not lost.
  void body(int64_t index) {
    std::unique_lock guard(lock);
    started.push_back(index);
    changed.notify_all();
    changed.wait(guard, [&] { return released.count(index) > 0; });
  }
  void waitForStarts(size_t n) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return started.size() >= n; });
  }
  void release(int64_t index) {
    const std::lock_guard guard(lock);
    released.insert(index);
    changed.notify_all();
  }
  // Launch order is fixed, but two bodies may record their start in either order.
  std::vector<int64_t> startedNow() {
    const std::lock_guard guard(lock);
    auto sorted = started;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

// Index i goes to session i modulo 2, and indices are launched in order. A serial session takes
// one body at a time, so once 0 and 1 have started, freeing b does not help: 2 needs a, and 3 may
// not overtake it.
TEST(ParallelRunsTests, LaunchingWaitsForTheBusySessionOfTheNextIndex) {
  const ScopedEnvironment environment("VKL_RUN_DEPTH", nullptr);
  const auto a = std::make_shared<FakeSession>(false);
  const auto b = std::make_shared<FakeSession>(false);
  Script script;
  // Sized before the run so that each body writes its own element and needs no lock; the values
  // are read after the join.
  std::vector<const InferenceSession *> sessionOf(5);
  std::thread runner([&] {
    ParallelRuns::run(5, {a, b}, [&](int64_t index, const auto &session, std::stop_token) {
      sessionOf[static_cast<size_t>(index)] = session.get();
      script.body(index);
    });
  });
  script.waitForStarts(2);
  EXPECT_EQ(script.startedNow(), (std::vector<int64_t>{0, 1}));
  script.release(1);
  // Index 2 belongs to a, which is still busy with 0: nothing new may start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(script.startedNow().size(), 2u);
  script.release(0);
  script.waitForStarts(4); // 2 on a, 3 on b
  EXPECT_EQ(script.startedNow(), (std::vector<int64_t>{0, 1, 2, 3}));
  script.release(2);
  script.release(3);
  script.waitForStarts(5);
  script.release(4);
  runner.join();
  EXPECT_EQ(script.startedNow(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(sessionOf[i], i % 2 == 0 ? a.get() : b.get()) << i;
}

TEST(ParallelRunsTests, FirstFailureCancelsTheRestAndIsReportedAfterAllEnd) {
  // Depth 2 is needed: index 0 waits for a stop that only index 1 brings about by throwing, so at
  // depth 1 the run would never end.
  const ScopedEnvironment environment("VKL_RUN_DEPTH", "2");
  const auto session = std::make_shared<FakeSession>(true);
  std::atomic<int> running{0}, ended{0}, started{0};
  std::atomic<bool> sawStop{false};
  try {
    ParallelRuns::run(100, {session}, [&](int64_t index, const auto &, std::stop_token stop) {
      ++started;
      ++running;
      if (index == 1) {
        // The counters are settled before the throw, which skips the lines at the end of the body.
        // A running count above 0 after the catch would mean the failure was reported while a body
        // was still active.
        --running;
        ++ended;
        throw std::runtime_error("index 1 failed");
      }
      while (!stop.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sawStop = true;
      --running;
      ++ended;
    });
    ADD_FAILURE() << "no failure reported";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "index 1 failed");
  }
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(ended.load(), started.load());
  EXPECT_TRUE(sawStop.load());
  EXPECT_LT(started.load(), 100);
}

TEST(ParallelRunsTests, FinishedChildrenDoNotPileUp) {
  // A thread that has ended but is not joined keeps its stack mapped (megabytes each). Joined
  // threads hand their stacks back to the C library, which reuses them for the next thread, so
  // a long run touches only a few distinct stacks; a pile-up gives every body a new one. (The
  // process's virtual size is no measure: malloc arenas grow it by 64 MiB steps.)
  const ScopedEnvironment environment("VKL_RUN_DEPTH", "1");
  constexpr int64_t kCount = 300;
  std::vector<uintptr_t> stacks(kCount);
  ParallelRuns::run(kCount, {std::make_shared<FakeSession>(true)},
                    [&](int64_t index, const auto &, std::stop_token) {
                      const int local = 0;
                      // Shifting by 20 bits drops the position within a 1 MiB block, so bodies on
                      // a reused stack give the same or a neighbouring number. At depth 1 the 300
                      // bodies run one after another, and the limit of 32 leaves room above the
                      // few stacks expected.
                      stacks[static_cast<size_t>(index)] =
                          reinterpret_cast<uintptr_t>(&local) >> 20;
                    });
  const std::set<uintptr_t> distinct(stacks.begin(), stacks.end());
  EXPECT_LT(distinct.size(), 32u);
}

// A zero or negative count and an empty session list are no-ops: run returns without calling the
// body and without an error.
TEST(ParallelRunsTests, NothingRunsWithoutWorkOrSessions) {
  std::atomic<int> calls{0};
  const auto body = [&](int64_t, const auto &, std::stop_token) { ++calls; };
  ParallelRuns::run(0, {std::make_shared<FakeSession>(true)}, body);
  ParallelRuns::run(-3, {std::make_shared<FakeSession>(true)}, body);
  ParallelRuns::run(5, {}, body);
  EXPECT_EQ(calls.load(), 0);
}

TEST(ParallelRunsTests, BodiesSeeTheCallersDeviceId) {
  const auto session = std::make_shared<FakeSession>(true);
  std::mutex lock;
  std::vector<std::optional<std::string>> seen;
  // The id is bound on the calling thread around the whole run, and the bodies must find it too,
  // though they run on threads of their own.
  vkl::InferenceContext::withDeviceId("device-7", [&] {
    ParallelRuns::run(6, {session}, [&](int64_t, const auto &s, std::stop_token) {
      s->run({}, {}); // the overload that takes the context's device id
      const std::lock_guard guard(lock);
      seen.push_back(vkl::InferenceContext::deviceId());
    });
  });
  ASSERT_EQ(seen.size(), 6u);
  for (const auto &id : seen)
    EXPECT_EQ(id, std::optional<std::string>("device-7"));
  EXPECT_EQ(session->lastDeviceId, std::optional<std::string>("device-7"));
  EXPECT_FALSE(vkl::InferenceContext::deviceId().has_value());
}

TEST(InferenceContextTests, WithDeviceIdBindsForTheBodyAndReturnsItsResult) {
  EXPECT_FALSE(vkl::InferenceContext::deviceId().has_value());
  // Long enough to live on the heap, so a result that is not handed back by value shows.
  const std::string tail(64, 'x');
  const std::string result = vkl::InferenceContext::withDeviceId(
      "device-9", [&] { return *vkl::InferenceContext::deviceId() + tail; });
  EXPECT_EQ(result, "device-9" + tail);
  // An inner binding of nullopt hides the outer id instead of inheriting it.
  const auto nested = vkl::InferenceContext::withDeviceId("outer", [] {
    return vkl::InferenceContext::withDeviceId(std::nullopt,
                                               [] { return vkl::InferenceContext::deviceId(); });
  });
  EXPECT_FALSE(nested.has_value());
  const auto named = [] { return vkl::InferenceContext::deviceId(); };
  EXPECT_EQ(vkl::InferenceContext::withDeviceId("named", named),
            std::optional<std::string>("named"));
  // The binding must be undone when the body throws as well; the check that follows would
  // otherwise find "failing".
  EXPECT_THROW(vkl::InferenceContext::withDeviceId(
                   "failing", []() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  EXPECT_FALSE(vkl::InferenceContext::deviceId().has_value());
  EXPECT_EQ(vkl::InferenceContext::withCallGroup([] { return 5; }), 5);
  EXPECT_EQ(vkl::InferenceContext::withCallGroup("group", [] { return 6; }), 6);
  EXPECT_EQ(vkl::InferenceContext::callGroup(), nullptr);
}

// Each thread reads its own id 100 times while the others may have theirs bound. An id kept in one
// place for the whole process would show up as mismatches.
TEST(ParallelRunsTests, ConcurrentCallersKeepTheirOwnDeviceIds) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string id = "device-" + std::to_string(t);
      vkl::InferenceContext::withDeviceId(id, [&] {
        for (int i = 0; i < 100; ++i)
          if (vkl::InferenceContext::deviceId() != id)
            ++mismatches;
      });
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
