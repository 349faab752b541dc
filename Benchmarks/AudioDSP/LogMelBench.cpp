// STFT and log-mel features of one hour of 16 kHz audio, against a bare FFTW loop over the same
// frames, with the largest difference between the two, ours and the peer alternating minute by
// minute. The argument is the OpenBLAS threads both sides' mel products get.
#include "AudioDSP/Internal/SpectralTables.hpp"
#include "AudioDSP/MelSpectrogram.hpp"
#include "AudioDSP/Window.hpp"
#include "BenchPrograms/BenchPrograms.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace {

// Times vkl's log-mel features against a plain FFTW pipeline over the same synthetic minute. The
// benchmark sets the BLAS thread count, builds the shared signal and both extractors ahead of the
// timed loop, then runs the two in turn sixty times. Each pair of times goes to the round
// statistics as well as to the running totals. The first round also compares the two outputs value
// by value, so a speed figure comes with evidence that both sides computed the same thing.
constexpr double sampleRate = 16000.0;
constexpr int nFFT = 400;
constexpr int hop = 160;
constexpr int mels = 80;
// Both sides get the same floor inside the logarithm; a different one on either side would show up
// as a feature difference in quiet bands.
constexpr float eps = 1e-10f;
constexpr int secondsOfMaterial = 60;
constexpr int repeats = 60; // 60 × 60 s = one hour

const std::vector<float> &material() {
  static const std::vector<float> x = [] {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> out(static_cast<std::size_t>(sampleRate) * secondsOfMaterial);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / sampleRate;
      // The phase (200 + 50t)·t has the derivative 200 + 100t, so the tone sweeps from 200 Hz to
      // 6200 Hz over the 60 s and stays below the 8 kHz Nyquist limit.
      out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (200.0 + 50.0 * t) * t) +
                                  noise(random));
    }
    return out;
  }();
  return x;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The same frames through FFTW: window, real transform and power per frame, then the same mel
// bands as one matrix product, and the logarithm. Only the transform differs.
class FFTWLogMel {
public:
  // Members are initialised in declaration order, so both buffers exist by the time the plan is
  // made for them. FFTW_MEASURE overwrites the arrays while it tries out transforms, so planning
  // has to come before any samples are written. Doing it here also keeps its cost out of the timed
  // runs.
  FFTWLogMel()
      : window_(vkl::Window::hann(nFFT, true)),
        filters_(vkl::spectral::melFilterbank(sampleRate, nFFT, mels, 0.0, sampleRate / 2.0, true)),
        in_(fftwf_alloc_real(nFFT)), out_(fftwf_alloc_complex(bins)),
        plan_(fftwf_plan_dft_r2c_1d(nFFT, in_, out_, FFTW_MEASURE)) {}
  ~FFTWLogMel() {
    fftwf_destroy_plan(plan_);
    fftwf_free(in_);
    fftwf_free(out_);
  }
  // The object owns two raw FFTW buffers and a plan, which a copy would free a second time.
  FFTWLogMel(const FFTWLogMel &) = delete;
  FFTWLogMel &operator=(const FFTWLogMel &) = delete;

  std::vector<float> run(const std::vector<float> &x) {
    // Only whole frames count, with no padding: 960000 samples give (960000 − 400) / 160 + 1 =
    // 5998 frames. The subtraction is unsigned, so x must hold at least nFFT samples.
    const std::size_t frames = (x.size() - nFFT) / hop + 1;
    std::vector<float> power(frames * bins);
    for (std::size_t f = 0; f < frames; ++f) {
      for (int i = 0; i < nFFT; ++i) {
        in_[i] = x[f * hop + i] * window_[i];
      }
      // The plan is bound to in_ and out_, so each frame is copied in and its power taken out
      // before the next one overwrites them.
      fftwf_execute(plan_);
      float *row = power.data() + f * bins;
      for (int k = 0; k < bins; ++k) {
        row[k] = out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
      }
    }
    std::vector<float> values(frames * mels);
    // Multiplies power (frames × 201) by the transposed filterbank (80 × 201), which gives one row
    // of 80 bands per frame.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(frames), mels, bins, 1.0f,
                power.data(), bins, filters_.data(), bins, 0.0f, values.data(), mels);
    for (float &v : values) {
      // An empty band becomes log(1e-10), about −23, instead of minus infinity.
      v = std::log(eps + v);
    }
    return values;
  }

private:
  static constexpr int bins = nFFT / 2 + 1;
  std::vector<float> window_;
  std::vector<float> filters_;
  float *in_;
  fftwf_complex *out_;
  fftwf_plan plan_;
};

void BM_LogMelOneHour16k(benchmark::State &state) {
  // The setting holds for the whole process, so it covers both sides and stays in force until the
  // next call.
  openblas_set_num_threads(static_cast<int>(state.range(0)));
  const auto &x = material();
  const vkl::MelSpectrogram mel(sampleRate, nFFT, hop, mels, 0.0, std::nullopt, true, std::nullopt,
                                false);
  FFTWLogMel peer;
  vkl::bench::RoundPairs pairs;
  for (auto _ : state) {
    double ours = 0.0;
    double theirs = 0.0;
    double largestDifference = 0.0;
    std::size_t frames = 0;
    for (int r = 0; r < repeats; ++r) {
      auto start = std::chrono::steady_clock::now();
      const auto features = mel.logMel(x, eps, true);
      const double oursMinute = seconds(std::chrono::steady_clock::now() - start);
      start = std::chrono::steady_clock::now();
      const auto reference = peer.run(x);
      const double theirsMinute = seconds(std::chrono::steady_clock::now() - start);
      pairs.add(oursMinute, theirsMinute);
      ours += oursMinute;
      theirs += theirsMinute;
      frames += static_cast<std::size_t>(features.frames);
      // Every round repeats the same minute, so one comparison is enough. It runs after both
      // clocks have been read and adds to neither time.
      if (r == 0) {
        for (std::size_t i = 0; i < reference.size(); ++i) {
          largestDifference = std::max(
              largestDifference, static_cast<double>(std::fabs(features.values[i] - reference[i])));
        }
      }
    }
    // Only our time becomes the benchmark's time; the peer's is reported through the counters.
    state.SetIterationTime(ours);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["vkl_s"] = ours;
    state.counters["fftw_s"] = theirs;
    // Above 1 means ours is faster: 12 s against 8 s gives 1.5.
    state.counters["throughput_ratio"] = theirs / ours;
    state.counters["max_abs_diff_logmel"] = largestDifference;
  }
  // The peer's time over ours for each minute.
  pairs.report(state, "minute_ratio", vkl::bench::RoundPairs::Ratio::peerOverOurs);
}
BENCHMARK(BM_LogMelOneHour16k)
    ->ArgName("blasThreads")
    ->Apply(vkl::bench::addThreadRows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
