// One 12-megapixel JPEG (4032 × 3024) through the photo façade with the tiny photo model, every
// part asked for. BM_FacadeJPEG reports, besides the whole call, the time spent outside model
// predictions (decoding, preprocessing, decoders, assembly, JSON) as the counter "outside_ms".
// BM_DecodeAndResizeVsPillow is our share of that in decoding and resizing (the four preprocessed
// planes the steps make) against Pillow decoding the same file and making the same four resizes,
// a round of Pillow's (warm, in one process) after each round of ours (target: ours ≤ Pillow's).
// Its argument is the CPUs of the affinity mask both sides get; Pillow uses one of them.
#include "BenchPrograms/BenchPrograms.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "Lumek/Lumek.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "JSON/JSON.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

namespace {

using vkl::lumek::Preprocess;
using Clock = std::chrono::steady_clock;

// The 4:3 shape makes the sizes in the Pillow script come out whole: 4032 × 3024 scales to 512 ×
// 384 and to 768 × 576 without rounding.
constexpr int kWidth = 4032;
constexpr int kHeight = 3024;
const char *kJPEGFile = "/tmp/vkl-lumek-facade-bench.jpg";

// The first call makes the picture, encodes it and writes it to kJPEGFile; later calls return the
// same bytes. Callers must run it before their timed loop, and before anything opens the file.
const std::vector<std::uint8_t> &jpeg() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(-10, 10);
    std::vector<std::uint8_t> samples;
    samples.reserve(static_cast<std::size_t>(kWidth) * kHeight * 3);
    // Samples are pushed row by row with the three channels of a pixel side by side. The sine
    // spans 38 to 218 around 128 and the noise adds at most 10 either way, so values run from 28
    // to 228 and the clamp is only a guard.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        for (int k = 0; k < 3; ++k)
          samples.push_back(static_cast<std::uint8_t>(std::clamp(
              128 + static_cast<int>(90 * std::sin((x + 2 * y * (k + 1)) / 250.0)) + noise(random),
              0, 255)));
    vkl::testsupport::JPEGImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.samples = std::move(samples);
    image.quality = 90;
    auto encoded = vkl::testsupport::jpeg(image);
    vkl::testsupport::writeFile(kJPEGFile, encoded);
    return encoded;
  }();
  return bytes;
}

// Passes predictions through and adds up the time they take.
class TimedSession final : public vkl::InferenceSession {
public:
  // The counter is held by reference and has to outlive the session. BM_FacadeJPEG ensures this by
  // declaring it before the Lumek object, which is then destroyed first.
  TimedSession(std::shared_ptr<vkl::InferenceSession> inner, std::atomic<std::int64_t> &nanos)
      : inner_(std::move(inner)), nanos_(nanos) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &inputs,
                               const std::vector<std::string> &outputs,
                               const std::optional<std::string> &deviceId) override {
    const auto start = Clock::now();
    auto result = inner_->run(inputs, outputs, deviceId);
    // The sum is atomic because sessions share one counter and may finish on different threads.
    // Predictions that overlap each add their full duration. A run that throws adds nothing.
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return result;
  }
  // Passes on the inner session's answer, so wrapping it does not change what a caller learns
  // about running predictions side by side.
  bool runsConcurrently() const override { return inner_->runsConcurrently(); }

private:
  std::shared_ptr<vkl::InferenceSession> inner_;
  std::atomic<std::int64_t> &nanos_;
};

void BM_FacadeJPEG(benchmark::State &state) {
  vkl::modelwriter::ScratchFolder scratch;
  vkl::testsupport::writeTinyLumek(scratch.path());
  auto assets = vkl::lumek::ModelAssets::lumek(vkl::StoredModel::platformLocal(scratch.path()));
  std::atomic<std::int64_t> predicting{0};
  // Binding by reference replaces each session inside the map itself. It has to happen before the
  // assets are moved into the Lumek object.
  for (auto &[name, session] : assets.sessions)
    session = std::make_shared<TimedSession>(session, predicting);
  vkl::Lumek lumek(std::move(assets));
  // Waiting here keeps model loading out of the first iteration.
  lumek.waitUntilLoaded();
  const auto &bytes = jpeg();
  const vkl::Lumek::Options options(vkl::lumek::Parts::all, 20);
  std::int64_t total = 0;
  for (auto _ : state) {
    // A separate clock is kept beside the library's own, so that the total is in nanoseconds like
    // `predicting` and can be subtracted from it.
    const auto start = Clock::now();
    const auto analysis = lumek.analyze(std::span<const std::uint8_t>(bytes), options);
    benchmark::DoNotOptimize(vkl::JSONEncoder().encodeToString(analysis));
    total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  // For example, a total of 900,000,000 ns with 600,000,000 ns of predictions over 3 iterations
  // gives 100 ms outside and 200 ms predicting per call.
  state.counters["outside_ms"] = static_cast<double>(total - predicting) / iterations / 1e6;
  state.counters["predict_ms"] = static_cast<double>(predicting) / iterations / 1e6;
}
BENCHMARK(BM_FacadeJPEG)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decoding alone, the larger part of BM_DecodeAndResize.
void BM_Decode(benchmark::State &state) {
  const auto &bytes = jpeg();
  for (auto _ : state)
    benchmark::DoNotOptimize(vkl::lumek::ImagePixels::data(bytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DecodeAndResizeVsPillow(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  const auto &bytes = jpeg();
  // Made before the Pillow process starts, since a child inherits the CPU affinity of its parent.
  // It stays in force until the function returns.
  const vkl::bench::CoreLimit limit(threads);
  const std::optional<std::string> python = vkl::bench::debianPython();
  // An empty `python` short-circuits the test, so the import check runs only with an interpreter
  // to run it.
  if (!python || std::system((*python + " -c 'import PIL' >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError("python3-pil is not installed (Tools/setup-bench installs it)");
    return;
  }
  // The script loads the file once, then does one timed round per line on its input and flushes
  // each answer so that it is not held back in a buffer. convert('RGB') forces the decoding that
  // Image.open leaves for later. The crop from 64 to 448 is the centre 384 columns of 512,
  // matching centreCrop.
  const std::string script =
      std::string("import io, sys, time\nfrom PIL import Image\ndata = open('") + kJPEGFile +
      "', 'rb').read()\nfor _ in sys.stdin:\n    t = time.perf_counter()\n    im = "
      "Image.open(io.BytesIO(data)).convert('RGB')\n    im.resize((512, 384), "
      "Image.BICUBIC).crop((64, 0, 448, 384))\n    im.resize((384, 384), Image.BICUBIC)\n    "
      "im.resize((768, 576), Image.BILINEAR)\n    im.convert('L').resize((768, 576), "
      "Image.LANCZOS)\n    print(time.perf_counter() - t, flush=True)\n";
  vkl::bench::PeerProcess pillow({*python, "-c", script});
  vkl::bench::RoundPairs pairs;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto pixels = vkl::lumek::ImagePixels::data(bytes);
    // One RGB plane feeds all four steps below, as one converted image does in the script, so both
    // sides pay for decoding once.
    const Preprocess::Plane plane = Preprocess::rgb(pixels);
    benchmark::DoNotOptimize(Preprocess::centreCrop(plane, 384));
    benchmark::DoNotOptimize(Preprocess::resize(plane, 384, 384, Preprocess::Filter::bicubic));
    benchmark::DoNotOptimize(Preprocess::letterbox(plane, 768));
    benchmark::DoNotOptimize(Preprocess::sharp(plane));
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    // Pillow's round starts only after our time has been taken, so the two do not compete for the
    // CPUs and its work is not counted as ours.
    const std::optional<std::string> answer = pillow.round();
    const std::optional<double> theirs = answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
    if (!theirs) {
      state.SkipWithError("the Pillow script failed");
      break;
    }
    pairs.add(ours, *theirs);
    // Only our own seconds become the iteration time; Pillow's appear through the ratio, where a
    // value below 1 means ours is faster.
    state.SetIterationTime(ours);
  }
  pairs.report(state, "ratio_to_pillow", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_DecodeAndResizeVsPillow)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace
