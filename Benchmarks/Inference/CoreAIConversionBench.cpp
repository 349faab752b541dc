// The Core AI session's own work on 10 million values: float32 tensors written into float16
// input arrays by rows and float16 outputs widened back, and a strided float32 output gathered
// into a tensor. Each reports nanoseconds per value and, when Debian's python3-numpy is
// installed (Tools/setup-bench), its ratio to numpy doing the same (`astype(numpy.float16)` and
// back; a strided `copy()`): rounds alternate ours (best of three runs) and numpy's (best of five
// warm runs in one process), one ratio per round, reported as their median and range. Both
// sides run on one thread (the session converts on the calling thread, numpy's astype and copy
// do too), and numpy's BLAS and OpenMP are held to one. Without numpy the ratio is left out.

#include "BenchPrograms/BenchPrograms.hpp"
#include "Inference/CoreAISession.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

extern char **environ;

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
  static const bool installed = bench::runQuietly("/usr/bin/python3", {"-c", "import numpy"});
  return installed;
}

// What `/usr/bin/python3 -c script` prints, or nothing when it cannot start or fails.
std::string pythonOutput(const std::string &script) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = -1;
  if (started)
    ::waitpid(pid, &status, 0);
  return started && status == 0 ? text : std::string();
}

// Seconds numpy takes for `work` (a statement over `x`), the best of five warm runs in one
// process, or a negative value when the script fails.
double numpySeconds(const std::string &setup, const std::string &work) {
  const std::string script = "import time, numpy\n" + setup +
                             "\nbest = 1e30\nfor _ in range(5):\n    t = time.perf_counter()\n"
                             "    " +
                             work + "\n    best = min(best, time.perf_counter() - t)\nprint(best)";
  const std::string text = pythonOutput(script);
  char *end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  return end != text.c_str() ? seconds : -1;
}

// Rounds of ours against the peer's.
constexpr int kRounds = 3;

// The median of `values`.
using vkl::bench::median;

// Times `work` (the best of three runs per round) in rounds alternating with numpy doing the same
// (`setup`, then `peerWork`), and reports both and the ratio of each round pair.
template <typename Work>
void alternate(benchmark::State &state, Work &&work, const std::string &setup,
               const std::string &peerWork) {
  const auto once = [&] {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state)
    state.SetIterationTime(once());
  const bool peer = numpyInstalled();
  double best = std::numeric_limits<double>::infinity(), peerBest = best;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double ours = std::numeric_limits<double>::infinity();
    for (int run = 0; run < 3; ++run)
      ours = std::min(ours, once());
    best = std::min(best, ours);
    if (!peer)
      continue;
    const double theirs = numpySeconds(setup, peerWork);
    if (theirs <= 0) {
      state.SetLabel("the numpy script failed: no ratio");
      return;
    }
    peerBest = std::min(peerBest, theirs);
    ratios.push_back(ours / theirs);
  }
  state.counters["ns/value"] = best * 1e9 / static_cast<double>(kValues);
  if (!peer) {
    state.SetLabel("python3-numpy is not installed: no ratio (Tools/setup-bench installs it)");
    return;
  }
  state.counters["numpy ns/value"] = peerBest * 1e9 / static_cast<double>(kValues);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

void BM_HalfRoundTripByRows(benchmark::State &state) {
  CoreAISession session("bench.aimodel", ComputeUnits::all, std::make_shared<EchoRuntime>());
  const TensorMap inputs = {{"x", Tensor::float32(randomValues(kValues), {kRows, kColumns})}};
  alternate(
      state,
      [&] {
        std::vector<Tensor> outputs = session.run(inputs, {"y"}, std::nullopt);
        benchmark::DoNotOptimize(outputs.front().bytes().data());
      },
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
  alternate(
      state,
      [&] {
        std::vector<Tensor> outputs = session.run({}, {"y"}, std::nullopt);
        benchmark::DoNotOptimize(outputs.front().bytes().data());
      },
      "a = numpy.random.default_rng(11).uniform(-4, 4, (10000, 2000)).astype(numpy.float32)",
      "a[:, ::2].copy()");
}
BENCHMARK(BM_StridedGather)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  // Neither side threads its work; numpy's libraries are held to the same single thread.
  vkl::bench::setPeerThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
