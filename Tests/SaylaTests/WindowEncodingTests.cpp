/*
 * Checks how a window of samples becomes encoder input and how windows are encoded in parallel yet
 * handed on in order. Small geometries make the row layout, the decay after a full window and the
 * masks checkable by hand. The gate tests block real threads on a window number and release them
 * by announcing or abandoning. The round tests drive encodeRound with sleeping callbacks,
 * recording slots, threads and order under a lock. They also require that a failure in either
 * callback ends the round and reaches the caller.
 */
#include "Sayla/WindowEncoding.hpp"
#include "Sayla/WindowGate.hpp"

#include "MLRuntime/Float16.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

namespace vkl::sayla {
namespace {

using namespace std::chrono_literals;

// A tiny front end: hop 4, 5 rows (20 positions), nFFT 4 (2 leading zeros), windows of 16
// samples padded to 19.
Configuration smallGeometry() {
  Configuration c;
  c.sampleRate = 16000;
  c.hopLength = 4;
  c.nSamples = 16;
  c.nRows = 5;
  c.nMels = 1;
  c.nFFT = 4;
  c.preemph = 0.5f;
  // One less than the 5 × 4 = 20 positions the rows can hold, so the tests can tell the padded
  // length from the row capacity as the limit.
  c.nPaddedSamples = 19;
  c.validFrames = 5;
  c.encFrames = 3;
  c.jointHidden = 2;
  return c;
}

std::vector<float> decoded(const std::vector<Half> &rows) {
  std::vector<float> out;
  for (Half h : rows)
    out.push_back(mlrt::halfToFloat(h));
  return out;
}

TEST(WindowEncodingTests, RowsHoldThePaddedWindowBlockByBlock) {
  const Configuration c = smallGeometry();
  std::vector<Half> rows(20, mlrt::floatToHalf(9.0f)); // stale contents are cleared
  const std::vector<float> window = {1, 2, 3, 4, 5, 6, 7};
  frameRows(window, c, rows.data());
  // Padded position p holds sample p - 2; p is stored at p / 4 + 5 × (p % 4).
  const std::vector<float> expected = {
      0, 3, 7, 0, 0, // block 0: positions 0, 4, 8, 12, 16
      0, 4, 0, 0, 0, // block 1: positions 1, 5, 9, 13, 17
      1, 5, 0, 0, 0, // block 2: positions 2, 6, 10, 14, 18
      2, 6, 0, 0, 0, // block 3: positions 3, 7, 11, 15, 19
  };
  EXPECT_EQ(decoded(rows), expected);
}

TEST(WindowEncodingTests, AFullWindowContinuesAsADecayOfItsLastSample) {
  const Configuration c = smallGeometry();
  struct Case {
    const char *name;
    std::vector<float> window;
    std::vector<float> tail; // positions 18 and 19 (sample 16 and, past nPaddedSamples, 17)
  };
  std::vector<float> full(16, 0.0f);
  // Position 18 is the first after the window and holds 0.5 × 0.5 = 0.25. Position 19 would still
  // fit in the rows but lies past the padded length, so it stays zero.
  full.back() = 0.5f;
  std::vector<float> zeros(16, 0.0f);
  // The last sample is not zero, so the expected zeros show that the decay depends on the window
  // being full.
  std::vector<float> shorter(15, 0.8f);
  const Case cases[] = {
      {"full window: last × preemph, then the padded length stops it", full, {0.25f, 0.0f}},
      {"all zero: nothing is written", zeros, {0.0f, 0.0f}},
      {"shorter window: zeros", shorter, {0.0f, 0.0f}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::vector<Half> rows(20, 0);
    frameRows(testCase.window, c, rows.data());
    const auto values = decoded(rows);
    // Position 18 is stored at 18 / 4 + 5 × (18 % 4) = 4 + 10 = 14, and position 19 at 4 + 15 =
    // 19.
    EXPECT_EQ(values[18 / 4 + 5 * (18 % 4)], testCase.tail[0]);
    EXPECT_EQ(values[19 / 4 + 5 * (19 % 4)], testCase.tail[1]);
  }
  // With room for several decay steps: last × preemph^k, in single precision.
  Configuration roomy = c;
  roomy.nRows = 6;
  // Now the padded length equals the 6 × 4 positions, so the decay fills positions 18 to 23.
  roomy.nPaddedSamples = 24;
  std::vector<Half> rows(24, 0);
  frameRows(full, roomy, rows.data());
  const auto values = decoded(rows);
  float expected = 0.5f;
  for (std::int64_t p = 18; p < 24; ++p) {
    // Multiplying before comparing gives position 18 the first power, 0.25, and position 19 the
    // second, 0.125.
    expected *= 0.5f;
    EXPECT_EQ(values[static_cast<std::size_t>(p / 4 + 6 * (p % 4))],
              mlrt::halfToFloat(mlrt::floatToHalf(expected)))
        << p;
  }
  // A long decay is each power on its own, not a running product (the two part at step 487
  // for 0.9 × 0.98^k once rounded to half precision).
  Configuration longDecay = c;
  longDecay.preemph = 0.98f;
  longDecay.nRows = 130;
  longDecay.nPaddedSamples = 520;
  std::vector<float> loud(16, 0.0f);
  loud.back() = 0.9f;
  std::vector<Half> longRows(520, 0);
  frameRows(loud, longDecay, longRows.data());
  for (std::int64_t p = 18; p < 520; ++p) {
    // The last sample sits at position 17, so p - 17 is the number of steps after it. Step 487 is
    // position 504, inside the 520 checked here.
    const float power = std::pow(0.98f, static_cast<float>(p - 17));
    ASSERT_EQ(longRows[static_cast<std::size_t>(p / 4 + 130 * (p % 4))],
              mlrt::floatToHalf(0.9f * power))
        << p;
  }
}

TEST(WindowEncodingTests, MasksAndValidFramesFollowTheSampleCount) {
  // hop 160, validFrames 601, encFrames 76: the tiny speech model's geometry.
  Configuration c;
  c.hopLength = 160;
  c.validFrames = 601;
  c.encFrames = 76;
  struct Case {
    const char *name;
    std::int64_t count;
    std::int64_t melFrames, keyFrames, valid;
  };
  // The two encoder counts round differently. 1280 samples make 1280 / 160 + 1 = 9 mel frames,
  // which need (9 + 7) / 8 = 2 valid frames, but the open count rounds 1280 / 1280 up to just 1.
  // At 1281 samples both would be 2.
  const Case cases[] = {
      {"no samples", 0, 1, 1, 1},
      {"one sample", 1, 1, 1, 1},
      {"one hop", 160, 2, 1, 1},
      {"just under one encoder frame", 1279, 8, 1, 1},
      {"exactly one encoder frame (q = 1)", 1280, 9, 1, 2},
      {"exactly three encoder frames (q = 3)", 3840, 25, 3, 4},
      {"one past three encoder frames", 3841, 25, 4, 4},
      {"a full window", 96000, 601, 75, 76},
      {"past every cap", 200000, 601, 76, 76},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(openMelFrames(testCase.count, c), testCase.melFrames);
    EXPECT_EQ(openEncoderFrames(testCase.count, c), testCase.keyFrames);
    EXPECT_EQ(validEncoderFrames(testCase.count, c), testCase.valid);
  }

  const Configuration small = smallGeometry();
  // Filled with a value that is never expected, so an entry that writeMasks leaves out would show.
  std::vector<Half> mask(5, 7), bias(3, 7);
  // Five samples at a hop of 4 open 5 / 4 + 1 = 2 mel frames. An encoder frame spans 32 samples,
  // so one is open.
  writeMasks(5, small, mask.data(), bias.data());
  EXPECT_EQ(mask, (std::vector<Half>{kOpenMelMask, kOpenMelMask, 0, 0, 0}));
  EXPECT_EQ(bias, (std::vector<Half>{0, kClosedKeyBias, kClosedKeyBias}));
  EXPECT_EQ(mlrt::halfToFloat(kClosedKeyBias), -40000.0f);
  EXPECT_EQ(mlrt::halfToFloat(kOpenMelMask), 1.0f);
  // The same buffers are used again, so the second mel entry must go back from open to closed.
  writeMasks(0, small, mask.data(), bias.data());
  EXPECT_EQ(mask, (std::vector<Half>{kOpenMelMask, 0, 0, 0, 0}));
  EXPECT_EQ(bias, (std::vector<Half>{0, kClosedKeyBias, kClosedKeyBias}));
}

// Waits until `condition` holds, for at most a generous while.
bool eventually(const std::function<bool()> &condition) {
  // Polls for up to 2000 × 5 ms = 10 s. The condition is evaluated once more on return, so it must
  // be cheap and free of side effects.
  for (int i = 0; i < 2000 && !condition(); ++i)
    std::this_thread::sleep_for(5ms);
  return condition();
}

TEST(WindowGateTests, WaitsResumeOnTheirWindowsAnnouncement) {
  WindowGate gate;
  EXPECT_FALSE(gate.isReady(0));
  std::atomic<int> resumed{0};
  auto first = std::async(std::launch::async, [&] {
    gate.wait(1);
    ++resumed;
  });
  auto second = std::async(std::launch::async, [&] {
    gate.wait(1);
    ++resumed;
  });
  // Both threads must be suspended before anything is announced. Otherwise they could find window
  // 1 ready and never test the wake-up.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  gate.produced(); // window 0
  // Gives a waiter that was wrongly woken by window 0 time to show up in the counter.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_TRUE(gate.isReady(0));
  EXPECT_FALSE(gate.isReady(1));
  gate.produced(); // window 1: both waits resume
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(resumed.load(), 2);
  // A window already announced does not suspend.
  gate.wait(0);
  // These waits run on the test's own thread, so suspending here would hang the test, as nobody is
  // left to announce.
  gate.wait(1);
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.ready(), 2);
}

TEST(WindowGateTests, AbandonReleasesEveryWaiter) {
  WindowGate gate;
  auto far = std::async(std::launch::async, [&] { gate.wait(10); });
  auto near = std::async(std::launch::async, [&] { gate.wait(2); });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  // Three windows count as ready from here on, yet the wait for window 10 must return too. A
  // caller that comes back from wait() therefore has to ask isReady() whether its window exists.
  gate.abandon(3);
  ASSERT_EQ(far.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(near.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate.ready(), 3);
  EXPECT_TRUE(gate.isReady(2));
  EXPECT_FALSE(gate.isReady(3));
  gate.wait(2); // below the count: at once
}

TEST(WindowEncodingTests, RoundsAnnounceInWindowOrderWhateverOrderEncodesFinish) {
  struct Case {
    const char *name;
    std::int64_t count, depth;
    std::vector<int> delaysMs; // per window
  };
  // The delays make later windows finish before earlier ones. In the reverse case window 3 is done
  // first and window 0 last, so announcing in finishing order would give 3, 2, 1, 0.
  const Case cases[] = {
      {"first window slowest", 6, 4, {80, 5, 5, 5, 30, 0}},
      {"reverse order", 4, 4, {60, 40, 20, 0}},
      {"depth 1 on the calling thread", 3, 1, {10, 0, 5}},
      {"one window", 1, 4, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex lock;
    std::vector<std::int64_t> finished, announced;
    std::vector<std::size_t> slotsInUse;
    std::size_t mostAtOnce = 0;
    std::set<std::size_t> busy;
    bool slotShared = false;
    const auto caller = std::this_thread::get_id();
    bool depthOneOnCaller = true;
    encodeRound(
        c.count, c.depth,
        [&](std::int64_t window, std::size_t slot) {
          {
            // The lock covers the bookkeeping only. Holding it during the sleep would run the
            // encodes one after another and hide any overlap.
            const std::lock_guard guard(lock);
            // insert() reports false when the slot is already in the set, which means that two
            // encodes hold it at the same time.
            slotShared |= !busy.insert(slot).second;
            mostAtOnce = std::max(mostAtOnce, busy.size());
            if (c.depth == 1)
              depthOneOnCaller &= std::this_thread::get_id() == caller && slot == 0;
          }
          std::this_thread::sleep_for(
              std::chrono::milliseconds(c.delaysMs[static_cast<std::size_t>(window)]));
          const std::lock_guard guard(lock);
          busy.erase(slot);
          // Recorded before the encode returns, so a correctly announced window is already in the
          // list when the announcement looks for it.
          finished.push_back(window);
        },
        [&](std::int64_t window) {
          // Announcements must come on the thread that called encodeRound, even when the encodes
          // run on others.
          EXPECT_EQ(std::this_thread::get_id(), caller);
          const std::lock_guard guard(lock);
          // Announced only after it and every window before it finished.
          for (std::int64_t w = 0; w <= window; ++w)
            EXPECT_NE(std::find(finished.begin(), finished.end(), w), finished.end());
          announced.push_back(window);
        });
    std::vector<std::int64_t> inOrder(static_cast<std::size_t>(c.count));
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(announced, inOrder);
    EXPECT_FALSE(slotShared);
    EXPECT_LE(mostAtOnce, static_cast<std::size_t>(c.depth));
    EXPECT_TRUE(depthOneOnCaller);
  }
}

TEST(WindowEncodingTests, AFailedEncodeWaitsForTheOthersAndIsRethrown) {
  std::atomic<int> running{0}, started{0};
  std::vector<std::int64_t> announced;
  const auto body = [&] {
    encodeRound(
        8, 3,
        [&](std::int64_t window, std::size_t) {
          ++started;
          ++running;
          // Window 1 fails after 10 ms while its neighbours are still in their 60 ms sleep, so the
          // round has running encodes to wait for.
          if (window == 1) {
            std::this_thread::sleep_for(10ms);
            // Lowered before the throw, so that a count above zero afterwards can only mean an
            // encode that has not ended.
            --running;
            throw std::runtime_error("encoder broke");
          }
          std::this_thread::sleep_for(60ms);
          --running;
        },
        [&](std::int64_t window) { announced.push_back(window); });
  };
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "encoder broke");
  }
  EXPECT_EQ(running.load(), 0); // every encode that started has ended
  EXPECT_LT(started.load(), 8); // no new encode starts after the failure
  // Window 0 is still encoding when window 1 fails, and it is not announced even though it
  // finishes normally.
  EXPECT_TRUE(announced.empty());

  // A failing announcement (a progress callback) ends the round the same way.
  EXPECT_THROW(encodeRound(
                   4, 2, [](std::int64_t, std::size_t) {},
                   [](std::int64_t window) {
                     // Window 0 is announced without trouble, so the error arises in the middle of
                     // the round. It must arrive with its own type, std::logic_error.
                     if (window == 1)
                       throw std::logic_error("progress broke");
                   }),
               std::logic_error);
}

} // namespace
} // namespace vkl::sayla
