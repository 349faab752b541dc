/*
 * Checks CoreMLSession on small models written to a temporary folder, and its static readTensor,
 * rowContiguousLayout and configuration without a model. The session tests install a scoped hook
 * that is called for prediction attempts and may let them through with false, fail them with true,
 * hold them or throw. With it they pin one path: a session predicts concurrently until a
 * prediction fails, waits for the others to end, retries alone, and stays one at a time from then
 * on. The idle binding count shows that a binding returns to the pool after failures too.
 */
#include "Inference/CoreMLSession.hpp"
#include "Inference/InferenceError.hpp"
#include "Inference/SessionFactories.hpp"
#include "MLRuntime/Float16.hpp"
#include "MLRuntime/TestHooks.hpp"
#include "TinyModels/TinyModels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using vkl::ComputeUnits;
using vkl::CoreMLSession;
using vkl::Tensor;
using vkl::mlrt::MultiArray;
using vkl::mlrt::MultiArrayDataType;

class CoreMLSessionTests : public ::testing::Test {
protected:
  // The variable overrides the units a session asks for, so a value inherited from the shell would
  // change what these tests load.
  void SetUp() override {
    ::unsetenv("VKL_COREML_COMPUTE_UNITS");
    doubler = vkl::testing::writeModel(folder.path(), "doubler", vkl::testing::kDoubler);
    twoFunctions = vkl::testing::writeModel(folder.path(), "two", vkl::testing::kTwoFunctions);
  }

  // With the default base, x is {1, 2, 3, 4} and y comes back as {2, 4, 6, 8}. Different bases
  // give different outputs, which exposes a mix-up between runs; ids is fixed and returned
  // unchanged as "same".
  static vkl::TensorMap doublerInputs(float base = 1.0f) {
    const std::vector<float> x = {base, base + 1, base + 2, base + 3};
    const std::vector<int32_t> ids = {1, 2, 3, 4, 5, 6};
    return {{"x", Tensor::float32(x, {1, 4})}, {"ids", Tensor::int32(ids, {2, 3})}};
  }

  vkl::testing::TemporaryFolder folder;
  std::filesystem::path doubler, twoFunctions;
};

TEST_F(CoreMLSessionTests, RunsAndReturnsOutputsInTheRequestedOrder) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  const auto outputs = session.run(doublerInputs(), {"same", "y"}, std::nullopt);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].element(), Tensor::Element::int32);
  EXPECT_EQ(outputs[0].int32Values(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(outputs[1].element(), Tensor::Element::float32);
  EXPECT_EQ(outputs[1].shape(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(outputs[1].float32Values(), (std::vector<float>{2, 4, 6, 8}));
  EXPECT_TRUE(session.runsConcurrently());
  // The width is the last dimension: 4 for shape {1, 4}, 3 for shape {2, 3}. An unknown name gives
  // an empty optional instead of an error.
  EXPECT_EQ(session.inputWidth("x"), std::optional<int64_t>(4));
  EXPECT_EQ(session.inputWidth("ids"), std::optional<int64_t>(3));
  EXPECT_FALSE(session.inputWidth("nothing").has_value());
}

// Three runs give four attempts, because the second run makes two: its concurrent try fails and is
// repeated alone. A mode that handed the work to another thread would show up in the recorded ids.
TEST_F(CoreMLSessionTests, BothModesPredictOnTheCallingThread) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  struct Seen {
    std::thread::id thread;
    bool asynchronous;
  };
  std::mutex seenLock;
  std::vector<Seen> seen;
  bool failNext = false;
  const vkl::mlrt::testing::ScopedPredictionFailureHook hook(
      [&](const vkl::mlrt::testing::PredictionAttempt &attempt) {
        const std::lock_guard guard(seenLock);
        seen.push_back({std::this_thread::get_id(), attempt.asynchronous});
        // exchange returns the flag and clears it, so one attempt fails and the retry right after
        // it passes. A flag left set would fail the retry too, and the run would throw.
        return std::exchange(failNext, false);
      });
  session.run(doublerInputs(), {"y"}, std::nullopt); // concurrent mode
  failNext = true;
  const auto out = session.run(doublerInputs(), {"y"}, std::nullopt); // fails, retried alone
  EXPECT_EQ(out[0].float32Values(), (std::vector<float>{2, 4, 6, 8}));
  ASSERT_TRUE(session.refusedConcurrency());
  session.run(doublerInputs(), {"y"}, std::nullopt); // one at a time
  ASSERT_EQ(seen.size(), 4u);
  const bool asynchronous[] = {true, true, false, false};
  for (size_t k = 0; k < seen.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(seen[k].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[k].asynchronous, asynchronous[k]);
  }
}

// The run leases a binding and then fails over "logits", and the binding must go back all the
// same. A count still at 1 after the next run shows that it leased the idle binding; a second one
// would have made it 2.
TEST_F(CoreMLSessionTests, MissingOutputFailsAndTheBindingIsReused) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  try {
    session.run(doublerInputs(), {"y", "logits"}, std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const vkl::InferenceError &error) {
    EXPECT_STREQ(error.what(), "Inference failed: the model returned no 'logits'");
  }
  EXPECT_EQ(session.idleBindingCount(), 1u);
  session.run(doublerInputs(5), {"y"}, std::nullopt);
  EXPECT_EQ(session.idleBindingCount(), 1u);
}

TEST_F(CoreMLSessionTests, RefusesInt64InputsBeforeRunning) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  auto inputs = doublerInputs();
  const std::vector<int64_t> ids = {1, 2, 3, 4, 5, 6};
  // The map already holds an int32 "ids"; a plain insert would leave that one in place and nothing
  // would be refused.
  inputs.insert_or_assign("ids", Tensor::int64(ids, {2, 3}));
  // Refused on a fresh session, and also when an int32 binding of the same shapes is idle.
  for (const bool withIdleBinding : {false, true}) {
    SCOPED_TRACE(withIdleBinding ? "with an idle binding" : "fresh");
    // The second pass first fills the pool with a binding whose names and shapes match the int64
    // inputs, so a lookup by name and shape alone would find it.
    if (withIdleBinding)
      session.run(doublerInputs(), {"y"}, std::nullopt);
    try {
      session.run(inputs, {"y"}, std::nullopt);
      ADD_FAILURE() << "no failure";
    } catch (const vkl::InferenceError &error) {
      EXPECT_EQ(error.errorCase(), vkl::InferenceError::Case::invalidTensor);
      EXPECT_STREQ(error.what(),
                   "Invalid tensor: Core ML takes int32, not int64; export the model accordingly");
    }
  }
}

TEST_F(CoreMLSessionTests, ABindingIsNotLeasedForAnotherElementType) {
  // Same names and shapes, but "x" arrives once as float32 and once as int32: reusing the float
  // binding for int32 bytes would reinterpret them.
  const char *program = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 2]> x) {
            tensor<fp32, [1, 2]> y = identity(x = x)[name = string("y")];
        } -> (y);
}
)";
  const auto path = vkl::testing::writeModel(folder.path(), "identity", program);
  CoreMLSession session(path.string(), ComputeUnits::all);
  const std::vector<float> floats = {1.5f, 2.5f};
  session.run({{"x", Tensor::float32(floats, {1, 2})}}, {"y"}, std::nullopt);
  // Read as float bits, the integers 3 and 4 are tiny subnormal numbers, so the comparison below
  // tells a conversion from a reinterpretation.
  const std::vector<int32_t> ints = {3, 4};
  try {
    const auto out = session.run({{"x", Tensor::int32(ints, {1, 2})}}, {"y"}, std::nullopt);
    // If the runtime accepts int32 here it must see the integers, not float bit patterns.
    EXPECT_EQ(out[0].float32Values(), (std::vector<float>{3, 4}));
  } catch (const vkl::mlrt::ModelError &) {
    SUCCEED(); // refusing an int32 array for a float input is also sound
  }
  // Either way the int32 run made its own binding beside the float one.
  EXPECT_EQ(session.idleBindingCount(), 2u);
}

// 1/3 is rounded to half precision on the way in and its triple is rounded again. As a half, 1/3
// is 1365/4096; three times that is 4095/4096, halfway between two half values, so the expected
// value must go through roundToHalf twice. 0.5 and -2 are exact and give 1.5 and -6.
TEST_F(CoreMLSessionTests, FloatInputsConvertToFloat16ForAFloat16Model) {
  const auto session = vkl::inferenceSession(twoFunctions.string(), ComputeUnits::all, "triple");
  const std::vector<float> x = {0.5f, 1.0f / 3.0f, -2.0f};
  const auto out = session->run({{"x", Tensor::float32(x, {1, 3})}}, {"y"});
  const float third = vkl::mlrt::roundToHalf(1.0f / 3.0f);
  EXPECT_EQ(out[0].float32Values(),
            (std::vector<float>{1.5f, vkl::mlrt::roundToHalf(third * 3.0f), -6.0f}));
}

// Two sessions open the same model, which shows that the fallback belongs to the session object:
// first gives up concurrency while second keeps it, even when both are used from the same threads.
TEST_F(CoreMLSessionTests, FallsBackToOneAtATimeForGoodAfterAConcurrentFailure) {
  CoreMLSession first(doubler.string(), ComputeUnits::all);
  CoreMLSession second(doubler.string(), ComputeUnits::all);
  std::atomic<int> failures{0};
  {
    // Fail exactly one prediction of `first`, then let everything through.
    const vkl::mlrt::testing::ScopedPredictionFailureHook hook(
        [&, target = &first.model()](const vkl::mlrt::testing::PredictionAttempt &attempt) {
          (void)target;
          // The && stops before the counter for a synchronous attempt, so only concurrent ones are
          // counted. The first sees 0 and fails; the retry is synchronous and passes, so the run
          // still returns its outputs.
          return attempt.asynchronous && failures.fetch_add(1) == 0;
        });
    const auto out = first.run(doublerInputs(), {"y"}, std::nullopt);
    EXPECT_EQ(out[0].float32Values(), (std::vector<float>{2, 4, 6, 8}));
  }
  EXPECT_TRUE(first.refusedConcurrency());
  EXPECT_FALSE(second.refusedConcurrency());

  // Concurrent callers still succeed, one at a time.
  std::atomic<int> overlapping{0};
  // second remains concurrent and may overlap freely, so the asynchronous test keeps its
  // predictions out of the count. The captured folder hides the fixture member of the same name.
  const vkl::mlrt::testing::ScopedPredictionFailureHook watch(
      [&, folder = first.model().folder()](const vkl::mlrt::testing::PredictionAttempt &attempt) {
        if (attempt.folder == folder && !attempt.asynchronous && attempt.othersInFlight > 0)
          ++overlapping;
        return false;
      });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Each thread uses its own number as the base: thread 3 sends {3, 4, 5, 6} and expects {6, 8,
  // 10, 12}. Callers sharing one binding at the same time could mix these values.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const auto out = first.run(doublerInputs(float(t)), {"y"}, std::nullopt);
      if (out[0].float32Values() ==
          std::vector<float>{2.0f * t, 2.0f * t + 2, 2.0f * t + 4, 2.0f * t + 6})
        ++good;
      second.run(doublerInputs(float(t)), {"y"}, std::nullopt);
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(overlapping.load(), 0);
  EXPECT_TRUE(first.refusedConcurrency());
  EXPECT_FALSE(second.refusedConcurrency());
}

// The hook fails both attempts, so the run can only throw. The session must still have switched to
// one at a time and put its binding back.
TEST_F(CoreMLSessionTests, ReportsTheConcurrentFailureWhenTheRetryFailsToo) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  std::atomic<int> attempts{0};
  const vkl::mlrt::testing::ScopedPredictionFailureHook hook(
      [&](const vkl::mlrt::testing::PredictionAttempt &) {
        ++attempts;
        return true;
      });
  EXPECT_THROW(session.run(doublerInputs(), {"y"}, std::nullopt), vkl::mlrt::ModelError);
  EXPECT_EQ(attempts.load(), 2); // the concurrent try and one synchronous retry
  EXPECT_TRUE(session.refusedConcurrency());
  EXPECT_EQ(session.idleBindingCount(), 1u);
}

TEST_F(CoreMLSessionTests, NoConcurrentPredictionReachesASessionThatFellBack) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  std::atomic<bool> failed{false};
  std::atomic<int> concurrentAfter{0}, inFlight{0}, overlapping{0};
  const vkl::mlrt::testing::ScopedPredictionFailureHook hook(
      [&](const vkl::mlrt::testing::PredictionAttempt &attempt) {
        // exchange returns the old value, so just one attempt finds false, however many threads
        // arrive. It leaves before inFlight is raised, which keeps that counter balanced.
        if (!failed.exchange(true))
          return true; // the first concurrent prediction fails: one at a time from now on
        if (attempt.asynchronous)
          ++concurrentAfter;
        // fetch_add gives the count before the addition: 0 when this prediction is alone, 1 or
        // more when another is inside. The sleep that follows keeps a prediction inside long
        // enough for an overlap to be seen.
        if (inFlight.fetch_add(1) > 0)
          ++overlapping;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inFlight.fetch_sub(1);
        return false;
      });
  session.run(doublerInputs(), {"y"}, std::nullopt); // fails, then the retry succeeds
  ASSERT_TRUE(session.refusedConcurrency());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i)
        session.run(doublerInputs(), {"y"}, std::nullopt);
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(concurrentAfter.load(), 0);
  EXPECT_EQ(overlapping.load(), 0);
}

// An error of its own for synchronous predictions, so a test can tell which failure came back.
struct SynchronousFailure : std::runtime_error {
  SynchronousFailure() : std::runtime_error("synchronous prediction failed") {}
};

// Covers two cases on one session. While it is concurrent, a failed run makes two attempts and
// reports the first error; once it has fallen back, a run makes one attempt and reports that
// error.
TEST_F(CoreMLSessionTests, WhichFailureARunReports) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  std::atomic<int> concurrent{0}, synchronous{0};
  const vkl::mlrt::testing::ScopedPredictionFailureHook hook(
      [&](const vkl::mlrt::testing::PredictionAttempt &attempt) {
        if (attempt.asynchronous) {
          ++concurrent;
          return true;
        }
        ++synchronous;
        throw SynchronousFailure();
      });
  // The concurrent failure is reported; the retry's own error is dropped.
  try {
    session.run(doublerInputs(), {"y"}, std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const vkl::mlrt::ModelError &error) {
    EXPECT_NE(std::string(error.what()).find("prediction failed on demand"), std::string::npos)
        << error.what();
  } catch (const std::exception &error) {
    // A SynchronousFailure would land here, meaning that the retry's error had replaced the first.
    ADD_FAILURE() << "reported " << error.what();
  }
  EXPECT_EQ(concurrent.load(), 1);
  EXPECT_EQ(synchronous.load(), 1);

  // One at a time from now on: no concurrent try, no retry, the runtime's error unchanged.
  EXPECT_THROW(session.run(doublerInputs(), {"y"}, std::nullopt), SynchronousFailure);
  EXPECT_EQ(concurrent.load(), 1);
  EXPECT_EQ(synchronous.load(), 2);
  EXPECT_EQ(session.idleBindingCount(), 1u);
}

// One prediction is parked inside the hook while a second fails. The failing run must hold back
// its retry until the parked one has ended, because only then is the retry alone.
TEST_F(CoreMLSessionTests, OneAtATimeWaitsForConcurrentPredictionsToEnd) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  std::mutex lock;
  std::condition_variable changed;
  bool blockerStarted = false, blockerReleased = false;
  std::atomic<int> asyncAttempts{0};
  // Starts at -1, which no count can be, so the final check for 0 also proves that the retry
  // reached the hook.
  std::atomic<int> othersAtRetry{-1};
  std::atomic<bool> releasedAtRetry{false};
  const vkl::mlrt::testing::ScopedPredictionFailureHook hook(
      [&](const vkl::mlrt::testing::PredictionAttempt &attempt) {
        if (!attempt.asynchronous) {
          othersAtRetry = attempt.othersInFlight;
          const std::lock_guard guard(lock);
          releasedAtRetry = blockerReleased;
          return false;
        }
        // The counter returns 0 to the blocker, which parks, and 1 to the failing run. That order
        // holds because the failing thread is started only after blockerStarted has been seen.
        if (asyncAttempts.fetch_add(1) > 0)
          return true; // the second concurrent prediction fails
        std::unique_lock guard(lock);
        blockerStarted = true;
        changed.notify_all();
        // wait gives up the mutex while it sleeps; the main thread needs it to set
        // blockerReleased.
        changed.wait(guard, [&] { return blockerReleased; });
        return false;
      });
  std::thread blocker([&] { session.run(doublerInputs(), {"y"}, std::nullopt); });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return blockerStarted; });
  }
  std::atomic<bool> retried{false};
  std::thread failing([&] {
    session.run(doublerInputs(2), {"y"}, std::nullopt);
    retried = true;
  });
  // The pause gives a retry that does not wait time to finish and be caught. A slow thread could
  // hide that, so releasedAtRetry and othersAtRetry check the order without relying on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(retried.load()); // still draining
  {
    const std::lock_guard guard(lock);
    blockerReleased = true;
    changed.notify_all();
  }
  failing.join();
  blocker.join();
  EXPECT_TRUE(retried.load());
  EXPECT_TRUE(releasedAtRetry.load());
  EXPECT_EQ(othersAtRetry.load(), 0);
  EXPECT_TRUE(session.refusedConcurrency());
}

// Nine predictions in flight together need nine bindings at once. As they come back the pool keeps
// maxIdleBindings and drops the surplus, so the count ends at the limit and not at nine.
TEST_F(CoreMLSessionTests, KeepsAtMostEightIdleBindings) {
  CoreMLSession session(doubler.string(), ComputeUnits::all);
  constexpr int kCallers = 9;
  // Hold every prediction until all nine have leased their own binding.
  std::barrier together(kCallers);
  const vkl::mlrt::testing::ScopedPredictionFailureHook hook(
      [&](const vkl::mlrt::testing::PredictionAttempt &) {
        // The barrier opens on the ninth arrival, so the runs must overlap and make one attempt
        // apiece. A session working one at a time would never fill it, and the test would hang.
        together.arrive_and_wait();
        return false;
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t)
    threads.emplace_back([&] { session.run(doublerInputs(), {"y"}, std::nullopt); });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(session.idleBindingCount(), CoreMLSession::maxIdleBindings);
  EXPECT_FALSE(session.refusedConcurrency());
}

// A recognised value of the variable replaces the requested units, and anything else leaves the
// request as it was. The local using makes a bare ComputeUnits mean the runtime's enum here, hence
// the spelled-out vkl::ComputeUnits for requests.
TEST_F(CoreMLSessionTests, ComputeUnitsFollowTheEnvironmentExactly) {
  using vkl::mlrt::ComputeUnits;
  struct Case {
    const char *name;
    const char *value;
    vkl::ComputeUnits requested;
    ComputeUnits expected;
  };
  const Case cases[] = {
      {"unset", nullptr, vkl::ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndNeuralEngine},
      {"cpu", "cpu", vkl::ComputeUnits::all, ComputeUnits::cpuOnly},
      {"cpuOnly", "cpuOnly", vkl::ComputeUnits::all, ComputeUnits::cpuOnly},
      {"cpuAndGPU", "cpuAndGPU", vkl::ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU},
      {"cpuAndNeuralEngine", "cpuAndNeuralEngine", vkl::ComputeUnits::all,
       ComputeUnits::cpuAndNeuralEngine},
      {"all", "all", vkl::ComputeUnits::cpuOnly, ComputeUnits::all},
      {"upper case is not recognised", "CPU", vkl::ComputeUnits::all, ComputeUnits::all},
      {"other text", "gpu", vkl::ComputeUnits::cpuOnly, ComputeUnits::cpuOnly},
      {"empty", "", vkl::ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndNeuralEngine},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A null value stands for a variable that is not set, which differs from the empty string. The
    // last argument of setenv overwrites what the previous case left behind.
    if (c.value)
      ::setenv("VKL_COREML_COMPUTE_UNITS", c.value, 1);
    else
      ::unsetenv("VKL_COREML_COMPUTE_UNITS");
    EXPECT_EQ(CoreMLSession::configuration(c.requested).computeUnits, c.expected);
  }
  ::unsetenv("VKL_COREML_COMPUTE_UNITS");
}

// Rows of 10 values lie 16 slots apart. Row 2, column 3 sits in slot 35, holds 23 and must come
// back as element 23; a flat copy of the storage would deliver the filler -99 from slot 10 on.
TEST(ReadTensorTests, PaddedFloat16RowsComeBackWithoutTheirPadding) {
  MultiArray array({1, 4, 10}, MultiArrayDataType::float16, {64, 16, 1});
  auto *storage = static_cast<uint16_t *>(array.dataPointer());
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 16; ++column)
      storage[row * 16 + column] =
          vkl::mlrt::floatToHalf(column < 10 ? float(row * 10 + column) : -99.0f);
  const Tensor tensor = CoreMLSession::readTensor(array);
  EXPECT_EQ(tensor.element(), Tensor::Element::float32);
  EXPECT_EQ(tensor.shape(), (std::vector<int64_t>{1, 4, 10}));
  std::vector<float> expected(40);
  for (int i = 0; i < 40; ++i)
    expected[i] = float(i);
  EXPECT_EQ(tensor.float32Values(), expected);
}

// In these cases int32 survives only with two dimensions and no gaps; the other layouts are
// widened to float32. The values must come back in index order without padding either way.
TEST(ReadTensorTests, IntegerOutputsByLayout) {
  struct Case {
    const char *name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    Tensor::Element element;
  };
  const Case cases[] = {
      {"unpadded rows stay int32", {2, 3}, {3, 1}, Tensor::Element::int32},
      {"one dimension becomes float32", {6}, {1}, Tensor::Element::float32},
      {"padded rows become float32", {2, 3}, {4, 1}, Tensor::Element::float32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MultiArray array(c.shape, MultiArrayDataType::int32, c.strides);
    for (int64_t i = 0; i < array.count(); ++i)
      array.setFloatValue(i, float(i * 3 - 4));
    const Tensor tensor = CoreMLSession::readTensor(array);
    EXPECT_EQ(tensor.element(), c.element);
    EXPECT_EQ(tensor.shape(), c.shape);
    std::vector<float> values;
    if (c.element == Tensor::Element::int32) {
      const auto ints = *tensor.int32Values();
      for (const int32_t v : ints)
        values.push_back(float(v));
    } else {
      values = *tensor.float32Values();
    }
    ASSERT_EQ(values.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
      EXPECT_EQ(values[i], float(int(i) * 3 - 4));
  }
}

TEST(ReadTensorTests, FloatOutputsByLayout) {
  struct Case {
    const char *name;
    MultiArrayDataType type;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  // With strides {16, 8, 1}, element [1][0][2] is number 8 in row order but sits in slot 18. With
  // column-major {1, 2}, element [1][0] is number 3 and sits in slot 1. readTensor must undo both.
  const Case cases[] = {
      {"float32 contiguous", MultiArrayDataType::float32, {2, 3}, {3, 1}},
      {"float32 padded rows", MultiArrayDataType::float32, {2, 2, 3}, {16, 8, 1}},
      {"float32 column-major", MultiArrayDataType::float32, {2, 3}, {1, 2}},
      {"float32 one dimension", MultiArrayDataType::float32, {5}, {1}},
      {"float16 contiguous", MultiArrayDataType::float16, {3, 2}, {2, 1}},
      {"float16 column-major", MultiArrayDataType::float16, {2, 3}, {1, 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MultiArray array(c.shape, c.type, c.strides);
    // Filler everywhere in storage, then the elements themselves.
    for (int64_t i = 0; i < array.storageCount(); ++i) {
      if (c.type == MultiArrayDataType::float16)
        static_cast<uint16_t *>(array.dataPointer())[i] = vkl::mlrt::floatToHalf(-99.0f);
      else
        static_cast<float *>(array.dataPointer())[i] = -99.0f;
    }
    std::vector<float> expected(static_cast<size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) {
      // Steps of 0.5 from -1 are exact in float16 as well, so the results can be compared for
      // equality; -99 is outside their range and marks a read of padding.
      expected[static_cast<size_t>(i)] = float(i) * 0.5f - 1.0f;
      array.setFloatValue(i, expected[static_cast<size_t>(i)]);
    }
    const Tensor tensor = CoreMLSession::readTensor(array);
    EXPECT_EQ(tensor.element(), Tensor::Element::float32);
    EXPECT_EQ(tensor.shape(), c.shape);
    EXPECT_EQ(tensor.float32Values(), expected);
  }
}

// With a zero dimension there is nothing to copy, yet the shape and element type must survive.
// float16 still turns into float32, as it does for arrays with data.
TEST(ReadTensorTests, OutputsWithAnEmptyDimensionAreEmptyTensors) {
  struct Case {
    const char *name;
    MultiArrayDataType type;
    Tensor::Element element;
  };
  const Case cases[] = {
      {"int32", MultiArrayDataType::int32, Tensor::Element::int32},
      {"float32", MultiArrayDataType::float32, Tensor::Element::float32},
      {"float16", MultiArrayDataType::float16, Tensor::Element::float32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const MultiArray array({0, 4}, c.type);
    const Tensor tensor = CoreMLSession::readTensor(array);
    EXPECT_EQ(tensor.element(), c.element);
    EXPECT_EQ(tensor.shape(), (std::vector<int64_t>{0, 4}));
    EXPECT_EQ(tensor.count(), 0);
    EXPECT_TRUE(tensor.bytes().empty());
  }
}

// The cases fit this rule: a row layout needs at least two dimensions, a last stride of 1, and
// planes that follow each other without a gap. Padding at the end of rows is allowed.
TEST(ReadTensorTests, RowLayoutRules) {
  struct Case {
    const char *name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    bool present;
  };
  // For shape {2, 3, 4}, a row stride of 8 leaves four spare slots per row, and three rows make
  // 24, the plane stride that is accepted. With 30 there are six slots between planes, so no
  // layout is given.
  const Case cases[] = {
      {"rank one", {5}, {1}, false},
      {"contiguous", {2, 3, 4}, {12, 4, 1}, true},
      {"padded rows", {2, 3, 4}, {24, 8, 1}, true},
      {"gap between planes", {2, 3, 4}, {30, 8, 1}, false},
      {"column-major", {3, 4}, {1, 3}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MultiArray array(c.shape, MultiArrayDataType::float32, c.strides);
    EXPECT_EQ(CoreMLSession::rowContiguousLayout(array).has_value(), c.present);
  }
}

} // namespace
