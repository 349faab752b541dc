/*
 * Checks a short-time Fourier transform and its inverse, along with the spectrogram object that
 * passes between them. The forward direction is compared with a slow direct sum that repeats the
 * transform's float angles, window and reflect padding. The inverse is checked by sending noise
 * through both directions, with special care where the summed squared window is zero or small.
 * Real and imaginary parts are stored frame by frame with nFFT / 2 + 1 bins each, and inputs that
 * do not fit this layout must throw.
 */
#include "AudioDSP/STFT.hpp"

#include "AudioDSP/Window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace vkl {
namespace s_t_f_t_tests {
namespace {

using Floats = std::vector<float>;

Floats noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Floats x(count);
  for (float &v : x) {
    v = uniform(random);
  }
  return x;
}

// The angle of bin k at sample i, in the same 32-bit steps as the transform's tables.
double tableAngle(int k, int i, int nFFT) {
  // The brackets fix the order of the float steps. Grouping them another way, or widening to
  // double earlier, would round differently and move away from the tables.
  return static_cast<double>(((static_cast<float>(k) * 6.283185f) * static_cast<float>(i)) /
                             static_cast<float>(nFFT));
}

TEST(STFTTests, CountsFrames) {
  struct Case {
    const char *name;
    int nFFT, hop;
    bool center;
    std::size_t samples;
    int frames;
  };
  // With enough samples the count is 1 + (samples + 2 * pad - nFFT) / hop, rounded down, where pad
  // is nFFT / 2 when centred. 16 samples at hop 5 give 1 + 16 / 5 = 4. An empty signal has nothing
  // to reflect, so centring does not earn it a frame.
  const Case cases[] = {
      {"shorter than one frame", 16, 4, false, 15, 0},
      {"short even with padding", 16, 4, true, 0, 0},
      {"one frame exactly", 16, 4, false, 16, 1},
      {"one frame of padding and signal", 16, 4, true, 16, 5},
      {"hop not dividing nFFT", 16, 5, true, 16, 4},
      {"a longer signal", 512, 128, true, 1000, 8},
      {"odd nFFT", 15, 4, false, 40, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const STFT stft(c.nFFT, c.hop, std::nullopt, c.center);
    EXPECT_EQ(stft.bins(), c.nFFT / 2 + 1);
    const auto spec = stft.forward(noise(c.samples, 1));
    EXPECT_EQ(spec.frames(), c.frames);
    EXPECT_EQ(spec.bins(), stft.bins());
    EXPECT_EQ(spec.re.size(), static_cast<std::size_t>(c.frames * stft.bins()));
    EXPECT_EQ(spec.im.size(), spec.re.size());
  }
}

TEST(STFTTests, MatchesADirectSumOverItsOwnAngles) {
  struct Case {
    const char *name;
    int nFFT, hop;
    bool center;
    Floats signal;
  };
  // 0.98 of Nyquist puts the energy near bin 251 of 256. Angles grow with the bin number, so an
  // error in the angle constant shows most there.
  Floats highTone(1200);
  for (std::size_t i = 0; i < highTone.size(); ++i) {
    highTone[i] = static_cast<float>(std::cos(std::numbers::pi * 0.98 * static_cast<double>(i)));
  }
  const Case cases[] = {
      {"noise, 512 / 160, centred", 512, 160, true, noise(3000, 2)},
      {"noise, 400 / 160", 400, 160, false, noise(2000, 3)},
      {"odd nFFT", 63, 20, true, noise(500, 4)},
      {"a tone near Nyquist", 512, 256, false, highTone},
  };
  double largestExactDifference = 0.0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const STFT stft(c.nFFT, c.hop, std::nullopt, c.center);
    const auto spec = stft.forward(c.signal);
    ASSERT_GT(spec.frames(), 0);
    const int pad = c.center ? c.nFFT / 2 : 0;
    const auto window = Window::hann(c.nFFT, true);
    for (int f = 0; f < spec.frames(); ++f) {
      std::vector<double> frame(c.nFFT);
      double scale = 0.0;
      for (int i = 0; i < c.nFFT; ++i) {
        // Reflect padding by hand: index -j is sample j, index n - 1 + j is sample n - 1 - j.
        long index = static_cast<long>(f) * c.hop + i - pad;
        const long n = static_cast<long>(c.signal.size());
        if (index < 0) {
          index = -index;
        } else if (index >= n) {
          index = 2 * (n - 1) - index;
        }
        // The product is rounded in float before it is widened, so the direct sum starts from
        // 32-bit windowed samples.
        frame[i] = static_cast<double>(c.signal[index] * window[i]);
        // The sum of absolute values is the largest magnitude a bin could reach, which makes the
        // tolerances relative to the frame's level.
        scale += std::fabs(frame[i]);
      }
      for (int k = 0; k < spec.bins(); ++k) {
        double re = 0.0, im = 0.0, exactRe = 0.0, exactIm = 0.0;
        for (int i = 0; i < c.nFFT; ++i) {
          const double theta = tableAngle(k, i, c.nFFT);
          re += frame[i] * std::cos(theta);
          // The minus sign belongs to the forward kernel, e^(-i * theta).
          im -= frame[i] * std::sin(theta);
          const double exact = 2.0 * std::numbers::pi * k * i / c.nFFT;
          exactRe += frame[i] * std::cos(exact);
          exactIm -= frame[i] * std::sin(exact);
        }
        const std::size_t at = static_cast<std::size_t>(f * spec.bins() + k);
        ASSERT_NEAR(spec.re[at], re, 4e-6 * scale) << "frame " << f << " bin " << k;
        ASSERT_NEAR(spec.im[at], im, 4e-6 * scale) << "frame " << f << " bin " << k;
        largestExactDifference = std::max(
            largestExactDifference,
            std::max(std::fabs(spec.re[at] - exactRe), std::fabs(spec.im[at] - exactIm)) / scale);
      }
    }
  }
  // The tables are built on the float constant below 2π, so an exact DFT is measurably off.
  EXPECT_GT(largestExactDifference, 1e-5) << largestExactDifference;
}

TEST(STFTTests, InvertsAForwardTransform) {
  struct Case {
    const char *name;
    int nFFT, hop;
    bool center;
    std::size_t samples;
    int length;
    std::size_t returned;
  };
  // The inverse reaches (frames - 1) * hop + nFFT - 2 * pad samples and is cut to the wanted
  // length, but not extended to it. For 700 samples at 63 / 16 there are 44 frames, so 43 * 16 +
  // 63 - 62 = 689 come back.
  const Case cases[] = {
      {"centred, as far as the last frame reaches", 512, 128, true, 1000, 1000, 896},
      {"centred, cut to the wanted length", 512, 128, true, 1000, 300, 300},
      {"odd nFFT", 63, 16, true, 700, 700, 689},
      {"not centred", 256, 64, false, 1000, 2000, 960},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const STFT stft(c.nFFT, c.hop, std::nullopt, c.center);
    const auto x = noise(c.samples, 9);
    const auto y = stft.inverse(stft.forward(x), c.length);
    ASSERT_EQ(y.size(), c.returned);
    // Without centring, the first position has a window sum of 0, and the positions that fewer
    // frames cover have little, which magnifies rounding there.
    const std::size_t edge = c.center ? 0 : static_cast<std::size_t>(c.nFFT - c.hop);
    for (std::size_t i = edge; i + edge < y.size(); ++i) {
      ASSERT_NEAR(y[i], x[i], 2e-5f) << i;
    }
    if (!c.center) {
      // A periodic Hann window starts at 0, so this sample is lost in the forward direction; the
      // inverse must give 0 and not divide by 0.
      EXPECT_EQ(y[0], 0.0f);
    }
  }
}

TEST(STFTTests, GivesZeroWhereTheWindowSumVanishes) {
  // Frames that do not overlap: every frame start has window[0]² = 0 in its sum.
  const STFT stft(64, 64, std::nullopt, false);
  const auto x = noise(64 * 4, 5);
  const auto y = stft.inverse(stft.forward(x), 1000);
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (i % 64 == 0) {
      EXPECT_EQ(y[i], 0.0f) << i;
    } else if (i % 64 > 8 && i % 64 < 56) {
      EXPECT_NEAR(y[i], x[i], 1e-4f) << i;
    }
  }
  // With a window of zeros the sum vanishes everywhere. The 7 frames still span 6 * 2 + 8 = 20
  // samples, and all of them must be 0.
  const STFT silent(8, 2, Floats(8, 0.0f), false);
  EXPECT_EQ(silent.inverse(silent.forward(noise(20, 6)), 100), Floats(20, 0.0f));
}

// No frames, or a wanted length of 0 or less, counts as an empty result and not as a caller error.
TEST(STFTTests, InverseOfDegenerateInputIsEmpty) {
  const STFT stft(16, 4, std::nullopt, true);
  EXPECT_TRUE(stft.inverse(Spectrogram({}, {}, 0, 9), 100).empty());
  const auto spec = stft.forward(noise(32, 7));
  EXPECT_TRUE(stft.inverse(spec, 0).empty());
  EXPECT_TRUE(stft.inverse(spec, -5).empty());
}

TEST(STFTTests, RefusesCallerErrors) {
  EXPECT_THROW(STFT(0, 4, std::nullopt, true), std::invalid_argument);
  EXPECT_THROW(STFT(16, 0, std::nullopt, true), std::invalid_argument);
  EXPECT_THROW(STFT(16, 4, Floats(15, 1.0f), true), std::invalid_argument);
  EXPECT_THROW(Spectrogram({}, {}, -1, 3), std::invalid_argument);
  const STFT stft(16, 4, std::nullopt, false);
  // nFFT 16 needs 9 bins, so 5 do not fit; then the imaginary part is one value short, and then 17
  // values stand where 2 * 9 = 18 are needed. Each statement both builds and uses the spectrogram,
  // so a throw from either step satisfies the check.
  EXPECT_THROW(stft.inverse(Spectrogram(Floats(9), Floats(9), 1, 5), 16), std::invalid_argument);
  EXPECT_THROW(stft.inverse(Spectrogram(Floats(9), Floats(8), 1, 9), 16), std::invalid_argument);
  EXPECT_THROW(stft.inverse(Spectrogram(Floats(17), Floats(17), 2, 9), 16), std::invalid_argument);
  EXPECT_THROW(Spectrogram(Floats(2), Floats(1), 1, 2).magnitude(0.0f), std::invalid_argument);
  EXPECT_THROW(Spectrogram(Floats(2), Floats(1), 1, 2).phase(), std::invalid_argument);
}

TEST(STFTTests, KeepsItsReadableFields) {
  // Differs from a Hann window at its first value, so a default put in its place would be noticed.
  // The last check covers the default itself, a periodic Hann.
  const Floats window{0.25f, 0.5f, 1.0f, 0.5f};
  const STFT stft(4, 2, window, false);
  EXPECT_EQ(stft.nFFT(), 4);
  EXPECT_EQ(stft.hop(), 2);
  EXPECT_EQ(stft.bins(), 3);
  EXPECT_FALSE(stft.center());
  EXPECT_EQ(stft.window(), window);
  EXPECT_EQ(STFT(8, 2, std::nullopt, true).window(), Window::hann(8, true));
}

TEST(STFTTests, ComputesMagnitudeAndPhase) {
  const Spectrogram spec({3.0f, 0.0f, -1.0f, 0.0f}, {4.0f, 2.0f, 0.0f, -0.5f}, 2, 2);
  EXPECT_EQ(spec.magnitude(0.0f), (Floats{5.0f, 2.0f, 1.0f, 0.5f}));
  // The argument is added under the root, not to the magnitude: for 3 and 4 it gives sqrt(9 + 16 +
  // 9) = sqrt(34), not 5 + 9.
  EXPECT_EQ(spec.magnitude(9.0f),
            (Floats{std::sqrt(34.0f), std::sqrt(13.0f), std::sqrt(10.0f), std::sqrt(9.25f)}));
  const auto phase = spec.phase();
  ASSERT_EQ(phase.size(), 4u);
  // Phase is atan2 of the imaginary over the real part, so a negative real value gives π and
  // points on the imaginary axis need no division.
  EXPECT_FLOAT_EQ(phase[0], std::atan2(4.0f, 3.0f));
  EXPECT_FLOAT_EQ(phase[1], std::numbers::pi_v<float> / 2.0f);
  EXPECT_FLOAT_EQ(phase[2], std::numbers::pi_v<float>);
  EXPECT_FLOAT_EQ(phase[3], -std::numbers::pi_v<float> / 2.0f);
  const Spectrogram empty({}, {}, 0, 5);
  EXPECT_TRUE(empty.magnitude(1.0f).empty());
  EXPECT_TRUE(empty.phase().empty());
}

} // namespace
}  // namespace s_t_f_t_tests
} // namespace vkl
