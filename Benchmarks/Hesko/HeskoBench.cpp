// The filler detector's own steps (normalisation, overlap averaging, grouping) over one hour of
// 16 kHz audio with a session that answers at once, against the same steps in numpy; and the
// speed-up of four windows in flight over one with the tiny model (VKL_RUN_DEPTH). The numpy peer
// runs warm in one process, a round of its after each round of ours.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Hesko/FillerDetector.hpp"
#include "HeskoModels/HeskoModels.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace {

using vkl::hesko::FillerDetector;

// Samples per second, which `audio` uses to turn a length into a sample count: an hour is 3600 *
// 16000 = 57,600,000 floats.
constexpr int rate = 16000;

std::vector<float> audio(int seconds) {
  // The fixed seed gives each call with the same length the same samples, so rounds and runs stay
  // comparable.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> hiss(-0.2f, 0.2f);
  std::vector<float> out(static_cast<std::size_t>(seconds) * rate);
  for (float &v : out)
    v = hiss(random);
  return out;
}

// Frame probabilities with a filler-like run every second.
std::vector<float> pattern() {
  // At the peer's 0.02 s per frame, 1500 frames fill one window of 480,000 samples. Every 50
  // frames (1 s) the first 8 are high: 0.16 s at 0.9, above the peer's 0.5 threshold and 0.1 s
  // minimum. The peer's hop of 400,000 samples is 1250 frames, a multiple of 50, so overlapping
  // windows agree and averaging keeps the runs intact. The script builds the same array as `p`;
  // change both together.
  std::vector<float> probs(1500, 0.1f);
  for (std::size_t f = 0; f < probs.size(); ++f)
    if (f % 50 < 8)
      probs[f] = 0.9f;
  return probs;
}

// Answers each window with the same probabilities whatever the input, so the time measured is the
// detector's own work and not a model's.
class InstantSession final : public vkl::InferenceSession {
public:
  std::vector<vkl::Tensor> run(const vkl::TensorMap &, const std::vector<std::string> &,
                               const std::optional<std::string> &) override {
    return {vkl::Tensor::float32(probs_, {1, 1500})};
  }
  using vkl::InferenceSession::run;
  // `run` keeps no state between calls, so overlapping calls cannot disturb each other.
  bool runsConcurrently() const override { return true; }

private:
  std::vector<float> probs_ = pattern();
};

// Loads the samples once, outside the timing, then does one round per line on stdin and prints its
// seconds and span count; without the flush the answer would sit in the pipe's buffer. One hour
// takes 144 windows, the last starting at 57,200,000 and zero-padded. Runs lie 0.84 s apart, too
// far to merge, so 3600 spans come out.
const char *kPeer = R"(
import sys, time
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32)
p = np.where(np.arange(1500) % 50 < 8, 0.9, 0.1).astype(np.float32)
for _ in sys.stdin:
    t0 = time.perf_counter()
    n, M, hop, fh = len(x), 480000, 400000, 320
    F = -(-n // fh)
    sums = np.zeros(F, np.float32); counts = np.zeros(F, np.float32)
    start = 0
    while True:
        end = min(start + M, n)
        w = x[start:end]
        mean = w.mean(dtype=np.float32)
        std = np.sqrt(((w - mean) ** 2).sum(dtype=np.float32) / max(len(w) - 1, 1))
        buf = np.zeros(M, np.float32)
        buf[:len(w)] = (w - mean) * np.float32(1 / (std + 1e-7))
        A = -(-(end - start) // fh); B = start // fh
        k = min(A, len(p), F - B)
        sums[B:B + k] += p[:k]; counts[B:B + k] += 1
        if start + M >= n: break
        start += hop
        if start >= n: break
    probs = np.where(counts > 0, sums / np.maximum(counts, 1), 0)
    on = probs >= 0.5
    edges = np.diff(np.concatenate(([0], on.astype(np.int8), [0])))
    starts = np.flatnonzero(edges == 1); ends = np.flatnonzero(edges == -1)
    spans = []
    for j, i in zip(starts, ends):
        s, e, c = 0.02 * j, 0.02 * i, float(probs[j:i].mean())
        if spans and s - spans[-1][1] <= 0.1:
            spans[-1] = (spans[-1][0], e, max(spans[-1][2], c))
        elif e - s >= 0.1:
            spans.append((s, e, c))
    print(time.perf_counter() - t0, len(spans), flush=True)
)";

void BM_DetectorStepsOneHour(benchmark::State &state) {
  const std::vector<float> x = audio(3600);
  // Ours spreads over the CPUs it is given; the peer gets the same CPUs and BLAS threads.
  const int threads = static_cast<int>(state.range(0));
  // Both limits are set before the peer is started, so that they already hold when numpy loads.
  const vkl::bench::CoreLimit limit(threads);
  vkl::bench::setPeerThreads(threads);
  state.counters["threads"] = threads;
  const auto python = vkl::bench::debianPython();
  const vkl::modelwriter::ScratchFolder scratch;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // peer opens it.
  std::ofstream(scratch / "x.f32", std::ios::binary)
      .write(reinterpret_cast<const char *>(x.data()),
             static_cast<std::streamsize>(x.size() * sizeof(float)));
  std::ofstream(scratch / "peer.py") << kPeer;
  vkl::bench::PeerProcess peer({python.value_or("/usr/bin/python3"), (scratch / "peer.py").string(),
                                (scratch / "x.f32").string()});
  const FillerDetector detector(std::make_shared<InstantSession>(), FillerDetector::Config{});
  vkl::bench::RoundPairs pairs;
  bool same = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t spans = detector.detect(x).size();
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::optional<std::string> answer = python ? peer.round() : std::nullopt;
    const std::optional<double> theirs = answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
    // A missing python, an unanswered round and an answer without seconds all end here.
    if (!theirs) {
      state.SkipWithError("python3-numpy is not installed: no peer");
      break;
    }
    pairs.add(ours, *theirs);
    // Compares the counts as text, and one differing round keeps `same` false for good.
    same = same && std::to_string(spans) == vkl::bench::answerRest(*answer);
    // Only our time goes into the reported figure; the peer's enters through the ratio.
    state.SetIterationTime(ours);
  }
  pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  state.counters["same_span_count"] = same ? 1 : 0;
}
BENCHMARK(BM_DetectorStepsOneHour)
    ->Apply(vkl::bench::addThreadRows)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TinyModelDepthSpeedup(benchmark::State &state) {
  vkl::modelwriter::ScratchFolder scratch;
  vkl::testsupport::writeTinyHesko(scratch / "hesko.mlmodelc");
  const auto session = vkl::inferenceSession((scratch / "hesko.mlmodelc").string());
  const std::vector<float> x = audio(300); // 12 windows
  // The variable is set before the detector exists, and overwriting lets "4" replace "1". Both
  // depths share one session, so loading the model is not timed.
  const auto timed = [&](const char *depth) {
    ::setenv("VKL_RUN_DEPTH", depth, 1);
    const FillerDetector detector(session, FillerDetector::Config{});
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(detector.detect(x));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double one = 0, four = 0;
  // Each iteration overwrites both times, so the counters show the last one, after an earlier
  // iteration has warmed the session.
  for (auto _ : state) {
    one = timed("1");
    four = timed("4");
  }
  ::unsetenv("VKL_RUN_DEPTH");
  state.counters["depth1_s"] = one;
  state.counters["depth4_s"] = four;
  state.counters["speedup"] = one / four;
}
BENCHMARK(BM_TinyModelDepthSpeedup)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
