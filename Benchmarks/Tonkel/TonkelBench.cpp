// Window choice over one hour of 16 kHz audio against the same computation in numpy (the two
// envelope filters with scipy's lfilter), and identification of one hour at 44.1 kHz with a
// classifier that answers at once: the time outside the classifier per audio hour. The numpy peer
// runs warm in one process, a round of its after each round of ours.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Inference/InferenceSession.hpp"
#include "ModelWriter/ModelWriter.hpp"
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
#include <optional>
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
    // A double, because late in the hour a float steps by about 0.00024 s, more than the 0.0000625
    // s between samples at 16 kHz.
    const double t = static_cast<double>(i) / sampleRate;
    // True in minutes 1, 4, 7 and so on up to 58, 20 of the 60; the others keep a steady tone.
    const bool talking = static_cast<int>(t / 60) % 3 == 1;
    // The depth swings between 0 and 2 four times a second, so the tone peaks at 0.6 and, with the
    // hiss, stays within 0.65.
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

// Each line on stdin starts one round, answered by its seconds and the chosen offsets; imports and
// the file read come before the loop and are not timed. The envelope is the RMS of every fourth
// sample in 10 ms frames. One-pole filters with cutoffs of 8 and 2 Hz (16π and 4π rad/s) give fast
// and slow; a window scores the energy of fast - slow over that of e - slow. Cumulative sums make
// each window two lookups. Windows under 2% of the loudest score 0, and the stable sort lets the
// earlier offset win a tie.
const char *kPeer = R"(
import sys, time
import numpy as np
from scipy.signal import lfilter
x = np.fromfile(sys.argv[1], dtype=np.float32)
h, W, step, count = 160, 16000, 5333, 3
for _ in sys.stdin:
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
    print(elapsed, ' '.join(str(int(o)) for o in chosen), flush=True)
)";

void BM_WindowChoiceOneHour(benchmark::State &state) {
  const std::vector<float> x = hourOfAudio(rate);
  // Ours spreads over the CPUs it is given; the peer gets the same CPUs and BLAS threads.
  const int threads = static_cast<int>(state.range(0));
  const vkl::bench::CoreLimit limit(threads);
  vkl::bench::setPeerThreads(threads);
  state.counters["threads"] = threads;
  const Frontend frontend = tinyFrontend();
  const auto python = vkl::bench::debianPython();
  const vkl::modelwriter::ScratchFolder scratch;
  // The temporary stream closes its file at the end of the statement, so the samples are complete
  // on disk before the peer opens them. The same holds for peer.py.
  std::ofstream(scratch / "x.f32", std::ios::binary)
      .write(reinterpret_cast<const char *>(x.data()),
             static_cast<std::streamsize>(x.size() * sizeof(float)));
  std::ofstream(scratch / "peer.py") << kPeer;
  vkl::bench::PeerProcess peer({python.value_or("/usr/bin/python3"), (scratch / "peer.py").string(),
                                (scratch / "x.f32").string()});
  vkl::bench::RoundPairs pairs;
  bool same = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The 3 has to equal count in kPeer, and the window and step sizes there have to match the
    // front end's, or same_windows drops to 0.
    const std::vector<std::int64_t> chosen = frontend.windowOffsets(x, 3);
    // Taken before the peer's round, so the time given to SetIterationTime is ours alone.
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(chosen);
    const std::optional<std::string> answer = python ? peer.round() : std::nullopt;
    const std::optional<double> theirs = answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
    if (!theirs) {
      state.SkipWithError("python3-numpy and python3-scipy are not installed: no peer");
      break;
    }
    pairs.add(ours, *theirs);
    // Joined by single blanks as the peer prints them, so comparing the text compares the offsets
    // and their order; same stays true only if every round agrees.
    std::string offsets;
    for (const std::int64_t o : chosen)
      offsets += (offsets.empty() ? "" : " ") + std::to_string(o);
    same = same && offsets == vkl::bench::answerRest(*answer);
    state.SetIterationTime(ours);
  }
  // Ours over the peer's, so below 1 means ours is faster: 0.05 s against 0.1 s gives 0.5.
  pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  state.counters["same_windows"] = same ? 1 : 0;
}
BENCHMARK(BM_WindowChoiceOneHour)
    ->Apply(vkl::bench::addThreadRows)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Answers zeros at once.
class InstantSession final : public vkl::InferenceSession {
public:
  explicit InstantSession(std::int64_t languages) : languages_(languages) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &, const std::vector<std::string> &,
                               const std::optional<std::string> &) override {
    // One tensor with one zero per language, whatever inputs and outputs are asked for, so next to
    // none of the measured time is spent in the classifier.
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
  // The rate is iterations over time, and kInvert turns it into seconds per audio hour: 3
  // iterations in 6 s are 0.5 hours per second, shown as 2 s.
  state.counters["audio_hours"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdentifyOneHourAt44k)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
