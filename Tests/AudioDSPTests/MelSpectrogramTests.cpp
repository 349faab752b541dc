/*
 * Checks the triangular mel filterbank and the log-mel features computed from it. The filterbank
 * is compared with weights worked out by hand, for band points spaced evenly in hertz or on the
 * HTK mel scale. The features are then rebuilt with plain loops from the object's own STFT and the
 * same filterbank, so an error in either of those parts needs its own test to be seen. Weights are
 * stored band by band and features frame by frame, which fixes the index arithmetic used
 * throughout.
 */
#include "AudioDSP/MelSpectrogram.hpp"

#include "AudioDSP/Internal/SpectralTables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace vkl {
namespace mel_spectrogram_tests {
namespace {

using Floats = std::vector<float>;

// The seed is a parameter so that a test can make the same signal again or a different one at
// will.
Floats noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  Floats x(count);
  for (float &v : x) {
    v = normal(random);
  }
  return x;
}

TEST(MelSpectrogramTests, PlacesLinearBandPointsEvenlyInHertz) {
  // Bins at 0, 1000, 2000, 3000 and 4000 Hz, band points at the same frequencies.
  const auto filters = spectral::melFilterbank(8000.0, 8, 3, 0.0, 4000.0, false);
  EXPECT_EQ(filters, (Floats{0, 1, 0, 0, 0, //
                             0, 0, 1, 0, 0, //
                             0, 0, 0, 1, 0}));
  // Points at 500, 1500 and 2500 Hz: the bins fall half-way up and down the triangle.
  EXPECT_EQ(spectral::melFilterbank(8000.0, 8, 1, 500.0, 2500.0, false),
            (Floats{0, 0.5f, 0.5f, 0, 0}));
}

TEST(MelSpectrogramTests, PlacesHTKBandPointsEvenlyInMel) {
  // From 0 to 7000 Hz the HTK mel scale's midpoint lies at 700 × (√11 − 1) Hz.
  const double middle = 700.0 * (std::sqrt(11.0) - 1.0);
  // Bins lie 500 Hz apart, 17 of them up to 8000 Hz, so the last two are above the band's top of
  // 7000 and must weigh nothing.
  const auto filters = spectral::melFilterbank(16000.0, 32, 1, 0.0, 7000.0, true);
  ASSERT_EQ(filters.size(), 17u);
  for (int k = 0; k < 17; ++k) {
    const double f = 500.0 * k;
    // The single triangle climbs from 0 Hz to the middle at about 1622 Hz and falls to 7000. Bin 3
    // at 1500 Hz gets 1500 / 1622 = 0.925, and bin 4 at 2000 Hz gets 5000 / 5378 = 0.930.
    double expected = 0.0;
    if (f <= middle) {
      expected = f / middle;
    } else if (f <= 7000.0) {
      expected = (7000.0 - f) / (7000.0 - middle);
    }
    EXPECT_NEAR(filters[k], expected, 1e-6) << k;
  }
  // The linear placement would peak at 3500 Hz instead.
  const auto linear = spectral::melFilterbank(16000.0, 32, 1, 0.0, 7000.0, false);
  EXPECT_EQ(linear[7], 1.0f);
  // At 3500 Hz the HTK triangle is already on its way down, at 3500 / 5378 = 0.65.
  EXPECT_LT(filters[7], 0.8f);
}

// With equal points both slopes have zero width, and bin 1 lies exactly on them at 1000 Hz. The
// weights must come out as 0, not as the NaN of 0 / 0, and the features then hold the logarithm of
// the small constant alone.
TEST(MelSpectrogramTests, ABandWithCoincidingPointsHasNoWeight) {
  EXPECT_EQ(spectral::melFilterbank(16000.0, 16, 2, 1000.0, 1000.0, true), Floats(18, 0.0f));
  const MelSpectrogram mel(16000.0, 16, 4, 2, 1000.0, 1000.0, false, std::nullopt, true);
  const auto features = mel.logMel(noise(64, 1), 1e-6f, true);
  // Centring adds 8 samples on each side, so 64 + 16 - 16 = 64 samples of travel at hop 4 give 17
  // frames.
  ASSERT_EQ(features.frames, 17);
  for (float v : features.values) {
    EXPECT_EQ(v, std::log(1e-6f));
  }
}

TEST(MelSpectrogramTests, LogMelSumsWeightedPowerOrMagnitude) {
  constexpr double rate = 16000.0;
  const MelSpectrogram mel(rate, 400, 160, 20, 0.0, std::nullopt, true, std::nullopt, true);
  EXPECT_EQ(mel.mels(), 20);
  EXPECT_EQ(mel.sampleRate(), rate);
  EXPECT_EQ(mel.stft().nFFT(), 400);
  EXPECT_EQ(mel.stft().hop(), 160);
  EXPECT_TRUE(mel.stft().center());
  // Spells out the top of rate / 2 that the object was left to choose, so both sides use the same
  // bands.
  const auto filters = spectral::melFilterbank(rate, 400, 20, 0.0, rate / 2.0, true);
  const auto x = noise(4000, 2);
  const auto spec = mel.stft().forward(x);
  for (const bool power : {true, false}) {
    SCOPED_TRACE(power ? "power" : "magnitude");
    const auto features = mel.logMel(x, 1e-10f, power);
    ASSERT_EQ(features.frames, spec.frames());
    ASSERT_EQ(features.mels, 20);
    ASSERT_EQ(features.values.size(), static_cast<std::size_t>(spec.frames() * 20));
    for (int f = 0; f < spec.frames(); ++f) {
      for (int b = 0; b < 20; ++b) {
        double total = 0.0;
        for (int k = 0; k < spec.bins(); ++k) {
          const std::size_t at = static_cast<std::size_t>(f * spec.bins() + k);
          const double squared = static_cast<double>(spec.re[at]) * spec.re[at] +
                                 static_cast<double>(spec.im[at]) * spec.im[at];
          // The root is taken per bin before weighting; the root of the weighted power sum would
          // be a different number.
          total += (power ? squared : std::sqrt(squared)) * filters[b * spec.bins() + k];
        }
        ASSERT_NEAR(features.values[f * 20 + b], std::log(1e-10 + total), 1e-5)
            << "frame " << f << " band " << b;
      }
    }
  }
}

TEST(MelSpectrogramTests, AnAbsentTopIsHalfTheRate) {
  const auto x = noise(2000, 3);
  const MelSpectrogram absent(16000.0, 256, 128, 12, 20.0, std::nullopt, false, std::nullopt,
                              false);
  const MelSpectrogram given(16000.0, 256, 128, 12, 20.0, 8000.0, false, std::nullopt, false);
  // A lower top must change the features; otherwise the equality above could hold just because the
  // argument is ignored.
  const MelSpectrogram lower(16000.0, 256, 128, 12, 20.0, 6000.0, false, std::nullopt, false);
  EXPECT_EQ(absent.logMel(x, 1e-6f, true), given.logMel(x, 1e-6f, true));
  EXPECT_NE(absent.logMel(x, 1e-6f, true), lower.logMel(x, 1e-6f, true));
}

TEST(MelSpectrogramTests, HandlesDegenerateSizes) {
  const MelSpectrogram mel(16000.0, 64, 16, 8, 0.0, std::nullopt, true, std::nullopt, false);
  // One sample short of a frame gives no values, but the band count is still reported. With no
  // bands, in the next case, the one frame is still counted. A negative band count or a hop of 0
  // is refused with an exception instead.
  EXPECT_EQ(mel.logMel(noise(63, 4), 1e-6f, true), (LogMel{{}, 0, 8}));
  const MelSpectrogram none(16000.0, 64, 16, 0, 0.0, std::nullopt, true, std::nullopt, false);
  EXPECT_EQ(none.logMel(noise(64, 4), 1e-6f, true), (LogMel{{}, 1, 0}));
  EXPECT_THROW(MelSpectrogram(16000.0, 64, 16, -1, 0.0, std::nullopt, true, std::nullopt, false),
               std::invalid_argument);
  EXPECT_THROW(MelSpectrogram(16000.0, 64, 0, 8, 0.0, std::nullopt, true, std::nullopt, false),
               std::invalid_argument);
}

} // namespace
}  // namespace mel_spectrogram_tests
} // namespace vkl
