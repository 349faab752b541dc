// The Core AI session's own work on 10 million values: float32 tensors written into float16
// input arrays by rows and float16 outputs widened back, and a strided float32 output gathered
// into a tensor. Each reports nanoseconds per value and, when Debian's python3-numpy is
// installed (Tools/setup-bench), its ratio to numpy doing the same in this run
// (`astype(numpy.float16)` and back; a strided `copy()`). Without numpy the ratio is left out.

#include "Inference/CoreAISession.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace vkl;

constexpr int64_t kRows = 10'000;
constexpr int64_t kColumns = 1'000;
constexpr int64_t kValues = kRows * kColumns;

std::size_t scalarSize(coreai::ScalarType type) {
  return type == coreai::ScalarType::float16 ? 2 : 4;
}

class BenchArray final : public coreai::NDArray {
public:
  BenchArray(std::vector<int64_t> shape, coreai::ScalarType type, int64_t innerStride)
      : shape_(std::move(shape)), type_(type) {
    strides_ = {shape_[1] * innerStride, innerStride};
    count_ = static_cast<std::size_t>(shape_[0] * strides_[0]);
    storage_.resize(count_ * scalarSize(type));
  }
  const std::vector<int64_t> &shape() const override { return shape_; }
  const std::vector<int64_t> &strides() const override { return strides_; }
  coreai::ScalarType scalarType() const override { return type_; }
  std::size_t storageCount() const override { return count_; }
  const void *data() const override { return storage_.data(); }
  void *mutableData() override { return storage_.data(); }

private:
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  coreai::ScalarType type_;
  std::size_t count_;
  std::vector<std::byte> storage_;
};

// The function hands back the "x" array it was given as "y", or the prepared strided array.
class EchoFunction final : public coreai::InferenceFunction {
public:
  explicit EchoFunction(std::shared_ptr<const coreai::NDArray> strided)
      : strided_(std::move(strided)) {}
  coreai::Outputs run(const coreai::ArrayMap &inputs) override {
    if (strided_)
      return {{"y", {strided_}}};
    return {{"y", {inputs.at("x")}}};
  }

private:
  std::shared_ptr<const coreai::NDArray> strided_;
};

class EchoModel final : public coreai::AIModel {
public:
  explicit EchoModel(std::shared_ptr<const coreai::NDArray> strided)
      : strided_(std::move(strided)) {}
  std::vector<std::string> functionNames() const override { return {"main"}; }
  std::optional<coreai::FunctionDescriptor> functionDescriptor(const std::string &) const override {
    coreai::FunctionDescriptor descriptor;
    descriptor.inputs["x"] = {
        coreai::NDArrayDescriptor{{kRows, kColumns}, coreai::ScalarType::float16}};
    return descriptor;
  }
  std::unique_ptr<coreai::InferenceFunction> loadFunction(const std::string &) override {
    return std::make_unique<EchoFunction>(strided_);
  }

private:
  std::shared_ptr<const coreai::NDArray> strided_;
};

class EchoRuntime final : public coreai::Runtime {
public:
  explicit EchoRuntime(std::shared_ptr<const coreai::NDArray> strided = nullptr)
      : strided_(std::move(strided)) {}
  std::unique_ptr<coreai::AIModel> load(const std::string &,
                                        coreai::SpecializationOptions) override {
    return std::make_unique<EchoModel>(strided_);
  }
  std::shared_ptr<coreai::NDArray> makeArray(const std::vector<int64_t> &shape,
                                             coreai::ScalarType type) override {
    return std::make_shared<BenchArray>(shape, type, 1);
  }

private:
  std::shared_ptr<const coreai::NDArray> strided_;
};

std::vector<float> randomValues(std::size_t count) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> values(-4.0f, 4.0f);
  std::vector<float> out(count);
  for (float &v : out)
    v = values(random);
  return out;
}

bool numpyInstalled() {
  static const bool installed =
      std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
  return installed;
}

// Seconds numpy takes for `work` (a statement over `x`), the best of five runs, or a negative
// value when the script fails.
double numpySeconds(const std::string &setup, const std::string &work) {
  const std::string script = "import time, numpy; " + setup + "; best = min((lambda t: (" + work +
                             ", time.perf_counter() - t)[1])(time.perf_counter()) "
                             "for _ in range(5)); print(best)";
  FILE *pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
  double seconds = -1;
  if (pipe == nullptr)
    return seconds;
  if (std::fscanf(pipe, "%lf", &seconds) != 1)
    seconds = -1;
  ::pclose(pipe);
  return seconds;
}

// The best of the iterations, as the numpy peer reports its best of five.
template <typename Work> double timedSeconds(benchmark::State &state, Work &&work) {
  double best = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    best = std::min(best, elapsed.count());
  }
  return best;
}

void report(benchmark::State &state, double seconds, const std::string &setup,
            const std::string &work) {
  state.counters["ns/value"] = seconds * 1e9 / static_cast<double>(kValues);
  if (!numpyInstalled()) {
    state.SetLabel("python3-numpy is not installed: no ratio (Tools/setup-bench installs it)");
    return;
  }
  const double peer = numpySeconds(setup, work);
  if (peer <= 0) {
    state.SetLabel("the numpy script failed: no ratio");
    return;
  }
  state.counters["numpy ns/value"] = peer * 1e9 / static_cast<double>(kValues);
  state.counters["ratio"] = seconds / peer;
}

void BM_HalfRoundTripByRows(benchmark::State &state) {
  CoreAISession session("bench.aimodel", ComputeUnits::all, std::make_shared<EchoRuntime>());
  const TensorMap inputs = {{"x", Tensor::float32(randomValues(kValues), {kRows, kColumns})}};
  const double seconds = timedSeconds(state, [&] {
    std::vector<Tensor> outputs = session.run(inputs, {"y"}, std::nullopt);
    benchmark::DoNotOptimize(outputs.front().bytes().data());
  });
  report(state, seconds,
         "x = numpy.random.default_rng(11).uniform(-4, 4, (10000, 1000)).astype(numpy.float32)",
         "x.astype(numpy.float16).astype(numpy.float32)");
}
BENCHMARK(BM_HalfRoundTripByRows)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StridedGather(benchmark::State &state) {
  auto strided = std::make_shared<BenchArray>(std::vector<int64_t>{kRows, kColumns},
                                              coreai::ScalarType::float32, 2);
  const std::vector<float> fill = randomValues(strided->storageCount());
  std::memcpy(strided->mutableData(), fill.data(), fill.size() * sizeof(float));
  CoreAISession session("bench.aimodel", ComputeUnits::all, std::make_shared<EchoRuntime>(strided));
  const double seconds = timedSeconds(state, [&] {
    std::vector<Tensor> outputs = session.run({}, {"y"}, std::nullopt);
    benchmark::DoNotOptimize(outputs.front().bytes().data());
  });
  report(state, seconds,
         "a = numpy.random.default_rng(11).uniform(-4, 4, (10000, 2000)).astype(numpy.float32)",
         "a[:, ::2].copy()");
}
BENCHMARK(BM_StridedGather)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
