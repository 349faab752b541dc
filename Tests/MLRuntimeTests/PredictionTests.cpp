/*
 * Writes small programs to a scratch folder, loads them back as models, and compares predictions
 * with values worked out beforehand, or the ModelError raised with the expected kind or text. Most
 * tests share the program built by doubler and feed it through xInput; the others write programs
 * with open shapes, enumerated shapes or two functions. Each test declares its folder before the
 * model, so the model is destroyed first. Callbacks and hooks capture test locals by reference,
 * which is why those tests wait for the callback or the future before they return.
 */
#include "MilTestSupport.hpp"

#include "MLRuntime/TestHooks.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vkl::mlrt::tests {
namespace {

using modelwriter::Arg;
using modelwriter::fp16;
using modelwriter::fp32;
using modelwriter::int32;
using modelwriter::Program;
using modelwriter::ScratchFolder;

// main: x fp32 [1, 4] -> y = 2x (fp32 [1, 4]) and h = x as fp16 [1, 4].
std::shared_ptr<Model> doubler(const ScratchFolder &scratch) {
  Program program;
  auto &f = program.function("main");
  auto x = f.input("x", fp32({1, 4}));
  // The scalar is broadcast over the four columns, so {1, 2, 3, 4} gives {2, 4, 6, 8}.
  auto two = f.scalar("two", 2.0f);
  f.output(f.op("mul", {{"x", x}, {"y", two}}, "y", fp32({1, 4})));
  // The target type of a cast is itself an argument, passed as a string scalar. Giving h a
  // different type from y lets one program check both output types.
  auto to16 = f.scalar("to16", "fp16");
  f.output(f.op("cast", {{"dtype", to16}, {"x", x}}, "h", fp16({1, 4})));
  program.write(scratch / "d.mlmodelc");
  return Model::load(scratch / "d.mlmodelc");
}

// The shape is fixed at [1, 4], so values is to hold exactly four numbers.
FeatureDictionary xInput(std::vector<float> values) {
  return {{"x", MultiArray::fromFloats(values, {1, 4})}};
}

// Each case breaks one property of an otherwise acceptable input: its name, element type, extent
// or rank. The arrays get no values, since the refusal depends on the description alone.
TEST(PredictionTests, BadInputsNameTheirCause) {
  ScratchFolder scratch;
  auto model = doubler(scratch);
  struct Case {
    const char *name;
    FeatureDictionary inputs;
    // Only a part of the text that what() returns, searched for as a substring; the rank case
    // stops after the shape it got.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing input",
       {{"other", MultiArray({1, 4}, MultiArrayDataType::float32)}},
       "input 'x' is missing"},
      {"int32 for a float input",
       {{"x", MultiArray({1, 4}, MultiArrayDataType::int32)}},
       "input 'x' must be a Float32 multi-array, got Int32"},
      {"wrong shape",
       {{"x", MultiArray({1, 3}, MultiArrayDataType::float32)}},
       "input 'x' has shape [1, 3], the model expects [1, 4]"},
      {"wrong rank",
       {{"x", MultiArray({4}, MultiArrayDataType::float32)}},
       "input 'x' has shape [4]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      model->prediction(c.inputs);
      // Reached only when nothing was thrown. Without this line a case that wrongly predicts would
      // pass unnoticed.
      ADD_FAILURE() << "predicted";
    } catch (const ModelError &e) {
      // All four causes share one kind, so only the message tells them apart.
      EXPECT_EQ(e.kind(), ModelError::Kind::featureType);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(PredictionTests, ConvertsFloatInputsAndReadsStridedArrays) {
  ScratchFolder scratch;
  auto model = doubler(scratch);
  // A float16 array for a float32 input converts; outputs carry their declared types.
  auto out =
      model->prediction({{"x", MultiArray::fromFloats(std::vector<float>{1, 2, 3, 0.1f}, {1, 4},
                                                      MultiArrayDataType::float16)}});
  EXPECT_EQ(out.at("y").dataType(), MultiArrayDataType::float32);
  EXPECT_EQ(out.at("h").dataType(), MultiArrayDataType::float16);
  // 0.1 becomes 0.0999755859375 when rounded to half precision. Doubling that is exact in float32,
  // so the comparison needs no tolerance.
  EXPECT_EQ(out.at("y").floatValues(), (std::vector<float>{2, 4, 6, 2 * 0.0999755859375f}));
  // A padded input (row stride 8) is read through its strides.
  MultiArray padded({1, 4}, MultiArrayDataType::float32, {8, 1});
  // The values go in by logical position. With a single row the stride of 8 never moves an
  // element, so the four values fill storage elements 0 to 3 and the rest is padding.
  padded.copyFromFloats(std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(model->prediction({{"x", padded}}).at("y").floatValues(),
            (std::vector<float>{2, 4, 6, 8}));
  // Extra inputs are ignored; a requested name the program lacks is simply absent.
  auto inputs = xInput({1, 1, 1, 1});
  // Neither the type nor the shape would suit x, so the prediction succeeds only if entries under
  // unknown names are left unchecked.
  inputs.insert_or_assign("unused", MultiArray({1}, MultiArrayDataType::int32));
  out = model->prediction(inputs);
  // The two entries are y and h; the extra input must not show up among them.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out.find("logits"), out.end());
}

TEST(PredictionTests, OutputBackingsReceiveTheOutputs) {
  ScratchFolder scratch;
  auto model = doubler(scratch);
  // A float16 backing whose rows are padded to 16 elements, and a plain float32 one.
  MultiArray h({1, 4}, MultiArrayDataType::float16, {16, 1});
  MultiArray y({1, 4}, MultiArrayDataType::float32);
  PredictionOptions options;
  // The options receive copies of h and y, while the checks below read the test's own objects.
  // This works because copies of a MultiArray share their storage.
  options.outputBackings.insert_or_assign("h", h);
  options.outputBackings.insert_or_assign("y", y);
  const auto out = model->prediction(xInput({1, 2, 3, 4}), options);
  EXPECT_TRUE(out.at("h").sharesStorageWith(h));
  EXPECT_TRUE(out.at("y").sharesStorageWith(y));
  EXPECT_EQ(y.floatValues(), (std::vector<float>{2, 4, 6, 8}));
  EXPECT_EQ(h.floatValues(), (std::vector<float>{1, 2, 3, 4}));
  // Reads the storage directly, as floatValues follows the strides and would skip the filler. The
  // row takes 16 elements of two bytes and the output fills 0 to 3, so 4 to 15 must keep the zeros
  // they started with.
  const auto *raw = static_cast<const uint16_t *>(h.dataPointer());
  for (int k = 4; k < 16; ++k)
    EXPECT_EQ(raw[k], 0) << "filler " << k << " was written";

  struct Case {
    const char *name;
    std::string output;
    MultiArray backing;
    std::string message;
  };
  // Shape and type are compared with the output the backing is meant for. The unknown name has no
  // such output, so its message names the function instead.
  const std::vector<Case> cases = {
      {"wrong shape", "y", MultiArray({1, 5}, MultiArrayDataType::float32),
       "output backing 'y' has shape [1, 5], the output is [1, 4]"},
      {"wrong type", "y", MultiArray({1, 4}, MultiArrayDataType::float16),
       "output backing 'y' is Float16, the output is Float32"},
      {"unknown output", "logits", MultiArray({1, 4}, MultiArrayDataType::float32),
       "output backing 'logits' names no output of function 'main'"},
  };
  // One refused backing leaves the others untouched.
  MultiArray untouched({1, 4}, MultiArrayDataType::float32);
  // The backing for y is valid and the one for h is one column too wide. If y were written before
  // h is checked, it would hold {2, 4, 6, 8} instead of its initial zeros.
  PredictionOptions mixed;
  mixed.outputBackings.insert_or_assign("y", untouched);
  mixed.outputBackings.insert_or_assign("h", MultiArray({1, 5}, MultiArrayDataType::float16));
  EXPECT_THROW(model->prediction(xInput({1, 2, 3, 4}), mixed), ModelError);
  EXPECT_EQ(untouched.floatValues(), std::vector<float>(4, 0.0f));

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case, so a backing refused earlier cannot cause the next failure.
    PredictionOptions bad;
    bad.outputBackings.insert_or_assign(c.output, c.backing);
    try {
      model->prediction(xInput({1, 2, 3, 4}), bad);
      ADD_FAILURE() << "predicted";
    } catch (const ModelError &e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::featureType);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// The second dimension of x is open and the first is fixed at 1. One loaded model must serve
// several widths in turn, with the shape of y following the input.
TEST(PredictionTests, FlexibleInputsTakeAnyShapeInRange) {
  ScratchFolder scratch;
  // n sums a constant [7] and does not depend on x, so it must stay 7 at every width.
  auto model = loadText(scratch, milProgram("tensor<fp32, [1, ?]> x",
                                            "tensor<fp32, [1, ?]> y = relu(x = x);\n"
                                            "int32 n = reduce_sum(x = tensor<int32, [1]>([7]));",
                                            "y, n"));
  for (int64_t width : {1, 3, 17}) {
    SCOPED_TRACE(width);
    // Every element is -1 except the last, which is 5. relu turns the negatives into 0 and keeps
    // the 5, so the last output shows that the whole width was processed; at width 1 the 5 is the
    // only element.
    std::vector<float> values(static_cast<size_t>(width), -1.0f);
    values.back() = 5;
    const auto out = model->prediction({{"x", MultiArray::fromFloats(values, {1, width})}});
    EXPECT_EQ(out.at("y").shape(), (std::vector<int64_t>{1, width}));
    EXPECT_EQ(out.at("y").floatValues().back(), 5);
    EXPECT_EQ(out.at("n").int32Values(), std::vector<int32_t>{7});
  }
  // Three columns would be fine, but two rows break the fixed first dimension.
  EXPECT_THROW(model->prediction({{"x", MultiArray({2, 3}, MultiArrayDataType::float32)}}),
               ModelError);
  // An open output shape is checked against its backing once the output exists.
  PredictionOptions options;
  // Width 2 is a shape y could have, so nothing is wrong until an input of width 3 makes the
  // output [1, 3].
  options.outputBackings.insert_or_assign("y", MultiArray({1, 2}, MultiArrayDataType::float32));
  try {
    model->prediction({{"x", MultiArray({1, 3}, MultiArrayDataType::float32)}}, options);
    ADD_FAILURE() << "predicted";
  } catch (const ModelError &e) {
    EXPECT_EQ(std::string(e.what()), "output backing 'y' has shape [1, 2], the output is [1, 3]");
  }
}

// Both inputs have open dimensions, but only two combinations are allowed: width 2 for both or
// width 5 for both. The test covers the reported constraint, the accepted widths and two kinds of
// refusal.
TEST(PredictionTests, EnumeratedShapesAcceptExactlyTheListedShapes) {
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main");
  const auto x = f.input("x", fp32({1, -1}));
  const auto m = f.input("m", fp32({-1}));
  // Each named set ties the shapes of x and m together, so a shape is valid only along with its
  // partner from the same set.
  f.enumeratedShapes({{"x", {1, 2}}, {"m", {2}}}, {{"short", {{"x", {1, 2}}, {"m", {2}}}},
                                                   {"long", {{"x", {1, 5}}, {"m", {5}}}}});
  f.output(f.op("mul", {{"x", x}, {"y", m}}, "y", fp32({1, -1})));
  program.write(scratch / "m.mlmodelc");
  auto model = Model::load(scratch / "m.mlmodelc");
  const auto &c = model->modelDescription().inputs[0].multiArrayConstraint;
  EXPECT_EQ(c.shape, (std::vector<int64_t>{1, 2}));
  // The constraint of one input lists that input's shapes only, one from each set in the order the
  // sets were given; the pairing with m is not visible here.
  EXPECT_EQ(c.enumeratedShapes, (std::vector<std::vector<int64_t>>{{1, 2}, {1, 5}}));
  EXPECT_TRUE(c.hasShapeFlexibility());

  for (int64_t width : {2, 5}) {
    SCOPED_TRACE(width);
    const std::vector<float> ones(static_cast<size_t>(width), 1.0f);
    const auto out = model->prediction({{"x", MultiArray::fromFloats(ones, {1, width})},
                                        {"m", MultiArray::fromFloats(ones, {width})}});
    EXPECT_EQ(out.at("y").shape(), (std::vector<int64_t>{1, width}));
  }
  struct Case {
    const char *name;
    std::vector<int64_t> x, m;
    std::string message;
  };
  // In the first case x fails against its own list. In the second each shape is listed for its
  // input, [1, 5] in the long set and [2] in the short one, but no set holds both, so the message
  // prints whole sets.
  const Case cases[] = {
      {"a shape in no list",
       {1, 3},
       {3},
       "input 'x' has shape [1, 3], the model expects [1, 2] | [1, 5]"},
      {"listed shapes of different sets",
       {1, 5},
       {2},
       "inputs x [1, 5], m [2] match no enumerated shape set; the model accepts m [2], x [1, 2] "
       "| m [5], x [1, 5]"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    try {
      model->prediction({{"x", MultiArray(k.x, MultiArrayDataType::float32)},
                         {"m", MultiArray(k.m, MultiArrayDataType::float32)}});
      ADD_FAILURE() << "predicted";
    } catch (const ModelError &e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::featureType);
      // The whole text is compared here, so its order counts as well: x comes first among the
      // inputs given, m first within each accepted set.
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST(PredictionTests, AsynchronousPredictionsCompleteOnAWorkerThread) {
  ScratchFolder scratch;
  auto model = doubler(scratch);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread::id worker;
  FeatureDictionary result;
  // The callback writes to locals of this test by reference, so the test must not leave this scope
  // before done is set.
  model->prediction(xInput({1, 2, 3, 4}), {},
                    [&](FeatureDictionary outputs, std::exception_ptr failure) {
                      std::lock_guard lock(m);
                      // An empty exception_ptr means that the prediction succeeded.
                      EXPECT_FALSE(failure);
                      result = std::move(outputs);
                      worker = std::this_thread::get_id();
                      // Set under the mutex after result and worker, so a waiter that sees done
                      // also sees both of them complete.
                      done = true;
                      cv.notify_all();
                    });
  {
    std::unique_lock lock(m);
    // The predicate covers a callback that finished before the wait began, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return done; });
  }
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(result.at("y").floatValues(), (std::vector<float>{2, 4, 6, 8}));

  // The call stands outside the try block: the missing input has to be reported by get() on the
  // future, not thrown by predictionAsync itself.
  auto failing = model->predictionAsync({});
  try {
    failing.get();
    ADD_FAILURE() << "predicted";
  } catch (const ModelError &e) {
    EXPECT_EQ(std::string(e.what()), "input 'x' is missing");
  }
  EXPECT_EQ(model->predictionAsync(xInput({0, 0, 0, 1})).get().at("y").floatValues(),
            (std::vector<float>{0, 0, 0, 2}));
}

// Forces two predictions to overlap without relying on timing. The first is held inside the hook
// until the second has entered it; then failWhenConcurrent decides each one's fate.
TEST(PredictionTests, TheHookFailsAPredictionThatOverlapsAnother) {
  ScratchFolder scratch;
  auto model = doubler(scratch);
  std::mutex m;
  std::condition_variable cv;
  // Both flags are read and written only while m is held.
  bool firstInHook = false, secondStarted = false;
  testing::ScopedPredictionFailureHook hook([&](const testing::PredictionAttempt &attempt) {
    std::unique_lock lock(m);
    if (attempt.othersInFlight == 0) {
      // The first prediction waits inside the hook until the second one has started.
      firstInHook = true;
      cv.notify_all();
      // Waiting releases m. Without that the second prediction could not enter the hook and both
      // would hang.
      cv.wait(lock, [&] { return secondStarted; });
    } else {
      secondStarted = true;
      cv.notify_all();
    }
    // The first attempt counted 0 others and is expected to pass; the second counted the first one
    // and is expected to fail.
    return testing::failWhenConcurrent(attempt);
  });
  // Has to be asynchronous: the hook blocks this prediction until another starts, so a synchronous
  // call here would never return.
  auto first = model->predictionAsync(xInput({1, 2, 3, 4}));
  {
    std::unique_lock lock(m);
    // Makes sure that the first prediction is in flight before the second starts; otherwise their
    // roles could swap and this thread would be the one waiting in the hook.
    cv.wait(lock, [&] { return firstInHook; });
  }
  std::string secondError;
  try {
    model->prediction(xInput({1, 1, 1, 1}));
  } catch (const ModelError &e) {
    secondError = e.what();
    EXPECT_EQ(e.kind(), ModelError::Kind::prediction);
  }
  // Also catches a second prediction that did not fail, because secondError would then still be
  // empty.
  EXPECT_EQ(secondError, "prediction failed on demand");
  // Waiting for the first prediction also ensures it is done before the hook and the captured
  // locals are destroyed.
  EXPECT_EQ(first.get().at("y").floatValues(), (std::vector<float>{2, 4, 6, 8}));
}

TEST(PredictionTests, TheHookSeesTheModelAndFunction) {
  ScratchFolder scratch;
  auto model = doubler(scratch);
  std::vector<testing::PredictionAttempt> seen;
  {
    testing::ScopedPredictionFailureHook hook([&](const testing::PredictionAttempt &attempt) {
      // Keeps a copy, so the attempt can be examined after the hook is gone.
      seen.push_back(attempt);
      return true;
    });
    EXPECT_THROW(model->prediction(xInput({1, 2, 3, 4})), ModelError);
  }
  // An assertion that ends the test, since the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].folder, scratch / "d.mlmodelc");
  EXPECT_EQ(seen[0].functionName, "main");
  EXPECT_EQ(seen[0].othersInFlight, 0);
  EXPECT_FALSE(seen[0].asynchronous);
  // Removed with the scope: predictions work again.
  EXPECT_NO_THROW(model->prediction(xInput({1, 2, 3, 4})));
}

// The two-function program from the format notes: main (linear, relu, softmax on fp16) and
// embed (gather, split, concat), sharing one weight file.
void writeTwoFunctionModel(const std::filesystem::path &folder) {
  Program program;
  auto &main = program.function("main");
  auto x = main.input("x", fp32({1, 4}));
  auto to16 = main.scalar("to16_dtype", "fp16");
  auto x16 = main.op("cast", {{"dtype", to16}, {"x", x}}, "x16", fp16({1, 4}));
  // Three rows of four weights, one row for each output. For x = {0, 1, 0, 0.25} the products are
  // {-0.5, 1.25, 0.25}; adding b gives {0, 1.25, -0.75}, and relu leaves {0, 1.25, 0}.
  auto w = main.constant("w", fp16({3, 4}), {0.5f, -1, 0.25f, 2, 1, 1, 1, 1, -0.5f, 0, 0.75f, 1});
  auto b = main.constant("b", fp16({3}), {0.5f, 0, -1});
  auto h = main.op("linear", {{"bias", b}, {"weight", w}, {"x", x16}}, "h", fp16({1, 3}));
  auto r = main.op("relu", {{"x", h}}, "r", fp16({1, 3}));
  auto ax = main.scalar("ax", int32_t{-1});
  auto p = main.op("softmax", {{"axis", ax}, {"x", r}}, "p", fp16({1, 3}));
  auto to32 = main.scalar("to32_dtype", "fp32");
  main.output(main.op("cast", {{"dtype", to32}, {"x", p}}, "probs", fp32({1, 3})));

  auto &embed = program.function("embed", "ios16");
  auto ids = embed.input("ids", int32({1, 5}));
  std::vector<float> tableValues(100 * 8);
  // The entries are multiples of 1/8 from -3 to 9, which half precision holds exactly, so the
  // table loses nothing when stored as fp16.
  for (size_t k = 0; k < tableValues.size(); ++k)
    tableValues[k] = static_cast<float>(k % 97) / 8.0f - 3.0f;
  auto table = embed.constant("table", fp16({100, 8}), tableValues);
  auto gax = embed.scalar("gax", int32_t{0});
  auto bd = embed.scalar("bd", int32_t{0});
  auto vi = embed.scalar("vi", false);
  // Picks whole rows of the table along axis 0: five ids out of 100 rows of 8 give [1, 5, 8].
  auto e = embed.op(
      "gather",
      {{"axis", gax}, {"batch_dims", bd}, {"indices", ids}, {"validate_indices", vi}, {"x", table}},
      "e", fp16({1, 5, 8}));
  // The sizes must add up to the last dimension, 3 + 5 = 8.
  auto sizes = embed.intConstant("split_sizes", int32({2}), {3, 5});
  auto sax = embed.scalar("sax", int32_t{-1});
  auto parts = embed.op("split", {{"axis", sax}, {"split_sizes", sizes}, {"x", e}},
                        {{"e0", fp16({1, 5, 3})}, {"e1", fp16({1, 5, 5})}});
  auto cax = embed.scalar("cax", int32_t{1});
  auto il = embed.scalar("il", false);
  // Joins the three-column part to itself along axis 1, so 5 + 5 rows become 10 and the second
  // half repeats the first.
  embed.output(embed.op(
      "concat", {{"axis", cax}, {"interleave", il}, {"values", Arg::tuple({parts[0], parts[0]})}},
      "both", fp16({1, 10, 3})));
  embed.output(parts[1]);
  program.write(folder);
}

// Records single-thread results for 16 inputs of each function, then has eight threads repeat them
// on the same two model objects and counts each deviation.
TEST(PredictionTests, TwoFunctionsPredictConcurrentlyFromEightThreads) {
  ScratchFolder scratch;
  writeTwoFunctionModel(scratch / "two.mlmodelc");
  auto main = Model::load(scratch / "two.mlmodelc", {ComputeUnits::cpuOnly, "main"});
  auto embed = Model::load(scratch / "two.mlmodelc", {ComputeUnits::all, "embed"});
  ASSERT_EQ(embed->modelDescription().outputs.size(), 2u);

  constexpr int kInputs = 16;
  auto mainInput = [](int k) {
    return FeatureDictionary{
        {"x", MultiArray::fromFloats(std::vector<float>{float(k), 1, -0.5f * k, 0.25f}, {1, 4})}};
  };
  auto embedInput = [](int k) {
    // The last id is moved down by 100 to cover negative indices, which count from the end. For k
    // = 0 the ids are 0, 13, 26, 39 and -48, the last meaning row 52.
    std::vector<int32_t> ids;
    for (int j = 0; j < 5; ++j)
      ids.push_back((k * 7 + j * 13) % 100 - (j == 4 ? 100 : 0));
    return FeatureDictionary{{"ids", MultiArray::fromInt32(ids, {1, 5})}};
  };
  // Filled before the threads start and only read afterwards, so the threads need no lock for
  // them.
  std::vector<std::vector<float>> probs(kInputs), both(kInputs), tail(kInputs);
  for (int k = 0; k < kInputs; ++k) {
    probs[k] = main->prediction(mainInput(k)).at("probs").floatValues();
    const auto out = embed->prediction(embedInput(k));
    both[k] = out.at("both").floatValues();
    tail[k] = out.at("e1").floatValues();
  }
  // A hand check of one single-thread result: softmax rows sum to 1 within fp16 rounding.
  float sum = 0;
  for (float v : probs[3])
    sum += v;
  EXPECT_NEAR(sum, 1.0f, 2e-3f);
  // Input 0 starts with id 0, so both begins with column 0 of the first row and tail, behind the
  // three-column split, with column 3.
  EXPECT_EQ(both[0][0], tail[0][0] - 0.375f); // table[0][0] = -3, table[0][3] = -2.625

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // The factor 5 gives each of the eight threads a different first input: 0, 5, 10, 15, 4,
        // 9, 14 and 3.
        const int k = (t * 5 + round) % kInputs;
        // Each thread alternates between the functions, and neighbouring threads are in opposite
        // phase, so both models are in use at once.
        if ((t + round) % 2 == 0) {
          // Compared without a tolerance: running concurrently must not change a result at all.
          if (main->prediction(mainInput(k)).at("probs").floatValues() != probs[k])
            ++mismatches;
        } else {
          const auto out = embed->prediction(embedInput(k));
          if (out.at("both").floatValues() != both[k] || out.at("e1").floatValues() != tail[k])
            ++mismatches;
        }
      }
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace vkl::mlrt::tests
