/*
 * Checks how storage for a prediction's buffers is planned from a first recorded run and reused by
 * later runs with the same input shapes. The first tests drive StoragePlans and PlannedPrediction
 * by hand: while a PlannedPrediction is alive, newFloat draws its memory through it, and the
 * order, sizes and lifetimes of the buffers decide whether the plan holds. The later tests load a
 * small model and require bit-equal outputs across repeated, backed and concurrent predictions.
 */
#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/Internal/StoragePlan.hpp"
#include "MilTestSupport.hpp"

#include <cstring>
#include <thread>

namespace vkl::mlrt::tests {
namespace {

// Serves only to look a plan up: the tests allocate their 1024 elements by hand, not from this
// shape.
const std::vector<Shape> kKey = {{4, 256}};

// A plan recorded from allocations of 1024 elements: a, then b after a died, then c beside b.
std::shared_ptr<StoragePlans> recordedPlans(std::shared_ptr<BufferPool> pool = nullptr) {
  // A caller passes its own pool when it wants to measure what the recording leaves behind in it.
  auto plans = std::make_shared<StoragePlans>(pool ? pool : std::make_shared<BufferPool>());
  // The single empty entry stands for the one output and says that the caller supplies no memory
  // for it.
  PlannedPrediction recording(plans, kKey, {{}});
  // Declared outside the blocks so that c is still alive at finish, while a and b are gone by
  // then.
  Tensor c;
  {
    FloatBuffer a = newFloat(mil::DType::fp32, {1024});
    a.data[0] = 1;
  }
  {
    FloatBuffer b = newFloat(mil::DType::fp32, {1024});
    // Holding the tensor alone is enough to keep the storage alive after its FloatBuffer is gone.
    c = newFloat(mil::DType::fp32, {1024}).tensor;
  }
  // The plan exists only from here on, and c is marked as the output.
  recording.finish({c});
  return plans;
}

// Three buffers of 4096 bytes fit into 8192, because a is dead before b is allocated. The loop
// then repeats the same sequence of allocations and checks the addresses it gets.
TEST(StoragePlanTests, BuffersThatNeverLiveTogetherShareTheArena) {
  auto pool = std::make_shared<BufferPool>();
  auto plans = recordedPlans(pool);
  ASSERT_TRUE(plans->hasPlan(kKey));
  // The recording's buffers are not kept once the plan has taken over.
  EXPECT_EQ(pool->heldBytes(), 0u);
  EXPECT_EQ(plans->arenaBytes(kKey), 2u * 1024 * 4); // a and b share, c sits beside b

  const float *first = nullptr;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PlannedPrediction prediction(plans, kKey, {{}});
    const float *a, *b, *c;
    {
      FloatBuffer x = newFloat(mil::DType::fp32, {1024});
      a = x.data;
    }
    FloatBuffer y = newFloat(mil::DType::fp32, {1024});
    FloatBuffer z = newFloat(mil::DType::fp32, {1024});
    b = y.data;
    c = z.data;
    EXPECT_EQ(a, b);
    // Either order in the arena is fine, as long as the two live buffers are at least one buffer
    // length apart.
    EXPECT_GE(std::abs(c - b), 1024);
    // The same arena serves the next prediction of these shapes.
    if (round == 0)
      first = a;
    EXPECT_EQ(a, first);
  }
  // None of these predictions called finish; the plan stays because each of them followed it.
  EXPECT_TRUE(plans->hasPlan(kKey));
}

// Each case departs from the recording in one way, by lifetime or by size. The prediction must
// still get usable memory, and its plan must be gone once it ends.
TEST(StoragePlanTests, APredictionThatLeavesItsPlanTakesFreshStorage) {
  struct Case {
    const char *name;
    bool keepFirstAlive;    // a still lives when b wants its memory
    int64_t secondElements; // b's size
  };
  const Case cases[] = {
      {"a buffer the plan reuses is still alive", true, 1024},
      {"another size than planned", false, 512},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    auto plans = recordedPlans();
    {
      PlannedPrediction prediction(plans, kKey, {{}});
      FloatBuffer a = newFloat(mil::DType::fp32, {1024});
      std::fill_n(a.data, 1024, 7.0f);
      // A second owner of a's storage, so that clearing a below does not free it in the first
      // case.
      Tensor kept = k.keepFirstAlive ? a.tensor : Tensor{};
      a = {};
      // Although 512 elements would fit into the planned 1024, a different size counts as leaving
      // the plan.
      FloatBuffer b = newFloat(mil::DType::fp32, {k.secondElements});
      // Fills all of b, so any overlap with the kept buffer would overwrite the sevens checked
      // below.
      std::fill_n(b.data, k.secondElements, -1.0f);
      if (k.keepFirstAlive) {
        EXPECT_NE(static_cast<const void *>(b.data), static_cast<const void *>(kept.f.get()));
        EXPECT_EQ(kept.f.get()[0], 7.0f);
        EXPECT_EQ(kept.f.get()[1023], 7.0f);
      }
    }
    // A plan that did not hold is not followed again.
    EXPECT_FALSE(plans->hasPlan(kKey));
  }
}

TEST(StoragePlanTests, AnOutputIsComputedInTheCallersMemory) {
  auto plans = recordedPlans();
  std::vector<float> backing(1024);
  // The third allocation was recorded as the output, so that one must land in this memory, and its
  // 1024 elements match the planned size.
  PlannedPrediction prediction(plans, kKey, {{backing.data(), 1024}});
  { newFloat(mil::DType::fp32, {1024}); }
  FloatBuffer b = newFloat(mil::DType::fp32, {1024});
  FloatBuffer c = newFloat(mil::DType::fp32, {1024});
  EXPECT_EQ(c.data, backing.data());
  EXPECT_NE(b.data, backing.data());
}

// main: x [rows, 512] -> layer_norm, linear 512 -> 512 with relu, softmax, plus a residual; y and
// r out. Rows are 8, or 1 to 64 when `flexible`.
std::shared_ptr<Model> smallBlock(const modelwriter::ScratchFolder &scratch, bool flexible) {
  modelwriter::Program program;
  auto &f = program.function("main");
  // A length of -1 leaves the row count open until a prediction supplies it.
  const auto open = modelwriter::fp32({flexible ? -1 : 8, 512});
  auto x = f.input("x", open);
  if (flexible)
    f.flexibleInput("x", {8, 512}, {{1, 64}, {512, 512}});
  auto axes = f.intConstant("axes", modelwriter::int32({1}), {-1});
  auto eps = f.scalar("eps", 1e-5f);
  auto n = f.op("layer_norm", {{"axes", axes}, {"epsilon", eps}, {"x", x}}, "n", open);
  // The weights repeat with period 7 and run from -3/64 to 3/64, so both signs reach the relu.
  std::vector<float> w(512 * 512);
  for (size_t k = 0; k < w.size(); ++k)
    w[k] = static_cast<float>(static_cast<int>(k % 7) - 3) / 64.0f;
  auto weight = f.constant("w", modelwriter::fp32({512, 512}), w);
  auto h = f.op("linear", {{"weight", weight}, {"x", n}}, "h", open);
  auto r = f.op("relu", {{"x", h}}, "r", open);
  auto minus1 = f.scalar("minus1", int32_t{-1});
  auto p = f.op("softmax", {{"axis", minus1}, {"x", r}}, "p", open);
  f.output(f.op("add", {{"x", x}, {"y", p}}, "y", open));
  // The softmax reads r as well, so its buffer has to outlive that use and last until the
  // prediction ends.
  f.output(r);
  program.write(scratch / "block.mlmodelc");
  return Model::load(scratch / "block.mlmodelc");
}

// Since 37 and 101 share no factor, the values step through 101 levels from -2 to 2 before they
// repeat, shifted by the offset. The layer_norm all but removes such a shift, so it shows in y
// mainly through the residual add.
std::vector<float> rampInput(int64_t rows, float offset) {
  std::vector<float> v(static_cast<size_t>(rows * 512));
  for (size_t k = 0; k < v.size(); ++k)
    v[k] = static_cast<float>(static_cast<int>((k * 37) % 101) - 50) / 25.0f + offset;
  return v;
}

TEST(StoragePlanTests, PlannedPredictionsGiveTheSameBitsAsTheFirst) {
  modelwriter::ScratchFolder scratch;
  auto model = smallBlock(scratch, true);
  struct Case {
    const char *name;
    int64_t rows;
  };
  // Returning to 8 rows after 3 checks that the plan for one shape is not disturbed by another.
  const Case cases[] = {{"one shape", 8}, {"another shape", 3}, {"the first again", 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = rampInput(c.rows, 0.25f);
    const FeatureDictionary inputs = {{"x", MultiArray::fromFloats(values, {c.rows, 512})}};
    const auto first = model->prediction(inputs);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const auto again = model->prediction(inputs);
      EXPECT_EQ(again.at("y").floatValues(), first.at("y").floatValues());
      EXPECT_EQ(again.at("r").floatValues(), first.at("r").floatValues());
    }
    // Hand check: each softmax row sums to 1, so y's row sums exceed x's by 1.
    const auto y = first.at("y").floatValues();
    double sy = 0, sx = 0;
    // The first 512 elements are the first row, the only one this check sums.
    for (size_t k = 0; k < 512; ++k) {
      sy += y[k];
      sx += values[k];
    }
    EXPECT_NEAR(sy - sx, 1.0, 1e-3);
  }
}

TEST(StoragePlanTests, BackedOutputsReceiveEveryPredictionsValues) {
  modelwriter::ScratchFolder scratch;
  auto model = smallBlock(scratch, false);
  // Compare with unbacked predictions of the same inputs.
  MultiArray y({8, 512}, MultiArrayDataType::float32);
  // Rows are 520 elements apart with 512 in use, so this backing is not contiguous and r has to be
  // laid out by its strides.
  MultiArray padded({8, 512}, MultiArrayDataType::float32, {520, 1});
  // The input changes every round, so values left over from the round before would show in y.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const FeatureDictionary inputs = {
        {"x", MultiArray::fromFloats(rampInput(8, float(round)), {8, 512})}};
    const auto expected = model->prediction(inputs);
    PredictionOptions options;
    options.outputBackings = {{"y", y}, {"r", padded}};
    const auto out = model->prediction(inputs, options);
    // The returned array must be the caller's own memory, not a copy with equal values.
    EXPECT_EQ(out.at("y").dataPointer(), y.dataPointer());
    EXPECT_EQ(y.floatValues(), expected.at("y").floatValues());
    EXPECT_EQ(padded.floatValues(), expected.at("r").floatValues());
  }
}

// Every thread uses its own offset, so two predictions sharing one arena would produce values that
// belong to another thread.
TEST(StoragePlanTests, ConcurrentPredictionsOfOneShapeKeepTheirOwnStorage) {
  modelwriter::ScratchFolder scratch;
  auto model = smallBlock(scratch, false);
  constexpr int kThreads = 8;
  std::vector<std::vector<float>> expected;
  // The expected values are computed one after another before any thread starts, so they cannot
  // suffer from the sharing under test.
  for (int t = 0; t < kThreads; ++t)
    expected.push_back(
        model->prediction({{"x", MultiArray::fromFloats(rampInput(8, float(t)), {8, 512})}})
            .at("y")
            .floatValues());
  // Threads only count mismatches here, and the assertion runs on the main thread once all have
  // been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const FeatureDictionary inputs = {
          {"x", MultiArray::fromFloats(rampInput(8, float(t)), {8, 512})}};
      for (int round = 0; round < 20; ++round)
        if (model->prediction(inputs).at("y").floatValues() != expected[size_t(t)])
          ++wrong;
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace vkl::mlrt::tests
