/*
 * Checks the STFT and the features computed from its spectra against values worked out
 * independently in the tests. Spectra are flat arrays of real and imaginary parts with bin k of
 * frame t at t · 481 + k, a layout that forward(), inverse() and SonvelFeatures::compute() share.
 * The first half takes the transform from window to round trip; the second feeds spectra straight
 * to the features and replays their running states frame by frame.
 */
#include "Sonvel/SonvelFeatures.hpp"
#include "Sonvel/SonvelSTFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace vkl {
namespace spectral_tests {
namespace {

// Frames overlap by half, and a real signal of 960 samples has 960 / 2 + 1 = 481 distinct bins.
constexpr int64_t kN = 960;
constexpr int64_t kHop = 480;
constexpr int64_t kBins = 481;

// A fixed seed repeats the same samples on each run with one standard library. The distribution's
// algorithm may differ between libraries, so the tests derive their expectations from the buffer
// itself and not from stored numbers.
std::vector<float> noise(size_t count, unsigned seed, float amplitude = 0.5f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> samples(count);
  for (auto &s : samples)
    s = uniform(generator);
  return samples;
}

TEST(SonvelSTFTTests, WindowIsPowerComplementaryAndScaleIsOneOver960) {
  const SonvelSTFT stft;
  EXPECT_EQ(stft.fftSize(), kN);
  EXPECT_EQ(stft.hopSize(), kHop);
  EXPECT_EQ(stft.nFreq(), kBins);
  // 921600 is 960 squared, so the factor is 1/960. It is applied in the forward direction.
  EXPECT_EQ(stft.wnorm(), 960.0f / 921600.0f);
  ASSERT_EQ(stft.window().size(), size_t(kN));
  // The window is applied once in analysis and once in synthesis, so overlapping halves are
  // weighted by its square. Samples 480 apart must have squares that add to 1, or the round trip
  // would change the level.
  for (int64_t i = 0; i < kHop; ++i) {
    const double a = stft.window()[size_t(i)], b = stft.window()[size_t(i + kHop)];
    ASSERT_NEAR(a * a + b * b, 1.0, 1e-6) << i;
  }
  // The first sample sits half a step into the slope, hence the 0.5; its value is about 4.2e-6 and
  // not zero.
  const double s = std::sin(0.5 * (std::numbers::pi / 2) / 480.0);
  EXPECT_EQ(stft.window()[0], static_cast<float>(std::sin(std::numbers::pi / 2 * s * s)));
}

TEST(SonvelSTFTTests, ForwardMatchesANaiveDFT) {
  const SonvelSTFT stft;
  // 1440 samples hold exactly two frames: (1440 - 960) / 480 + 1 = 2.
  const std::vector<float> buffer = noise(size_t(kN + kHop), 7);
  const SonvelSTFT::Spectrum spectrum = stft.forward(buffer);
  ASSERT_EQ(spectrum.nFrames, 2);
  for (int64_t t = 0; t < spectrum.nFrames; ++t) {
    double largest = 0, worst = 0;
    for (int64_t k = 0; k < kBins; ++k) {
      double re = 0, im = 0;
      for (int64_t n = 0; n < kN; ++n) {
        const double x = double(buffer[size_t(t * kHop + n)]) * double(stft.window()[size_t(n)]);
        // Reducing k · n modulo 960 drops whole turns, which keeps the angle small and the
        // reference accurate.
        const double angle = -2.0 * std::numbers::pi * double(k * n % kN) / double(kN);
        re += x * std::cos(angle);
        im += x * std::sin(angle);
      }
      re /= 960.0;
      im /= 960.0;
      const size_t at = size_t(t * kBins + k);
      // The error is judged against the frame's largest bin, since a relative error on a bin close
      // to zero would mean little.
      largest = std::max(largest, std::hypot(re, im));
      worst = std::max(worst, std::hypot(re - spectrum.real[at], im - spectrum.imag[at]));
    }
    EXPECT_LT(worst / largest, 1e-4) << "frame " << t;
  }
}

TEST(SonvelSTFTTests, FrameCounts) {
  const SonvelSTFT stft;
  struct Case {
    const char *name;
    size_t samples;
    int64_t frames;
  };
  // Below 960 samples there is no frame; from there the count is (L - 960) / 480 + 1, rounded
  // down. For 1919 that is 959 / 480 = 1, plus 1, so two frames, and the last 479 samples are
  // ignored.
  const Case cases[] = {
      {"one short of a frame", 959, 0},     {"one frame", 960, 1}, {"two frames", 1440, 2},
      {"part of a hop left over", 1919, 2}, {"empty", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto spectrum = stft.forward(std::vector<float>(c.samples, 0.25f));
    EXPECT_EQ(spectrum.nFrames, c.frames);
    EXPECT_EQ(spectrum.real.size(), size_t(c.frames * kBins));
    EXPECT_EQ(spectrum.imag.size(), size_t(c.frames * kBins));
  }
  // With zero frames the pointers are not needed, so null is accepted.
  EXPECT_TRUE(stft.inverse(nullptr, nullptr, 0).empty());
}

TEST(SonvelSTFTTests, AnalysisThenSynthesisGivesTheInputBackInPlace) {
  const SonvelSTFT stft;
  const std::vector<float> input = noise(4800 + 123, 11, 0.9f);
  // The enhancer's padding: 480 zeros in front, zeros up to 480·⌈L/480⌉ + 1440.
  const size_t blocks = (input.size() + 479) / 480;
  // For 4923 samples there are 11 blocks, so the buffer holds 480 · 11 + 1440 = 6720 values and
  // gives 13 frames, two more than blocks. The padding puts each input sample under two frames,
  // which the overlap needs to restore it.
  std::vector<float> padded(480 * blocks + 1440, 0.0f);
  std::copy(input.begin(), input.end(), padded.begin() + 480);

  const auto spectrum = stft.forward(padded);
  ASSERT_EQ(spectrum.nFrames, int64_t(blocks + 2));
  const std::vector<float> output =
      stft.inverse(spectrum.real.data(), spectrum.imag.data(), spectrum.nFrames);
  ASSERT_EQ(output.size(), size_t(480 * spectrum.nFrames));
  // inverse() drops its first 480 samples, which cancels the zeros in front, so output and input
  // line up without an offset.
  for (size_t j = 0; j < input.size(); ++j)
    ASSERT_NEAR(output[j], input[j], 1e-5) << "sample " << j;
}

TEST(SonvelSTFTTests, InverseFillsTheUpperBinsByConjugateSymmetry) {
  // Bin 10 alone, X = 0.5 − 0.25i: with bin 950 its conjugate the frame is the real signal
  // cos θ + 0.5·sin θ, θ = 2π·10·n/960.
  const SonvelSTFT stft;
  std::vector<float> re(size_t(3 * kBins), 0.0f), im(size_t(3 * kBins), 0.0f);
  for (int64_t t = 0; t < 3; ++t) {
    re[size_t(t * kBins + 10)] = 0.5f;
    im[size_t(t * kBins + 10)] = -0.25f;
  }
  const std::vector<float> out = stft.inverse(re.data(), im.data(), 3);
  ASSERT_EQ(out.size(), size_t(3 * kHop));
  // The window appears once and there is no 1/960, because this spectrum is written by hand and
  // never went through forward().
  const auto frame = [&](int64_t n) {
    const double theta = 2 * std::numbers::pi * 10 * double(n) / double(kN);
    return (std::cos(theta) + 0.5 * std::sin(theta)) * stft.window()[size_t(n)];
  };
  // After the 480-sample trim, output j is frame 0 at n = j + 480 plus frame 1 at n = j.
  for (int64_t j = 0; j < kHop; ++j)
    ASSERT_NEAR(out[size_t(j)], frame(j + kHop) + frame(j), 1e-5) << j;
}

TEST(SonvelFeaturesTests, SilenceGivesTheFloorAndZeroSpectralFeatures) {
  constexpr int64_t frames = 5;
  const std::vector<float> zeros(size_t(frames * kBins), 0.0f);
  const auto features = SonvelFeatures::compute(zeros.data(), zeros.data(), frames);
  ASSERT_EQ(features.featErb.size(), size_t(frames * 32));
  ASSERT_EQ(features.featSpecReal.size(), size_t(frames * 96));
  ASSERT_EQ(features.featSpecImag.size(), size_t(frames * 96));
  // State of band 0 after the first frame: -100·(1 − α) + (-60)·α ≈ -60.4.
  const float oneMinusAlpha = 1.0f - 0.99f;
  // In float, 1 - 0.99 is not exactly 0.01. The exact comparisons below hold only if this same
  // difference is used.
  EXPECT_EQ(oneMinusAlpha, 0.0099999905f);
  // Zero power is floored at 1e-10, which is -100 dB. The state is updated before it is
  // subtracted, so the feature is (-100 + 60.4) / 40 = -0.99.
  const float state = -100.0f * oneMinusAlpha + -60.0f * 0.99f;
  EXPECT_EQ(features.featErb[0], (-100.0f - state) / 40.0f);
  EXPECT_NEAR(features.featErb[0], -0.99, 1e-4);
  // Band 31 starts at -90 dB.
  const float state31 = -100.0f * oneMinusAlpha + -90.0f * 0.99f;
  EXPECT_EQ(features.featErb[31], (-100.0f - state31) / 40.0f);
  // The magnitude state starts above zero, so silence gives 0 divided by a positive number and not
  // NaN.
  for (float f : features.featSpecReal)
    ASSERT_EQ(f, 0.0f);
  for (float f : features.featSpecImag)
    ASSERT_EQ(f, 0.0f);
}

TEST(SonvelFeaturesTests, BandsAndRunningStatesFollowTheirFormulas) {
  constexpr int64_t frames = 3;
  std::vector<float> re(size_t(frames * kBins)), im(size_t(frames * kBins));
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
  for (size_t i = 0; i < re.size(); ++i) {
    re[i] = uniform(generator);
    im[i] = uniform(generator);
  }
  const auto features = SonvelFeatures::compute(re.data(), im.data(), frames);
  // Band 13 covers bins 26 … 30 (width 5); its starting state is -60 − 30·13/31.
  float state13 = -60.0f - 30.0f * 13.0f / 31.0f;
  // The starting state falls in a straight line from 0.001 at bin 0 to about 0.0001 at bin 95, the
  // last of the 96 bins.
  float state95 = 0.001f + 95.0f * -9.473684e-6f;
  for (int64_t t = 0; t < frames; ++t) {
    float sum = 0;
    for (int64_t k = 26; k < 31; ++k) {
      const size_t at = size_t(t * kBins + k);
      sum += re[at] * re[at] + im[at] * im[at];
    }
    // The band's power is averaged over its five bins; the small constant keeps the logarithm
    // finite for silence.
    const float db = 10.0f * std::log10(sum / 5.0f + 1e-10f);
    state13 = db * (1.0f - 0.99f) + state13 * 0.99f;
    // Compared exactly, so this replay must use float and the same order of operations as the code
    // under test.
    EXPECT_EQ(features.featErb[size_t(t * 32 + 13)], (db - state13) / 40.0f) << t;

    const size_t at = size_t(t * kBins + 95);
    state95 = std::sqrt(re[at] * re[at] + im[at] * im[at]) * (1.0f - 0.99f) + state95 * 0.99f;
    // The spectrum is divided by the square root of the running mean magnitude, with the current
    // frame already included in that mean.
    const float factor = 1.0f / std::sqrt(state95);
    EXPECT_EQ(features.featSpecReal[size_t(t * 96 + 95)], re[at] * factor) << t;
    EXPECT_EQ(features.featSpecImag[size_t(t * 96 + 95)], im[at] * factor) << t;
  }
}

// Both states restart on each call, so equal input gives equal output. It also means that
// splitting a recording over two calls would restart them at the split.
TEST(SonvelFeaturesTests, ComputeCarriesNoStateBetweenCalls) {
  constexpr int64_t frames = 4;
  std::vector<float> re = noise(size_t(frames * kBins), 5), im = noise(size_t(frames * kBins), 6);
  const auto first = SonvelFeatures::compute(re.data(), im.data(), frames);
  const auto second = SonvelFeatures::compute(re.data(), im.data(), frames);
  EXPECT_EQ(first.featErb, second.featErb);
  EXPECT_EQ(first.featSpecReal, second.featSpecReal);
  EXPECT_EQ(first.featSpecImag, second.featSpecImag);
}

TEST(SonvelFeaturesTests, ErbWidthsCoverEveryBin) {
  int64_t edge = 0;
  const int64_t edges[] = {0,   2,   4,   6,   8,   10,  12,  14,  16,  18,  20,
                           22,  24,  26,  31,  36,  43,  50,  58,  68,  80,  93,
                           108, 126, 146, 170, 198, 229, 266, 308, 358, 414, 481};
  // Adds up the widths to get each band's first bin: band 13 starts at 26 and is 5 wide, so band
  // 14 starts at 31. The final sum must be 481, so that no bin is left out or counted twice.
  for (size_t j = 0; j < SonvelDSP::erbWidths.size(); ++j) {
    EXPECT_EQ(edge, edges[j]) << j;
    edge += SonvelDSP::erbWidths[j];
  }
  EXPECT_EQ(edge, 481);
}

} // namespace
}  // namespace spectral_tests
} // namespace vkl
