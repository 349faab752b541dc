/*
 * Pins the numbers of an audio frontend that turns 16 kHz samples into log-mel values, their
 * per-band means and mean-free features. Small geometries and generated filter-bank files feed it,
 * and the arithmetic is compared with a slow double-precision transform written out here. That
 * reference reads the bank weights back from the frontend, so it cannot notice a wrongly parsed or
 * transposed bank; two separate tests cover those steps with literal weights.
 */
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/Frontend.hpp"
#include "DorvikModels/DorvikModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace vkl::test {
namespace {

using dorvik::Frontend;

// The initialiser is positional: sample rate, frame, shift, DFT length, mel bands, pre-emphasis,
// scale and log floor. The shift of 160 and the 16 bands are fixed, and tests below rely on both
// in their literal counts.
Frontend::Geometry geometry(std::int64_t frame = 400, std::int64_t nFFT = 512,
                            float preemphasis = 0.97f, float scale = 1.0f) {
  return {16000, frame, 160, nFFT, 16, preemphasis, scale, 1e-10f};
}

// The bank must have nFFT / 2 + 1 bins or the constructor throws, so the DFT length is copied from
// the geometry before the bank file is made. A length of 512 gives 257 bins.
Frontend tinyFrontend(const Frontend::Geometry &g = geometry()) {
  dorvikmodels::TinyDorvik tiny;
  tiny.nFFT = g.nFFT;
  return Frontend(g, dorvikmodels::bankFile(tiny));
}

// A 440 Hz tone with a little noise, `seconds` long at 16 kHz.
std::vector<float> toneWithNoise(double seconds, double hz = 440) {
  // The constant seed repeats the same noise on each call, so a failure can be reproduced.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.5f * static_cast<float>(
                            std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000)) +
                 noise(random);
  return samples;
}

// A bank file is two sizes in 8 bytes followed by 4-byte weights, so 2 x 3 takes 8 + 6 * 4 = 32
// bytes. A size of zero is refused although 8 bytes would match it exactly. For the largest sizes
// the weight count still fits 64 bits but four times that count does not, so the check has to hold
// without the full product.
TEST(DorvikFrontendTests, BankFilesAreChecked) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    const char *text; // nullptr: parses
  };
  std::vector<std::uint8_t> header2x3 = dorvikmodels::bankFile(2, 3, {});
  std::vector<std::uint8_t> thirty = header2x3;
  thirty.resize(30, 0);
  const Case cases[] = {
      {"7 bytes", std::vector<std::uint8_t>(7, 1), "mel bank table is truncated"},
      {"2 x 3 in 30 bytes", thirty, "mel bank table of 2 x 3 does not match 30 bytes"},
      {"2 x 3 in 32 bytes", dorvikmodels::bankFile(2, 3, {1, 2, 3, 4, 5, 6}), nullptr},
      {"no bands", dorvikmodels::bankFile(0, 3, {}),
       "mel bank table of 0 x 3 does not match 8 bytes"},
      {"no bins", dorvikmodels::bankFile(3, 0, {}),
       "mel bank table of 3 x 0 does not match 8 bytes"},
      {"a size past 64 bits", dorvikmodels::bankFile(0xFFFFFFFF, 0xFFFFFFFF, {}),
       "mel bank table of 4294967295 x 4294967295 does not match 8 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text) {
      const Frontend::Banks banks = Frontend::parseBanks(c.bytes);
      EXPECT_EQ(banks.mels, 2);
      EXPECT_EQ(banks.bins, 3);
      EXPECT_EQ(banks.weights, (std::vector<float>{1, 2, 3, 4, 5, 6}));
      continue;
    }
    // Catching by hand allows the whole message to be compared. An exception of another type
    // leaves the test body and fails the test.
    try {
      Frontend::parseBanks(c.bytes);
      ADD_FAILURE() << "parsed";
    } catch (const DorvikError &error) {
      EXPECT_EQ(error.what(), "Invalid Dorvik model: " + std::string(c.text) + ".");
    }
  }
}

// The file holds one row per band and the frontend one row per bin: rows {1, 2, 3} and {4, 5, 6}
// become {1, 4}, {2, 5}, {3, 6}. A DFT of 4 has 3 bins and fits this bank, while 6 needs 4 bins
// and is refused.
TEST(DorvikFrontendTests, BanksAreTransposedAndMatchedToTheGeometry) {
  Frontend::Geometry g = geometry(4, 4);
  g.mels = 2;
  const Frontend frontend(g, dorvikmodels::bankFile(2, 3, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(frontend.banksTransposed(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  g.nFFT = 6;
  try {
    Frontend(g, dorvikmodels::bankFile(2, 3, {1, 2, 3, 4, 5, 6}));
    ADD_FAILURE() << "built";
  } catch (const DorvikError &error) {
    EXPECT_STREQ(error.what(),
                 "Invalid Dorvik model: mel bank table is 2 x 3, the geometry says 2 x 4.");
  }
}

// A frame counts only if it lies wholly inside the signal. With 559 samples, 1 + 159 / 160 is 1 in
// whole numbers; one sample more gives 2.
TEST(DorvikFrontendTests, FramesFillWithoutPadding) {
  const Frontend frontend = tinyFrontend();
  struct Case {
    std::size_t samples;
    std::int64_t frames;
  };
  for (const Case &c : {Case{0, 0}, Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2}}) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(frontend.frameCount(c.samples), c.frames);
    EXPECT_EQ(frontend.means(std::vector<float>(c.samples, 0.25f), 6000).frames, c.frames);
  }
  // With no frame to average, the means come back as zeros of full width instead of the result of
  // a division by zero.
  const Frontend::Means none = frontend.means(std::vector<float>(399, 0.5f), 6000);
  EXPECT_EQ(none.means, std::vector<float>(16, 0.0f));
  const std::vector<float> samples(1000, 0.5f);
  EXPECT_TRUE(frontend.logMel(samples, 0, 0).empty());
  EXPECT_TRUE(frontend.features(samples, 2, 2, none.means).empty());
  // The range is half-open, so 3 to 5 asks for frames 3 and 4. Frame 4 covers samples 640 to 1040,
  // while frame 3 ends at 880 and would fit.
  EXPECT_THROW(frontend.features(samples, 3, 5, none.means), std::out_of_range)
      << "frame 4 ends past the 1000 samples";
}

// Removing the mean leaves a constant frame with no energy above the floor, so each band is
// exactly log(1e-10). Without that step a level of 0.1 would keep about 0.003 per sample after
// pre-emphasis of 0.97.
TEST(DorvikFrontendTests, AConstantFrameGivesTheLogFloor) {
  const Frontend frontend = tinyFrontend();
  for (float level : {0.0f, 0.1f, -0.7f}) {
    SCOPED_TRACE(level);
    const std::vector<float> values = frontend.logMel(std::vector<float>(400, level), 0, 1);
    EXPECT_EQ(values, std::vector<float>(16, std::log(1e-10f)));
  }
}

// The frontend's arithmetic in double precision with a direct DFT.
std::vector<double> referenceLogMel(const std::vector<float> &samples, std::int64_t frameIndex,
                                    const Frontend::Geometry &g,
                                    const std::vector<float> &banksTransposed) {
  const auto frame = static_cast<std::size_t>(g.frame);
  std::vector<double> x(frame);
  double mean = 0;
  for (std::size_t i = 0; i < frame; ++i) {
    x[i] =
        static_cast<double>(samples[static_cast<std::size_t>(frameIndex * g.shift) + i]) * g.scale;
    mean += x[i] / static_cast<double>(frame);
  }
  for (double &v : x)
    v -= mean;
  // Runs from the end so that x[i - 1] is still the unfiltered sample. Going forwards would feed
  // filtered values back into the filter.
  for (std::size_t i = frame - 1; i >= 1; --i)
    x[i] -= g.preemphasis * x[i - 1];
  // The first sample has no predecessor and stands in for it. This must follow the loop, which
  // needs the original x[0] for x[1].
  x[0] -= g.preemphasis * x[0];
  for (std::size_t i = 0; i < frame; ++i)
    x[i] *= 0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                   static_cast<double>(frame - 1));
  const auto bins = static_cast<std::size_t>(g.nFFT / 2 + 1);
  const auto mels = static_cast<std::size_t>(g.mels);
  std::vector<double> energy(mels, 0.0);
  // Summing over the frame alone equals padding it with zeros up to nFFT. Bins above nFFT / 2
  // mirror the lower ones for real input and are left out.
  for (std::size_t b = 0; b < bins; ++b) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < frame; ++n) {
      const double angle =
          -2 * std::numbers::pi * static_cast<double>(b * n) / static_cast<double>(g.nFFT);
      re += x[n] * std::cos(angle);
      im += x[n] * std::sin(angle);
    }
    for (std::size_t m = 0; m < mels; ++m)
      energy[m] += (re * re + im * im) * banksTransposed[b * mels + m];
  }
  for (double &e : energy)
    e = std::log(std::max(e, static_cast<double>(g.logFloor)));
  return energy;
}

TEST(DorvikFrontendTests, LogMelMatchesADirectTransform) {
  struct Case {
    const char *name;
    Frontend::Geometry geometry;
    double hz;
  };
  // The rows cover a zero-padded frame, a frame that fills the DFT, and a DFT length of 400, which
  // is not a power of two.
  const Case cases[] = {
      {"padded, pre-emphasised and scaled", geometry(400, 512, 0.97f, 2.0f), 440},
      {"frame equal to the DFT, no pre-emphasis", geometry(512, 512, 0.0f, 1.0f), 2000},
      {"a DFT of another length", geometry(400, 400, 0.5f, 1.0f), 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Frontend frontend = tinyFrontend(c.geometry);
    const std::vector<float> tone = toneWithNoise(0.5, c.hz);
    const std::vector<float> values = frontend.logMel(tone, 3, 2);
    for (std::int64_t k = 0; k < 2; ++k) {
      const std::vector<double> expected =
          referenceLogMel(tone, 3 + k, c.geometry, frontend.banksTransposed());
      for (std::size_t m = 0; m < expected.size(); ++m)
        EXPECT_NEAR(values[static_cast<std::size_t>(k) * 16 + m], expected[m], 1e-4)
            << "frame " << k << " band " << m;
    }
  }
}

// Block size changes the order of float additions, so a small relative error is allowed. The 198
// frames fit in one block of 6000, while blocks of 7 leave a last one of 2.
TEST(DorvikFrontendTests, MeansDoNotDependOnTheBlockSize) {
  const Frontend frontend = tinyFrontend();
  const std::vector<float> samples = toneWithNoise(2.0);
  const Frontend::Means big = frontend.means(samples, 6000);
  const Frontend::Means single = frontend.means(samples, 1);
  const Frontend::Means odd = frontend.means(samples, 7);
  ASSERT_EQ(big.frames, 198);
  for (std::size_t m = 0; m < 16; ++m) {
    EXPECT_NEAR(single.means[m], big.means[m], 1e-5f * std::fabs(big.means[m]) + 1e-6f);
    EXPECT_NEAR(odd.means[m], big.means[m], 1e-5f * std::fabs(big.means[m]) + 1e-6f);
  }
  // Features are the log-mel values minus these means.
  const std::vector<float> features = frontend.features(samples, 5, 7, big.means);
  // The two calls name the same frames differently: features takes a start and an end (5, 7),
  // logMel a start and a count (5, 2).
  const std::vector<float> values = frontend.logMel(samples, 5, 2);
  ASSERT_EQ(features.size(), 32u);
  for (std::size_t i = 0; i < features.size(); ++i)
    EXPECT_EQ(features[i], values[i] - big.means[i % 16]);
}

TEST(DorvikFrontendTests, HammingWindow) {
  const std::vector<float> three = Frontend::hamming(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_FLOAT_EQ(three[0], 0.08f);
  EXPECT_FLOAT_EQ(three[1], 1.0f);
  EXPECT_FLOAT_EQ(three[2], 0.08f);
  const std::vector<float> long400 = tinyFrontend().window();
  ASSERT_EQ(long400.size(), 400u);
  EXPECT_EQ(long400.front(), long400.back());
  EXPECT_EQ(long400[1], long400[398]) << "symmetric";
}

} // namespace
} // namespace vkl::test
