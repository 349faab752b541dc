// Loudness of one hour of stereo 48 kHz audio, against libebur128 in the same run.
#include "AudioDSP/Loudness.hpp"

#include <benchmark/benchmark.h>

#ifdef VKL_HAVE_EBUR128
#include <ebur128.h>
#endif

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace {

// Measures integrated loudness over a synthetic stereo minute played sixty times, and does the
// same with libebur128 when it is compiled in. The material is generated once in two layouts
// holding identical samples: separate channels per second for our meter, interleaved for the peer.
// Each side's time runs from creating its meter to having the result, and the two loudness values
// are compared at the end.
constexpr int sampleRate = 48000;
constexpr int secondsOfMaterial = 60;
constexpr int repeats = 60; // 60 × 60 s = one hour

// A minute of stereo material: noise and a tone under a slow level swing, so the gates have
// something to do. One array per second and channel, and the same minute interleaved.
struct Material {
  std::vector<std::vector<std::vector<float>>> seconds;
  std::vector<float> interleaved;
};

const Material &material() {
  static const Material m = [] {
    Material out;
    std::mt19937 random(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // Room for 2 × 48000 × 60 = 5,760,000 samples, so the push_back calls below never reallocate.
    out.interleaved.reserve(static_cast<std::size_t>(2 * sampleRate * secondsOfMaterial));
    for (int s = 0; s < secondsOfMaterial; ++s) {
      std::vector<std::vector<float>> second(2, std::vector<float>(sampleRate));
      for (int i = 0; i < sampleRate; ++i) {
        const double t = s + static_cast<double>(i) / sampleRate;
        // The level swings between −40 and −10 dB, starting at −25 dB (a factor of about 0.056).
        // One swing takes 2π / 0.21, about 30 s, so the minute holds two.
        const double level = std::pow(10.0, (-25.0 + 15.0 * std::sin(t * 0.21)) / 20.0);
        const double tone = std::sin(2.0 * std::numbers::pi * 440.0 * t);
        // The channels draw from one generator in turn, left first, so their noise differs.
        // Changing the order of the draws changes the material.
        second[0][i] = static_cast<float>(level * (0.5 * tone + 0.3 * noise(random)));
        second[1][i] = static_cast<float>(level * (0.4 * tone + 0.3 * noise(random)));
        out.interleaved.push_back(second[0][i]);
        out.interleaved.push_back(second[1][i]);
      }
      out.seconds.push_back(std::move(second));
    }
    return out;
  }();
  return m;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_LoudnessOneHourStereo(benchmark::State &state) {
  const Material &m = material();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A fresh meter for each iteration keeps one measurement from carrying over into the next; its
    // creation is part of the timed work.
    auto meter = vkl::Loudness::StreamingMeter::create(sampleRate, 2);
    for (int r = 0; r < repeats; ++r) {
      for (const auto &second : m.seconds) {
        meter->consume(second);
      }
    }
    const auto lufs = meter->finalize();
    const double ours = seconds(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(ours);
    state.counters["vkl_s"] = ours;
    // A meter without a result reports NaN, which also carries through to the difference below.
    state.counters["vkl_LUFS"] = lufs.value_or(NAN);

#ifdef VKL_HAVE_EBUR128
    // The peer runs after our iteration time is set, so it affects only its own counters. Its
    // setup and teardown are timed too.
    const auto peerStart = std::chrono::steady_clock::now();
    ebur128_state *peer = ebur128_init(2, sampleRate, EBUR128_MODE_I);
    for (int r = 0; r < repeats; ++r) {
      for (int s = 0; s < secondsOfMaterial; ++s) {
        // The offset counts floats and the last argument counts frames: second 1 starts at float
        // 96000 and supplies 48000 frames of two samples.
        ebur128_add_frames_float(peer, m.interleaved.data() + 2 * sampleRate * s, sampleRate);
      }
    }
    double peerLUFS = NAN;
    ebur128_loudness_global(peer, &peerLUFS);
    ebur128_destroy(&peer);
    const double theirs = seconds(std::chrono::steady_clock::now() - peerStart);
    state.counters["ebur128_s"] = theirs;
    state.counters["ebur128_LUFS"] = peerLUFS;
    // This is our time over the peer's, so below 1 means ours is faster.
    state.counters["time_ratio"] = ours / theirs;
    state.counters["diff_LU"] = std::fabs(lufs.value_or(NAN) - peerLUFS);
#else
    state.SetLabel("libebur128 not installed (Tools/setup-bench): no comparison");
#endif
  }
}
BENCHMARK(BM_LoudnessOneHourStereo)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
