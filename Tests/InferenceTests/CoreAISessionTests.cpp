/*
 * Runs CoreAISession against an in-memory runtime, so that loading, scalar conversion, array reuse
 * and waiting can be checked without a real engine. The session gets its models, functions and
 * input arrays from TestRuntime, and every function it runs hands the inputs to the runtime's
 * `body`, which a test replaces to inspect them and to make up outputs. The runtime object is
 * shared by the test, the models and the functions: settings that affect loading must be in place
 * before open(), while a new body takes effect at the next run. Its logs are written under one
 * lock because runs may overlap. The last test uses the real factory instead, to check which
 * assets are refused on this system.
 */
#include "Inference/CoreAISession.hpp"

#include "Inference/CoreMLSession.hpp"
#include "Inference/InferenceError.hpp"
#include "Inference/SessionFactories.hpp"
#include "MLRuntime/Float16.hpp"
#include "PlatformSupport/SystemVersionProbe.hpp"
#include "TinyModels/TinyModels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vkl {
namespace {

using coreai::ArrayMap;
using coreai::InferenceValue;
using coreai::NDArray;
using coreai::Outputs;
using coreai::ScalarType;

// Gives the bytes per element, which turns element counts into storage sizes. The switch has no
// default, and the final return covers a value outside the enumerators.
std::size_t scalarSize(ScalarType type) {
  switch (type) {
  case ScalarType::float16:
  case ScalarType::int16:
    return 2;
  case ScalarType::float64:
  case ScalarType::int64:
    return 8;
  case ScalarType::int8:
  case ScalarType::uint8:
  case ScalarType::boolean:
    return 1;
  case ScalarType::float32:
  case ScalarType::int32:
    return 4;
  }
  return 8;
}

// Row-major strides with `rowPadding` spare elements after each row and `innerStride` between
// the elements of a row.
std::vector<int64_t> paddedStrides(const std::vector<int64_t> &shape, int64_t rowPadding,
                                   int64_t innerStride) {
  // For shape {2, 3}, rowPadding 2 and innerStride 2, the last stride is 2 and a row takes 3 * 2 +
  // 2 = 8 elements, which gives strides {8, 2}.
  std::vector<int64_t> strides(shape.size(), 1);
  // A rank-zero shape has no last dimension, so back() would be undefined and the size minus one
  // below would wrap around.
  if (shape.empty())
    return strides;
  strides.back() = innerStride;
  int64_t step = shape.back() * innerStride + rowPadding;
  // The test decrements before the body runs, so the first dimension handled is the second to
  // last, and a one-dimensional shape skips the loop. Padding is added once per row; outer
  // dimensions just multiply the padded step.
  for (std::size_t d = shape.size() - 1; d-- > 0;) {
    strides[d] = step;
    step *= shape[d];
  }
  return strides;
}

// An array in its own storage, filled with a marker byte so that untouched padding shows.
class TestArray final : public NDArray {
public:
  // The storage size is given in elements and is not checked against shape and strides, so a test
  // can build an array that reaches past its own storage. Use make() for one that fits.
  TestArray(std::vector<int64_t> shape, ScalarType type, std::vector<int64_t> strides,
            std::size_t storageCount)
      : shape_(std::move(shape)), strides_(std::move(strides)), type_(type),
        storage_(storageCount * scalarSize(type), std::byte{0x5a}), count_(storageCount) {}

  // Sizes the storage to end at the last element used: shape {2, 3} with strides {8, 2} needs 1 +
  // 1 * 8 + 2 * 2 = 13 elements, with no padding after the last row. An empty shape gives one
  // element. Each dimension must be at least 1, since a zero would subtract from the count.
  static std::shared_ptr<TestArray> make(std::vector<int64_t> shape, ScalarType type,
                                         int64_t rowPadding = 0, int64_t innerStride = 1) {
    std::vector<int64_t> strides = paddedStrides(shape, rowPadding, innerStride);
    std::size_t count = 1;
    for (std::size_t d = 0; d < shape.size(); ++d)
      count += static_cast<std::size_t>((shape[d] - 1) * strides[d]);
    // The shape is moved from only here, after the strides and the count have been worked out from
    // it.
    return std::make_shared<TestArray>(std::move(shape), type, std::move(strides), count);
  }

  const std::vector<int64_t> &shape() const override { return shape_; }
  const std::vector<int64_t> &strides() const override { return strides_; }
  ScalarType scalarType() const override { return type_; }
  std::size_t storageCount() const override { return count_; }
  const void *data() const override { return storage_.data(); }
  void *mutableData() override { return storage_.data(); }

  // The element at a row-major logical index, found through the strides.
  template <typename T> T at(int64_t logical) const {
    // Peels off indices from the last dimension to the first. With shape {2, 3} and strides {8,
    // 2}, logical index 4 gives 4 % 3 = 1, adding 2, then 4 / 3 = 1, adding 8, so the offset is 10
    // elements.
    int64_t offset = 0;
    for (std::size_t d = shape_.size(); d-- > 0;) {
      offset += (logical % shape_[d]) * strides_[d];
      logical /= shape_[d];
    }
    T value;
    // The offset is scaled by sizeof(T), so T must have the size of the array's scalar type;
    // halves are read as uint16_t. Copying the bytes avoids reading the byte storage through a
    // pointer to another type.
    std::memcpy(&value, storage_.data() + offset * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return value;
  }
  // Follows the same walk as at(), so a value set at a logical index is read back at that index,
  // and the elements skipped by the strides keep their marker bytes.
  template <typename T> void set(int64_t logical, T value) {
    int64_t offset = 0;
    for (std::size_t d = shape_.size(); d-- > 0;) {
      offset += (logical % shape_[d]) * strides_[d];
      logical /= shape_[d];
    }
    std::memcpy(storage_.data() + offset * static_cast<int64_t>(sizeof(T)), &value, sizeof(T));
  }
  // The number of logical values, not of stored elements: padding is left out, and a rank-zero
  // array counts as one value.
  int64_t count() const {
    int64_t n = 1;
    for (int64_t d : shape_)
      n *= d;
    return n;
  }

private:
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  ScalarType type_;
  std::vector<std::byte> storage_;
  std::size_t count_;
};

// Keeps the inputs map of one run, which also keeps its arrays alive, so later comparisons of
// array identity cannot be fooled by a reused address.
struct Call {
  int copy;
  ArrayMap inputs;
};

// A runtime whose copies run `body`; it records every load, array and call.
class TestRuntime final : public coreai::Runtime, public std::enable_shared_from_this<TestRuntime> {
public:
  using Body = std::function<Outputs(int copy, const ArrayMap &inputs)>;

  coreai::FunctionDescriptor descriptor;
  std::vector<std::string> functionNames{"main", "other"};
  bool describes = true;
  // Copies are numbered from 0 in load order, so -1 in this field and the next matches no copy and
  // nothing fails.
  int copyWithoutFunction = -1;
  int copyFailingToLoad = -1;
  int64_t rowPadding = 0;
  int64_t innerStride = 1;
  Body body;

  std::unique_ptr<coreai::AIModel> load(const std::string &path,
                                        coreai::SpecializationOptions options) override;
  // Called by the session for its input arrays, possibly from several runs at once, hence the
  // lock. The padding settings are applied here, so they shape inputs only; a body picks the
  // layout of its own outputs.
  std::shared_ptr<NDArray> makeArray(const std::vector<int64_t> &shape, ScalarType type) override {
    const std::lock_guard guard(lock);
    auto array = TestArray::make(shape, type, rowPadding, innerStride);
    made.push_back(array);
    return array;
  }

  // Returns a copy made under the lock, so the caller can walk it while further runs are being
  // recorded.
  std::vector<Call> calls() const {
    const std::lock_guard guard(lock);
    return calls_;
  }
  void record(int copy, const ArrayMap &inputs) {
    const std::lock_guard guard(lock);
    calls_.push_back({copy, inputs});
  }

  // Mutable so that the const calls() can take it. It guards the three lists below and calls_, but
  // not the settings above, which tests change while no run is in progress.
  mutable std::mutex lock;
  std::vector<std::pair<std::string, coreai::SpecializationOptions>> loads;
  std::vector<std::string> loadedFunctions;
  std::vector<std::shared_ptr<TestArray>> made;

private:
  std::vector<Call> calls_;
};

class TestFunction final : public coreai::InferenceFunction {
public:
  TestFunction(std::shared_ptr<TestRuntime> runtime, int copy)
      : runtime_(std::move(runtime)), copy_(copy) {}
  Outputs run(const ArrayMap &inputs) override {
    // Recorded before the body runs, so a call whose body throws is still in the log.
    runtime_->record(copy_, inputs);
    // The body runs with the runtime's lock released. Several copies can therefore be inside it
    // together, and one may block there without stopping the others from recording.
    return runtime_->body ? runtime_->body(copy_, inputs) : Outputs{};
  }

private:
  std::shared_ptr<TestRuntime> runtime_;
  int copy_;
};

// Holds no settings of its own: it reads them from the shared runtime on each call, and carries
// the copy number on to the function it loads.
class TestModel final : public coreai::AIModel {
public:
  TestModel(std::shared_ptr<TestRuntime> runtime, int copy)
      : runtime_(std::move(runtime)), copy_(copy) {}
  std::vector<std::string> functionNames() const override { return runtime_->functionNames; }
  // The name is ignored, so every function name gets the same descriptor.
  std::optional<coreai::FunctionDescriptor> functionDescriptor(const std::string &) const override {
    if (!runtime_->describes)
      return std::nullopt;
    return runtime_->descriptor;
  }
  std::unique_ptr<coreai::InferenceFunction> loadFunction(const std::string &name) override {
    {
      const std::lock_guard guard(runtime_->lock);
      // The request is logged even when this copy is set to have no function.
      runtime_->loadedFunctions.push_back(name);
    }
    if (copy_ == runtime_->copyWithoutFunction)
      return nullptr;
    return std::make_unique<TestFunction>(runtime_, copy_);
  }

private:
  std::shared_ptr<TestRuntime> runtime_;
  int copy_;
};

// The copy number is the count of loads so far, so clearing `loads` restarts the numbering at 0.
// The runtime must be owned by a shared_ptr, because each model takes a share of it through
// shared_from_this().
std::unique_ptr<coreai::AIModel> TestRuntime::load(const std::string &path,
                                                   coreai::SpecializationOptions options) {
  int copy;
  {
    // Reading the size and appending under one lock keeps two loads from getting the same number.
    // The load is logged before it may fail.
    const std::lock_guard guard(lock);
    copy = static_cast<int>(loads.size());
    loads.emplace_back(path, options);
  }
  if (copy == copyFailingToLoad)
    throw std::runtime_error("asset damaged");
  return std::make_unique<TestModel>(shared_from_this(), copy);
}

coreai::InputDescriptor tensorInput(std::vector<int64_t> shape, ScalarType type) {
  return {coreai::NDArrayDescriptor{std::move(shape), type}};
}

// Turns a thrown standard exception into its text, with a fixed text for none, so one comparison
// covers both a wrong message and a missing error. Exceptions not derived from std::exception pass
// through.
std::string messageOf(const std::function<void()> &body) {
  try {
    body();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "(no error)";
}

class CoreAISessionTests : public ::testing::Test {
protected:
  CoreAISessionTests() {
    // The members are initialised before this body runs, so the runtime already exists although it
    // is declared further down. "state" has no array descriptor, which makes it an input that is
    // not a tensor.
    runtime->descriptor.inputs = {
        {"x", tensorInput({2, 3}, ScalarType::float16)},
        {"ids", tensorInput({4}, ScalarType::int32)},
        {"gain", tensorInput({1}, ScalarType::float32)},
        {"wide", tensorInput({2, 2}, ScalarType::int64)},
        {"state", coreai::InputDescriptor{std::nullopt}},
    };
  }
  std::unique_ptr<CoreAISession> open(ComputeUnits units = ComputeUnits::all) {
    return std::make_unique<CoreAISession>("/models/Encoder.aimodel", units, runtime);
  }

  std::shared_ptr<TestRuntime> runtime = std::make_shared<TestRuntime>();
};

TEST_F(CoreAISessionTests, LoadsFourCopiesOfTheFirstFunction) {
  struct Case {
    ComputeUnits units;
    coreai::SpecializationOptions options;
  };
  const Case cases[] = {
      {ComputeUnits::all, coreai::SpecializationOptions::standard},
      {ComputeUnits::cpuAndNeuralEngine, coreai::SpecializationOptions::preferNeuralEngine},
      {ComputeUnits::cpuOnly, coreai::SpecializationOptions::cpuOnly},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.units));
    // Clearing the logs limits the comparisons below to the four loads of this case.
    runtime->loads.clear();
    runtime->loadedFunctions.clear();
    const auto session = open(c.units);
    EXPECT_EQ(runtime->loads, (std::vector<std::pair<std::string, coreai::SpecializationOptions>>(
                                  4, {"/models/Encoder.aimodel", c.options})));
    EXPECT_EQ(runtime->loadedFunctions, std::vector<std::string>(4, "main"));
    EXPECT_EQ(session->idleCount(), 4u);
    EXPECT_TRUE(session->runsConcurrently());
  }
}

TEST_F(CoreAISessionTests, RefusesAssetsWithoutTheirFunction) {
  struct Case {
    const char *name;
    std::function<void(TestRuntime &)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"no function names", [](TestRuntime &r) { r.functionNames.clear(); },
       "Inference session unavailable: '/models/Encoder.aimodel' exposes no inference function"},
      {"no descriptor", [](TestRuntime &r) { r.describes = false; },
       "Inference session unavailable: '/models/Encoder.aimodel' exposes no inference function"},
      {"third copy without the function", [](TestRuntime &r) { r.copyWithoutFunction = 2; },
       "Inference session unavailable: '/models/Encoder.aimodel' exposes no 'main'"},
      {"a load error passes through", [](TestRuntime &r) { r.copyFailingToLoad = 1; },
       "asset damaged"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime drops the damage of the previous case and restarts copy numbers at 0. Without
    // that, the failing copy in a later case would be counted wrongly.
    runtime = std::make_shared<TestRuntime>();
    c.damage(*runtime);
    EXPECT_EQ(messageOf([&] { open(); }), c.message);
  }
  runtime = std::make_shared<TestRuntime>();
  // The last copy fails here after three have loaded, and the exception must keep its type.
  runtime->copyFailingToLoad = 3;
  EXPECT_THROW(open(), std::runtime_error);
}

TEST_F(CoreAISessionTests, ConvertsThroughStridedArraysBothWays) {
  // Rows padded by two elements and every other element used: neither rows nor elements are
  // contiguous, so a walk that assumed either would read or write the wrong places.
  runtime->rowPadding = 2;
  runtime->innerStride = 2;
  // 65504 is the largest finite half, 1e-7 falls in the subnormal range and 70000 is too large, so
  // the values cover rounding, both ends of the range and overflow to infinity.
  const std::vector<float> xs = {0.1f, 1.5f, -2.25f, 65504.0f, 1e-7f, 70000.0f};
  const std::vector<int32_t> ids = {7, -1, 2147483647, 0};
  std::vector<uint16_t> seenHalves;
  std::vector<int32_t> seenIds;
  runtime->body = [&](int, const ArrayMap &inputs) {
    const auto &x = static_cast<const TestArray &>(*inputs.at("x"));
    const auto &idArray = static_cast<const TestArray &>(*inputs.at("ids"));
    for (int64_t i = 0; i < x.count(); ++i)
      seenHalves.push_back(x.at<uint16_t>(i));
    for (int64_t i = 0; i < idArray.count(); ++i)
      seenIds.push_back(idArray.at<int32_t>(i));
    // The outputs have layouts unlike the inputs and each other: strides {7, 3} for the halves,
    // {7, 7, 2} for the floats and {3, 1} for the integers.
    auto half = TestArray::make({3, 2}, ScalarType::float16, 1, 3);
    auto single = TestArray::make({2, 1, 2}, ScalarType::float32, 3, 2);
    auto whole = TestArray::make({2, 2}, ScalarType::int32, 1, 1);
    // The bits are copied as they are, so any widening to float seen in the result was done by the
    // session.
    for (int64_t i = 0; i < 6; ++i)
      half->set<uint16_t>(i, x.at<uint16_t>(i));
    for (int64_t i = 0; i < 4; ++i) {
      single->set<float>(i, static_cast<float>(i) * 0.5f - 1.0f);
      // Reversing the ids makes the output differ from the input, so a session that handed the
      // input back would be noticed.
      whole->set<int32_t>(i, idArray.at<int32_t>(3 - i));
    }
    return Outputs{{"half", {half}}, {"single", {single}}, {"whole", {whole}}};
  };
  const auto session = open();
  // The names are asked for in another order than the body returns them; the results must follow
  // the request.
  const std::vector<Tensor> outputs =
      session->run({{"x", Tensor::float32(xs, {2, 3})}, {"ids", Tensor::int32(ids, {4})}},
                   {"whole", "half", "single"}, std::nullopt);

  std::vector<uint16_t> expectedHalves;
  std::vector<float> widened;
  for (float x : xs) {
    expectedHalves.push_back(mlrt::floatToHalf(x));
    widened.push_back(mlrt::roundToHalf(x));
  }
  EXPECT_EQ(seenHalves, expectedHalves);
  EXPECT_EQ(seenIds, ids);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0], Tensor::int32(std::vector<int32_t>{0, 2147483647, -1, 7}, {2, 2}));
  EXPECT_EQ(outputs[1], Tensor::float32(widened, {3, 2}));
  EXPECT_EQ(outputs[1].float32Values()->at(5), std::numeric_limits<float>::infinity());
  EXPECT_EQ(outputs[2], Tensor::float32(std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f}, {2, 1, 2}));
  // The elements between the used ones are left alone.
  const NDArray &x = *runtime->calls().at(0).inputs.at("x");
  // The call list was a temporary, but the array lives on in the runtime's `made`. With an inner
  // stride of 2, the first half takes bytes 0 and 1, so bytes 2 and 3 belong to a skipped element.
  EXPECT_EQ(static_cast<const std::byte *>(x.data())[2], std::byte{0x5a});
  EXPECT_EQ(static_cast<const std::byte *>(x.data())[3], std::byte{0x5a});
}

TEST_F(CoreAISessionTests, ContiguousArraysRoundTripExactly) {
  // A leading dimension of 1 may carry any stride and still leaves the array one run.
  runtime->body = [](int, const ArrayMap &inputs) {
    // The stride of 99 is multiplied only by index 0, so the array reaches 1 + 0 * 99 + 3 * 1 = 4
    // elements, just what its storage holds.
    auto ids = std::make_shared<TestArray>(std::vector<int64_t>{1, 4}, ScalarType::int32,
                                           std::vector<int64_t>{99, 1}, 4);
    const auto &source = static_cast<const TestArray &>(*inputs.at("ids"));
    for (int64_t i = 0; i < 4; ++i)
      ids->set<int32_t>(i, source.at<int32_t>(i) * 10);
    return Outputs{{"x", {inputs.at("x")}}, {"ids", {ids}}};
  };
  // Halves are 2 apart from 2048 upwards, so 2048.5 cannot be kept, and 65520 lies midway between
  // the largest finite half and 65536. The expected values come from the same rounding helper.
  const std::vector<float> xs = {-0.0f, 0.5f, 1.0f / 3.0f, 2048.5f, -65520.0f, 6e-8f};
  std::vector<float> widened;
  for (float x : xs)
    widened.push_back(mlrt::roundToHalf(x));
  const auto session = open();
  const std::vector<Tensor> outputs =
      session->run({{"x", Tensor::float32(xs, {2, 3})},
                    {"ids", Tensor::int32(std::vector<int32_t>{1, -2, 3, -4}, {4})}},
                   {"x", "ids"}, std::nullopt);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], Tensor::float32(widened, {2, 3}));
  EXPECT_EQ(outputs[1], Tensor::int32(std::vector<int32_t>{10, -20, 30, -40}, {1, 4}));
}

// With no dimensions, the index walk in at() and set() never runs, so logical index 0 is offset 0,
// and make() gives storage for one element. Both 1.25 and 2.5 are exact as halves, so the
// comparison needs no rounding.
TEST_F(CoreAISessionTests, ARankZeroTensorIsOneValue) {
  runtime->descriptor.inputs["scale"] = tensorInput({}, ScalarType::float32);
  runtime->body = [](int, const ArrayMap &inputs) {
    const auto &scale = static_cast<const TestArray &>(*inputs.at("scale"));
    auto out = TestArray::make({}, ScalarType::float16);
    out->set<uint16_t>(0, mlrt::floatToHalf(scale.at<float>(0) * 2.0f));
    return Outputs{{"twice", {out}}};
  };
  const auto session = open();
  const std::vector<Tensor> outputs = session->run(
      {{"scale", Tensor::float32(std::vector<float>{1.25f}, {})}}, {"twice"}, std::nullopt);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], Tensor::float32(std::vector<float>{2.5f}, {}));
}

TEST_F(CoreAISessionTests, RefusalsNameTheirCauseAndReturnTheCopy) {
  // Offers one usable output, one of a type the session does not convert and one without an array,
  // so that the output cases can each fail for their own reason.
  runtime->body = [](int, const ArrayMap &) {
    auto wide = TestArray::make({2}, ScalarType::int64);
    return Outputs{{"y", {TestArray::make({2}, ScalarType::float32)}},
                   {"wide", {wide}},
                   {"opaque", {nullptr}}};
  };
  const std::vector<float> six(6, 1.0f);
  const std::vector<int64_t> four64(4, 1);
  struct Case {
    const char *name;
    TensorMap inputs;
    std::vector<std::string> outputs;
    std::string message;
  };
  // Bad inputs are reported as an invalid tensor and bad outputs as a failed inference. An int64
  // tensor is refused even where the model wants int64, and asking for "y" twice fails because an
  // output can be taken once.
  const Case cases[] = {
      {"int64 tensor",
       {{"x", Tensor::int64(std::vector<int64_t>(6, 1), {2, 3})}},
       {"y"},
       "Invalid tensor: the model wants float16 where the caller passed int64"},
      {"int64 tensor into an int64 input",
       {{"wide", Tensor::int64(four64, {2, 2})}},
       {"y"},
       "Invalid tensor: the model wants int64 where the caller passed int64"},
      {"int32 into a float input",
       {{"gain", Tensor::int32(std::vector<int32_t>{1}, {1})}},
       {"y"},
       "Invalid tensor: the model wants float32 where the caller passed int32"},
      {"float32 into an int32 input",
       {{"ids", Tensor::float32(std::vector<float>(4), {4})}},
       {"y"},
       "Invalid tensor: the model wants int32 where the caller passed float32"},
      {"unknown input",
       {{"nope", Tensor::float32(six, {2, 3})}},
       {"y"},
       "Invalid tensor: the model has no tensor input 'nope'"},
      {"input of another kind",
       {{"state", Tensor::float32(six, {2, 3})}},
       {"y"},
       "Invalid tensor: the model has no tensor input 'state'"},
      {"missing output",
       {{"x", Tensor::float32(six, {2, 3})}},
       {"y", "w"},
       "Inference failed: the model returned no 'w'"},
      {"output of another kind",
       {{"x", Tensor::float32(six, {2, 3})}},
       {"opaque"},
       "Inference failed: the model returned no 'opaque'"},
      {"output asked for twice",
       {{"x", Tensor::float32(six, {2, 3})}},
       {"y", "y"},
       "Inference failed: the model returned no 'y'"},
      {"unsupported output type",
       {{"x", Tensor::float32(six, {2, 3})}},
       {"wide"},
       "Inference failed: unsupported output scalar type int64"},
  };
  // One session serves all the cases, so a copy lost in one of them would show in the idle count
  // from then on.
  const auto session = open();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf([&] { session->run(c.inputs, c.outputs, std::nullopt); }), c.message);
    EXPECT_EQ(session->idleCount(), 4u);
  }
  // A runtime error passes through unchanged, and the copy still comes back.
  runtime->body = [](int, const ArrayMap &) -> Outputs { throw std::logic_error("engine fault"); };
  EXPECT_THROW(session->run({{"x", Tensor::float32(six, {2, 3})}}, {"y"}, std::nullopt),
               std::logic_error);
  EXPECT_EQ(session->idleCount(), 4u);
}

// A runtime that reports arrays reaching past their storage, or strides that overflow.
TEST_F(CoreAISessionTests, RefusesArraysWhoseStridesLeaveTheirStorage) {
  const std::vector<float> six(6, 1.0f);
  struct Case {
    const char *name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    std::size_t storage;
  };
  // The first case reaches 1 + 1 * 3 + 2 * 1 = 6 elements with 5 stored. In the fourth, a stride
  // of 0 keeps the reach at 4 elements, within storage, but 2^62 values of 4 bytes make 2^64
  // bytes, which a 64-bit count cannot hold.
  const Case cases[] = {
      {"one element short", {2, 3}, {3, 1}, 5},
      {"strides that overflow", {2, 3}, {std::numeric_limits<int64_t>::max(), 1}, 6},
      {"negative stride", {2, 3}, {-3, 1}, 6},
      {"more values than a byte count can hold", {int64_t{1} << 60, 4}, {0, 1}, 4},
      {"stride per dimension missing", {2, 3}, {1}, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    runtime->body = [&](int, const ArrayMap &) {
      // Built through the constructor rather than make(), which would derive strides and storage
      // that agree with the shape.
      return Outputs{
          {"y", {std::make_shared<TestArray>(c.shape, ScalarType::float32, c.strides, c.storage)}}};
    };
    const auto session = open();
    const std::string message = messageOf([&] {
      session->run({{"x", Tensor::float32(six, {2, 3})}}, {"y"});
    });
    EXPECT_EQ(message, "Inference failed: array of shape " + describeShape(c.shape) +
                           " with strides " + describeShape(c.strides) +
                           " does not fit its storage of " + std::to_string(c.storage) +
                           " elements");
    EXPECT_EQ(session->idleCount(), 4u);
  }
}

TEST_F(CoreAISessionTests, ReusesInputArraysByShapeAndSendsOnlyThisRunsInputs) {
  runtime->body = [](int, const ArrayMap &) { return Outputs{}; };
  const auto session = open();
  const std::vector<float> six(6, 0.5f);
  session->run(
      {{"x", Tensor::float32(six, {2, 3})}, {"ids", Tensor::int32(std::vector<int32_t>(4), {4})}},
      {});
  session->run(
      {{"x", Tensor::float32(six, {2, 3})}, {"ids", Tensor::int32(std::vector<int32_t>(4), {4})}},
      {});
  session->run(
      {{"x", Tensor::float32(six, {2, 3})}, {"ids", Tensor::int32(std::vector<int32_t>(5), {5})}},
      {});
  session->run({{"x", Tensor::float32(six, {2, 3})}}, {});
  const std::vector<Call> calls = runtime->calls();
  ASSERT_EQ(calls.size(), 4u);
  // One after another, the runs get the copy returned last: the same one each time.
  for (const Call &call : calls)
    EXPECT_EQ(call.copy, calls[0].copy);
  // The ids of length 4 are made once and used twice; length 5 needs a new array. That length also
  // differs from the descriptor's {4}, and the run is still accepted.
  EXPECT_EQ(runtime->made.size(), 3u); // x once, ids twice
  EXPECT_EQ(calls[1].inputs.at("x"), calls[0].inputs.at("x"));
  EXPECT_EQ(calls[1].inputs.at("ids"), calls[0].inputs.at("ids"));
  EXPECT_EQ(calls[2].inputs.at("x"), calls[0].inputs.at("x"));
  EXPECT_NE(calls[2].inputs.at("ids"), calls[0].inputs.at("ids"));
  // The copy keeps its ids array, but a run without ids does not send it.
  EXPECT_EQ(calls[3].inputs.size(), 1u);
  EXPECT_EQ(calls[3].inputs.count("ids"), 0u);
}

TEST_F(CoreAISessionTests, AFifthRunWaitsForTheFirstCopyToComeBack) {
  // This lock guards `opened` and `started`, which the bodies and the test thread share. It is
  // separate from the runtime's own lock.
  std::mutex gateLock;
  std::condition_variable gateChanged;
  std::set<int> opened;
  std::vector<int> started;
  runtime->body = [&](int copy, const ArrayMap &) {
    std::unique_lock guard(gateLock);
    started.push_back(copy);
    // The test thread and the blocked bodies wait on the same condition variable with different
    // conditions, so all of them must be woken to check their own.
    gateChanged.notify_all();
    gateChanged.wait(guard, [&] { return opened.count(copy) != 0; });
    // Each opening lets one run through. Left in the set, it would also release the fifth run,
    // which gets the same copy.
    opened.erase(copy);
    return Outputs{};
  };
  const auto session = open();
  const std::vector<float> six(6, 0.0f);
  const auto runOnce = [&] { session->run({{"x", Tensor::float32(six, {2, 3})}}, {}); };
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i)
    runs.emplace_back(runOnce);
  {
    std::unique_lock guard(gateLock);
    // Once four bodies have started, all are held at the gate, so no copy can come back before the
    // idle count is read.
    gateChanged.wait(guard, [&] { return started.size() == 4; });
    EXPECT_EQ(std::set<int>(started.begin(), started.end()), (std::set<int>{0, 1, 2, 3}));
  }
  EXPECT_EQ(session->idleCount(), 0u);
  runs.emplace_back(runOnce);
  // The fifth run waits inside the session and never reaches the gate, so it cannot signal there.
  // Polling until it is counted as waiting ensures that a copy is released only after it has
  // queued.
  while (session->waitingCount() != 1)
    std::this_thread::yield();
  int first;
  {
    const std::lock_guard guard(gateLock);
    EXPECT_EQ(started.size(), 4u);
    // Any of the four would do; the third to start need not be copy 2, so the number is taken from
    // the list.
    first = started[2];
    opened.insert(first);
    gateChanged.notify_all();
  }
  {
    std::unique_lock guard(gateLock);
    gateChanged.wait(guard, [&] { return started.size() == 5; });
    // Only the released copy was free, so the fifth run must have got it.
    EXPECT_EQ(started[4], first);
    // The released copy is opened again as well, since its first opening was used up and the fifth
    // run now holds it.
    for (int copy = 0; copy < 4; ++copy)
      opened.insert(copy);
    gateChanged.notify_all();
  }
  // The threads use the session and the gate by reference, so they must end before these locals go
  // away; joining also means every copy has been returned before the counts are checked.
  for (std::thread &run : runs)
    run.join();
  EXPECT_EQ(session->idleCount(), 4u);
  EXPECT_EQ(session->waitingCount(), 0u);
}

TEST_F(CoreAISessionTests, InputWidthIsTheLastDimensionOfATensorInput) {
  // These add a last dimension of zero, no dimension at all and a negative one. Each gives no
  // width, the same answer as for an input that is not a tensor or does not exist.
  runtime->descriptor.inputs["empty"] = tensorInput({4, 0}, ScalarType::float32);
  runtime->descriptor.inputs["scalar"] = tensorInput({}, ScalarType::float32);
  runtime->descriptor.inputs["open"] = tensorInput({1, -1}, ScalarType::float32);
  const auto session = open();
  struct Case {
    const char *name;
    std::optional<int64_t> width;
  };
  const Case cases[] = {{"x", 3},
                        {"ids", 4},
                        {"empty", std::nullopt},
                        {"scalar", std::nullopt},
                        {"open", std::nullopt},
                        {"state", std::nullopt},
                        {"missing", std::nullopt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session->inputWidth(c.name), c.width);
  }
}

TEST(CoreAIFactoryTests, ThisSystemRefusesCoreAIAssetsBeforeReadingThem) {
  struct Release27 : SystemVersionProbe {
    // Answers yes for any version with a major number up to 27, whatever the machine really runs.
    bool isAtLeast(SystemVersion version) const override { return version.major <= 27; }
  };
  EXPECT_EQ(coreai::systemRuntime(), nullptr);
  // The path does not exist: an attempt to read it would fail otherwise.
  const std::string message =
      "Inference session unavailable: Core AI assets need iOS 27 / macOS 27";
  EXPECT_EQ(messageOf([] { inferenceSession("/nonexistent/Encoder.aimodel"); }), message);
  // Even a system that reports release 27 has no Core AI on this platform.
  SystemVersionProbe::setCurrent(std::make_shared<Release27>());
  EXPECT_EQ(messageOf([] {
              inferenceSession("/nonexistent/Encoder.aimodel", ComputeUnits::cpuOnly, "main");
            }),
            message);
  // The probe was set through a static call, so it would otherwise stay in place for the session
  // opened below and for later tests.
  SystemVersionProbe::setCurrent(nullptr);

  testing::TemporaryFolder folder;
  const auto path = testing::writeModel(folder.path(), "doubler", testing::kDoubler);
  const auto session = inferenceSession(path.string());
  // An ordinary model still opens through the same factory, so the refusal above is tied to the
  // kind of asset. A null session would fail here too, as the cast of a null pointer is null.
  EXPECT_NE(dynamic_cast<CoreMLSession *>(session.get()), nullptr);
}

} // namespace
} // namespace vkl
