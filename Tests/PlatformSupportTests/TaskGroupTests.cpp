/*
 * Checks a group that runs spawned bodies on other threads, up to a bound at once, and queues the
 * rest. The first failure, a stop of the parent token or leaving the scope by an exception cancels
 * the group: running bodies see their stop token and queued ones are dropped. Results come back
 * through wait, which rethrows the first failure, or through nextCompletion, one child at a time.
 * Task-local values pass from the spawning code to the child. Latches fix the order wherever a
 * test depends on it.
 */
#include "PlatformSupport/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>

namespace vkl {
namespace {

using namespace std::chrono_literals;

// The text given here is what get returns wherever no binding is in force.
const TaskLocal<std::string> kDeviceID{"none"};

TEST(TaskGroupTests, ChildrenInheritTaskLocalValues) {
  std::string seenByChild, seenByGrandchild, seenUnbound;
  kDeviceID.withValue("gpu-1", [&] {
    TaskGroup group;
    group.spawn([&](std::stop_token) {
      seenByChild = kDeviceID.get();
      TaskGroup inner;
      // The binding covers only the spawn, and the wait comes after it has ended. The child may
      // start later than that, so it has to carry the value that was bound when it was spawned.
      kDeviceID.withValue("gpu-2", [&] {
        inner.spawn([&](std::stop_token) { seenByGrandchild = kDeviceID.get(); });
      });
      inner.wait();
    });
    group.wait();
  });
  TaskGroup group;
  group.spawn([&](std::stop_token) { seenUnbound = kDeviceID.get(); });
  group.wait();
  EXPECT_EQ(seenByChild, "gpu-1");
  EXPECT_EQ(seenByGrandchild, "gpu-2");
  EXPECT_EQ(seenUnbound, "none");
  EXPECT_EQ(kDeviceID.get(), "none");
}

TEST(TaskGroupTests, TaskLocalBindingEndsWhenItsBodyThrows) {
  EXPECT_THROW(kDeviceID.withValue("x", []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(kDeviceID.get(), "none");
  EXPECT_EQ(kDeviceID.withValue("y", [] { return kDeviceID.get(); }), "y");
}

TEST(TaskGroupTests, RunsAtMostTheBoundAtOnce) {
  struct Case {
    const char *name;
    std::size_t maxParallel;
    std::size_t expectedPeak;
  };
  const Case cases[] = {
      {"bound of three", 3, 3}, {"bound of one", 1, 1}, {"zero counts as one", 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> active{0}, peak{0}, done{0};
    TaskGroup group(c.maxParallel);
    for (int i = 0; i < 12; ++i)
      group.spawn([&](std::stop_token) {
        const int now = ++active;
        // Raises the peak to now unless it is higher already. A failed exchange reloads seen, so
        // the loop ends once this value is stored or another thread has stored one at least as
        // high.
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Stay until the bound is reached, so that a slow start cannot hide a missing bound.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // With a bound of three, the first two bodies wait here until the third lifts the peak to
        // 3. The deadline turns a group that runs too few at once into a failed check instead of a
        // hang.
        while (static_cast<std::size_t>(peak.load()) < c.expectedPeak &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        // Staying active a little longer gives a body started beyond the bound the chance to
        // overlap and push the peak too high.
        std::this_thread::sleep_for(2ms);
        --active;
        ++done;
      });
    group.wait();
    EXPECT_EQ(done.load(), 12);
    EXPECT_EQ(static_cast<std::size_t>(peak.load()), c.expectedPeak);
  }
}

TEST(TaskGroupTests, FirstFailureCancelsTheRestAndIsRethrownAfterAllEnd) {
  std::atomic<bool> sawStop{false}, slowEnded{false};
  std::atomic<int> queuedRan{0};
  std::latch slowStarted(1);
  // The slow body and the failing one fill both places, so the eight bodies spawned later are
  // still queued when the failure cancels the group.
  TaskGroup group(2);
  group.spawn([&](std::stop_token stop) {
    slowStarted.count_down();
    while (!stop.stop_requested())
      std::this_thread::sleep_for(1ms);
    sawStop = true;
    // Goes on working after the stop was seen: wait must not return before this body has ended,
    // and its own later exception must not replace the first.
    std::this_thread::sleep_for(50ms);
    slowEnded = true;
    throw std::runtime_error("second");
  });
  group.spawn([&](std::stop_token) {
    // Failing before the slow body runs could cancel that body while it is still queued, and
    // sawStop would stay false.
    slowStarted.wait();
    throw std::runtime_error("first");
  });
  for (int i = 0; i < 8; ++i)
    group.spawn([&](std::stop_token) { ++queuedRan; });
  try {
    group.wait();
    FAIL() << "no failure";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(slowEnded);
  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_TRUE(group.isCancelled());
  // A cancelled group starts nothing more, and the failure was reported once.
  group.spawn([&](std::stop_token) { ++queuedRan; });
  EXPECT_NO_THROW(group.wait());
  EXPECT_EQ(queuedRan.load(), 0);
}

TEST(TaskGroupTests, ParentStopCancelsTheGroup) {
  std::stop_source parent;
  std::atomic<bool> sawStop{false};
  std::latch started(1);
  TaskGroup group(1, parent.get_token());
  group.spawn([&](std::stop_token stop) {
    started.count_down();
    while (!stop.stop_requested())
      std::this_thread::sleep_for(1ms);
    sawStop = true;
  });
  // Stopping the parent earlier could cancel the child before it starts, and then nothing would
  // set sawStop.
  started.wait();
  parent.request_stop();
  group.wait();
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(group.isCancelled());
}

TEST(TaskGroupTests, BodiesThatBlockOnNestedGroupsDoNotDeadlock) {
  // Every outer body waits for an inner group of its own: a fixed pool of two threads shared by
  // both levels would never finish.
  std::atomic<int> innerDone{0};
  TaskGroup outer(2);
  for (int i = 0; i < 4; ++i)
    outer.spawn([&](std::stop_token stop) {
      // Passing on the outer token lets a stop of the outer group reach the inner one.
      TaskGroup inner(2, stop);
      for (int k = 0; k < 3; ++k)
        inner.spawn([&](std::stop_token) { ++innerDone; });
      inner.wait();
    });
  outer.wait();
  EXPECT_EQ(innerDone.load(), 12);
}

TEST(TaskGroupTests, DestructorWaitsForEveryChild) {
  std::atomic<int> ended{0};
  {
    // With a bound of one, children are still queued when the scope ends. A normal exit must run
    // them too, unlike the exit by an exception tested below.
    TaskGroup group(1);
    for (int i = 0; i < 3; ++i)
      group.spawn([&](std::stop_token) {
        std::this_thread::sleep_for(10ms);
        ++ended;
      });
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroupTests, LeavingTheScopeByAnExceptionCancelsTheGroup) {
  std::atomic<bool> sawStop{false};
  std::atomic<int> queuedRan{0};
  std::latch started(1);
  try {
    // Unwinding destroys the group before the catch block is entered, so its bodies have ended by
    // the time the flags are read.
    TaskGroup group(1);
    group.spawn([&](std::stop_token stop) {
      started.count_down();
      while (!stop.stop_requested())
        std::this_thread::sleep_for(1ms);
      sawStop = true;
    });
    group.spawn([&](std::stop_token) { ++queuedRan; });
    started.wait();
    throw std::runtime_error("leave");
  } catch (const std::runtime_error &) {
  }
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(queuedRan.load(), 0);
}

TEST(TaskGroupTests, ReportsEachChildInTheOrderTheyEnd) {
  // Child 10 ends only after child 11's completion was taken, so the completions come in ending
  // order, not spawn order; a failure is reported as such and cancels what is still queued.
  TaskGroup group(2);
  std::latch firstTaken(1);
  ASSERT_TRUE(group.spawnReporting(10, [&](std::stop_token) { firstTaken.wait(); }));
  ASSERT_TRUE(group.spawnReporting(11, [&](std::stop_token) {}));
  // Child 10 is still blocked on the latch, so the only completion this call can return is that of
  // child 11.
  const TaskGroup::Completion a = group.nextCompletion();
  firstTaken.count_down();
  const TaskGroup::Completion b = group.nextCompletion();
  EXPECT_EQ(a.key, 11);
  EXPECT_EQ(b.key, 10);
  EXPECT_EQ(a.outcome, TaskGroup::Outcome::returned);
  EXPECT_EQ(b.outcome, TaskGroup::Outcome::returned);

  // Child 20 fails once child 21 runs; 22 waits in the queue meanwhile.
  std::latch secondRuns(1);
  std::atomic<int> queuedRan{0};
  // Children 20 and 21 take both places. Waiting for 21 to run makes sure that the failure stops a
  // running child and does not skip a queued one.
  ASSERT_TRUE(group.spawnReporting(20, [&](std::stop_token) {
    secondRuns.wait();
    throw std::runtime_error("broken");
  }));
  ASSERT_TRUE(group.spawnReporting(21, [&](std::stop_token stop) {
    secondRuns.count_down();
    while (!stop.stop_requested())
      std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(group.spawnReporting(22, [&](std::stop_token) { ++queuedRan; }));
  // The order of these three completions is not fixed, so they are looked up by key.
  std::map<std::int64_t, TaskGroup::Outcome> outcomes;
  for (int i = 0; i < 3; ++i) {
    const TaskGroup::Completion c = group.nextCompletion();
    outcomes[c.key] = c.outcome;
  }
  EXPECT_EQ(outcomes.at(20), TaskGroup::Outcome::failed);
  EXPECT_EQ(outcomes.at(21), TaskGroup::Outcome::returned) << "it saw the stop and returned";
  EXPECT_EQ(outcomes.at(22), TaskGroup::Outcome::skipped);
  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_TRUE(group.isCancelled());
  EXPECT_FALSE(group.spawnReporting(23, [](std::stop_token) {}))
      << "a cancelled group takes no child";
  // Taking the failed completion does not use up the exception, and wait still rethrows it.
  EXPECT_THROW(group.wait(), std::runtime_error);
}

} // namespace
} // namespace vkl
