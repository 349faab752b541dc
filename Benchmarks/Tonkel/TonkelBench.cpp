// Window choice over one hour of 16 kHz audio against the same computation in numpy (the two
// envelope filters with scipy's lfilter), and identification of one hour at 44.1 kHz with a
// classifier that answers at once: the time outside the classifier per audio hour.
#include "Inference/InferenceSession.hpp"
#include "Tonkel/Model.hpp"
#include "Tonkel/Tonkel.hpp"
#include "TonkelModels/TonkelModels.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

namespace {

using vkl::tonkel::Frontend;

constexpr int rate = 16000;
constexpr int hourSeconds = 3600;

// Speech-like material: a tone whose loudness moves at syllable rate in some minutes, over hiss.
std::vector<float> hourOfAudio(int sampleRate) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> hiss(-0.05f, 0.05f);
  std::vector<float> out(static_cast<std::size_t>(sampleRate) * hourSeconds);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    const bool talking = static_cast<int>(t / 60) % 3 == 1;
    const double depth = talking ? 1 + std::sin(2 * std::numbers::pi * 4 * t) : 1;
    out[i] =
        static_cast<float>(0.3 * depth * std::sin(2 * std::numbers::pi * 440 * t)) + hiss(random);
  }
  return out;
}

Frontend tinyFrontend() {
  const vkl::testsupport::TinyTonkel tiny;
  return Frontend({tiny.sampleRate, tiny.nFFT, tiny.hop, tiny.mels, tiny.frames, tiny.clampMin,
                   tiny.floorDecades, tiny.affineAdd, tiny.affineDivide},
                  vkl::testsupport::melFilterFile(64, 201, tiny.filterWeights()));
}

const char *kPeer = R"(
import sys, time
import numpy as np
from scipy.signal import lfilter
x = np.fromfile(sys.argv[1], dtype=np.float32)
h, W, step, count = 160, 16000, 5333, 3
t0 = time.perf_counter()
F = len(x) // h
q = float(h // 4)
frames = x[:F * h].astype(np.float64).reshape(F, h)[:, ::4]
e = np.sqrt((frames * frames).sum(axis=1) / q)
r = 16000.0 / h
af, as_ = np.exp(-16 * np.pi / r), np.exp(-4 * np.pi / r)
fast = lfilter([1 - af], [1, -af], e)
slow = lfilter([1 - as_], [1, -as_], e)
C = np.concatenate(([0.0], np.cumsum((fast - slow) ** 2)))
D = np.concatenate(([0.0], np.cumsum((e - slow) ** 2)))
E = np.concatenate(([0.0], np.cumsum(e * e)))
offsets = np.arange(0, max(0, len(x) - W) + 1, step)
a = np.minimum(F, offsets // h)
b = np.minimum(F, a + max(1, W // h))
keep = offsets // h < b
offsets, a, b = offsets[keep], a[keep], b[keep]
spread = D[b] - D[a]
ratio = np.where(spread > 0, (C[b] - C[a]) / np.where(spread > 0, spread, 1), 0.0)
loud = E[b] - E[a]
score = np.where(loud >= 0.02 * loud.max(), ratio, 0.0).astype(np.float32)
order = np.argsort(-score, kind='stable')[:count]
chosen = np.sort(offsets[order])
elapsed = time.perf_counter() - t0
print(elapsed, ' '.join(str(int(o)) for o in chosen))
)";

// The peer's seconds and chosen offsets, or nothing when numpy or scipy is missing.
std::optional<std::pair<double, std::vector<std::int64_t>>> runPeer(const std::vector<float> &x) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::filesystem::path data = dir / "vkl-tonkel-bench.f32";
  const std::filesystem::path script = dir / "vkl-tonkel-bench.py";
  std::ofstream(data, std::ios::binary)
      .write(reinterpret_cast<const char *>(x.data()),
             static_cast<std::streamsize>(x.size() * sizeof(float)));
  std::ofstream(script) << kPeer;
  const char *python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command =
      std::string(python) + " " + script.string() + " " + data.string() + " 2>/dev/null";
  std::FILE *pipe = ::popen(command.c_str(), "r");
  std::string output;
  if (pipe) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
      output += buffer;
    ::pclose(pipe);
  }
  std::filesystem::remove(data);
  std::filesystem::remove(script);
  std::istringstream in(output);
  double seconds = 0;
  if (!(in >> seconds))
    return std::nullopt;
  std::vector<std::int64_t> offsets;
  for (std::int64_t o; in >> o;)
    offsets.push_back(o);
  return std::make_pair(seconds, offsets);
}

void BM_WindowChoiceOneHour(benchmark::State &state) {
  const std::vector<float> x = hourOfAudio(rate);
  const Frontend frontend = tinyFrontend();
  const auto peer = runPeer(x);
  if (!peer) {
    state.SkipWithError("python3-numpy and python3-scipy are not installed: no peer");
    return;
  }
  double ours = 0;
  std::vector<std::int64_t> chosen;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    chosen = frontend.windowOffsets(x, 3);
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["ours_s"] = ours;
  state.counters["numpy_s"] = peer->first;
  state.counters["ratio"] = ours / peer->first;
  state.counters["same_windows"] = chosen == peer->second ? 1 : 0;
}
BENCHMARK(BM_WindowChoiceOneHour)->Iterations(3)->Unit(benchmark::kMillisecond);

// Answers zeros at once.
class InstantSession final : public vkl::InferenceSession {
public:
  explicit InstantSession(std::int64_t languages) : languages_(languages) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &, const std::vector<std::string> &,
                               const std::optional<std::string> &) override {
    return {vkl::Tensor::float32(std::vector<float>(static_cast<std::size_t>(languages_), 0.0f),
                                 {languages_})};
  }
  using vkl::InferenceSession::run;

private:
  std::int64_t languages_;
};

void BM_IdentifyOneHourAt44k(benchmark::State &state) {
  const std::vector<float> x = hourOfAudio(44100);
  const vkl::testsupport::TinyTonkel tiny;
  vkl::tonkel::ModelAssets assets{tiny.defaultLanguagesJSON(), tiny.defaultMetaJSON(),
                                  vkl::testsupport::melFilterFile(64, 201, tiny.filterWeights()),
                                  std::make_shared<InstantSession>(5)};
  vkl::Tonkel tonkel(assets);
  for (auto _ : state)
    benchmark::DoNotOptimize(tonkel.identify(x, 44100, 3));
  state.counters["audio_hours"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdentifyOneHourAt44k)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
