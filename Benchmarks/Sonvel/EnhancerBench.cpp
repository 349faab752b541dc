// The enhancer's own work (padding, analysis, features, tensor packing, write-back, synthesis)
// over 60 minutes of 48 kHz mono, with a session that hands its input straight back, against a
// bare FFTW loop running the same 960-point forward and inverse transforms over as many frames.
// Counters: `ratio` (enhancer / bare loop, target ≤ 1.5) and `realtimeFactor`.
#include "Inference/InferenceSession.hpp"
#include "Sonvel/SonvelEnhancer.hpp"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace {

constexpr double kSampleRate = 48000;
// Six calls of ten minutes make the hour; one call per hour would hold several GB at once.
constexpr int kPieces = 6;
constexpr int kPieceSeconds = 600;

class EchoSession final : public vkl::InferenceSession {
public:
  std::vector<vkl::Tensor> run(const vkl::TensorMap &inputs, const std::vector<std::string> &,
                               const std::optional<std::string> &) override {
    return {inputs.at("spec")};
  }
};

std::vector<float> piece(unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> out(static_cast<size_t>(kSampleRate) * kPieceSeconds);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] =
        static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * double(i) / kSampleRate)) +
        noise(random);
  return out;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Window, forward DFT, inverse DFT and overlap-add per frame: the transforms alone.
double bareFFTWSeconds(const std::vector<float> &samples, int64_t frames) {
  constexpr int n = 960;
  fftwf_complex *in = fftwf_alloc_complex(n);
  fftwf_complex *spec = fftwf_alloc_complex(n);
  fftwf_complex *out = fftwf_alloc_complex(n);
  fftwf_plan fwd = fftwf_plan_dft_1d(n, in, spec, FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_plan inv = fftwf_plan_dft_1d(n, spec, out, FFTW_BACKWARD, FFTW_ESTIMATE);
  std::vector<float> sink(samples.size() + 2 * n, 0.0f);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t t = 0; t < frames; ++t) {
    const size_t at = size_t(t) * 480;
    for (int i = 0; i < n; ++i) {
      in[i][0] = at + size_t(i) < samples.size() ? samples[at + size_t(i)] : 0.0f;
      in[i][1] = 0.0f;
    }
    fftwf_execute(fwd);
    fftwf_execute(inv);
    for (int i = 0; i < n; ++i)
      sink[at + size_t(i)] += out[i][0];
  }
  const double elapsed = seconds(std::chrono::steady_clock::now() - start);
  benchmark::DoNotOptimize(sink.data());
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(in);
  fftwf_free(spec);
  fftwf_free(out);
  return elapsed;
}

void BM_EnhancerFrontEndHour(benchmark::State &state) {
  vkl::SonvelEnhancer enhancer;
  enhancer.sessions = {std::make_shared<EchoSession>()};
  enhancer.stft = std::make_shared<vkl::SonvelSTFT>();
  const int64_t framesPerPiece = kPieceSeconds * 100 + 2;
  for (auto _ : state) {
    double enhancerSec = 0, fftwSec = 0;
    vkl::SonvelEnhancer::StageTimings stages;
    for (int p = 0; p < kPieces; ++p) {
      const std::vector<float> samples = piece(unsigned(p + 1));
      const auto start = std::chrono::steady_clock::now();
      const std::vector<float> out = enhancer.enhance(samples, &stages);
      enhancerSec += seconds(std::chrono::steady_clock::now() - start);
      benchmark::DoNotOptimize(out.data());
      fftwSec += bareFFTWSeconds(samples, framesPerPiece);
    }
    state.SetIterationTime(enhancerSec);
    state.counters["enhancerSec"] = enhancerSec;
    state.counters["fftwSec"] = fftwSec;
    state.counters["forwardSec"] = stages.stftForwardSec;
    state.counters["featuresSec"] = stages.computeFeaturesSec;
    state.counters["predictSec"] = stages.modelPredictSec;
    state.counters["inverseSec"] = stages.stftInverseSec;
    state.counters["ratio"] = enhancerSec / fftwSec;
    state.counters["realtimeFactor"] = kPieces * kPieceSeconds / enhancerSec;
  }
}
BENCHMARK(BM_EnhancerFrontEndHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
