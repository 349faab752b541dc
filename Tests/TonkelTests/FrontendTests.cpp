/*
 * Pins down what Frontend computes: the filter files and geometries it refuses, the log-mel matrix
 * it makes from samples, and the windows it picks from longer audio. Small helpers turn a
 * TinyTonkel into a Geometry and a matching filter file, so a test can alter one value and keep
 * the rest valid. The matrix is checked against a slow, direct calculation in double precision.
 * Window choice is checked twice, through windowOffsets and through the static modulationScores,
 * which needs no filter bank and so accepts tiny hops whose results can be worked out by hand.
 */
#include "Tonkel/Frontend.hpp"

#include "AudioFixtures/Tones.hpp"
#include "Tonkel/TonkelError.hpp"
#include "TonkelModels/TonkelModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace vkl::test {
namespace {

using testsupport::TinyTonkel;
using tonkel::Frontend;

// The braces fill Geometry by position, so the order here must follow the order of its fields. Two
// neighbours of the same type could be swapped without a compiler error.
Frontend::Geometry geometryOf(const TinyTonkel &tiny) {
  return {tiny.sampleRate, tiny.nFFT,         tiny.hop,       tiny.mels,        tiny.frames,
          tiny.clampMin,   tiny.floorDecades, tiny.affineAdd, tiny.affineDivide};
}

// The file starts with an 8-byte header, the band and bin counts as 32-bit numbers, followed by
// the weights band by band.
std::vector<std::uint8_t> filtersOf(const TinyTonkel &tiny) {
  return testsupport::melFilterFile(static_cast<std::uint32_t>(tiny.mels),
                                    static_cast<std::uint32_t>(tiny.bins()), tiny.filterWeights());
}

Frontend frontendOf(const TinyTonkel &tiny = {}) {
  return Frontend(geometryOf(tiny), filtersOf(tiny));
}

// The reason of the invalidModel error that building throws, or "built".
std::string refusal(const Frontend::Geometry &geometry, const std::vector<std::uint8_t> &filters) {
  // Only TonkelError is caught. An exception of another type leaves the helper and fails the test,
  // so it cannot be mistaken for a refusal.
  try {
    Frontend frontend(geometry, filters);
    return "built";
  } catch (const TonkelError &error) {
    EXPECT_EQ(error.errorCase(), TonkelError::Case::invalidModel);
    // what() wraps the bare reason in a prefix and a full stop. Checking that once here lets the
    // tables below list reasons only.
    EXPECT_EQ(std::string(error.what()), "Invalid Tonkel model: " + error.reason() + ".");
    return error.reason();
  }
}

TEST(TonkelFrontendTests, RefusesFilterFilesThatDoNotFit) {
  const TinyTonkel tiny; // 64 mels, 201 bins
  const std::vector<std::uint8_t> good = filtersOf(tiny);
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter = good;
  shorter.pop_back();
  // These weights agree with their own header, so the length check passes and the comparison of
  // 200 columns with 201 bins is reached.
  const std::vector<float> narrow(64 * 200, 1.0f);
  // Here the columns fit and one row is missing, which leaves the band count as the only thing to
  // object to.
  const std::vector<float> fewerRows(63 * 201, 1.0f);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  // The first cut stops inside the 8-byte header and the second right after it. The header with
  // two counts of 2^32 − 1 describes a product that still fits in 64 unsigned bits, but at four
  // bytes a weight the byte count no longer does, and a plain multiplication would wrap. With no
  // weights behind it, the file must be reported as truncated.
  const Case cases[] = {
      {"the written bank", good, "built"},
      {"7 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 7),
       "mel filterbank is truncated"},
      {"a header alone", std::vector<std::uint8_t>(good.begin(), good.begin() + 8),
       "mel filterbank is truncated"},
      {"one byte more than the header says", longer, "mel filterbank is truncated"},
      {"one byte less than the header says", shorter, "mel filterbank is truncated"},
      {"a header that claims 2^64 weights",
       testsupport::melFilterFile(0xFFFFFFFFu, 0xFFFFFFFFu, {}), "mel filterbank is truncated"},
      {"200 columns against 201 bins", testsupport::melFilterFile(64, 200, narrow),
       "mel filterbank has 200 bins, the transform produces 201"},
      {"rows other than the mels", testsupport::melFilterFile(63, 201, fewerRows),
       "mel filterbank is the wrong size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(geometryOf(tiny), c.bytes), c.reason);
  }
}

TEST(TonkelFrontendTests, RefusesGeometriesThatDivideByZeroOrAllocateWithoutBound) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    // Applied to a fresh copy of the valid tiny geometry, so a refusal is due only to the fields
    // its row sets.
    std::function<void(Frontend::Geometry &)> change;
    std::string reason;
  };
  // The size limits are crossed by the smallest possible step. 2^26 is 67,108,864, and 2^26 / 160
  // rounds down to 419,430, so one frame more gives 160 × 419,431 = 67,108,960. The transform case
  // needs no such care: 20000 / 2 + 1 = 10,001 bins make about 200 million table values.
  const Case cases[] = {
      {"hop 4 is the least", [](auto &g) { g.hop = 4; }, "built"},
      {"hop 3 would make the envelope divide by 0", [](auto &g) { g.hop = 3; },
       "hop_length 3 is below 4"},
      {"n_fft 0", [](auto &g) { g.nFFT = 0; }, "n_fft 0 is below 1"},
      {"no mels", [](auto &g) { g.mels = 0; }, "n_mels 0 is below 1"},
      {"negative frames", [](auto &g) { g.frames = -1; }, "frames -1 is below 1"},
      {"a window of more than 2^26 samples", [](auto &g) { g.frames = (1 << 26) / 160 + 1; },
       "hop_length × frames: 160 × 419431 is above 2^26"},
      {"a feature matrix of more than 2^26 values",
       [](auto &g) {
         // The hop drops to 4 so that the window stays small, 4 × 1,048,577 samples, and passes
         // its own limit. Only then can the feature matrix, 64 × 1,048,577 values, be what is
         // refused.
         g.hop = 4;
         g.frames = (1 << 26) / 64 + 1;
       },
       "n_mels × frames: 64 × 1048577 is above 2^26"},
      {"transform tables of more than 2^26 values", [](auto &g) { g.nFFT = 20000; },
       "n_fft × bins: 20000 × 10001 is above 2^26"},
      {"rate 0", [](auto &g) { g.sampleRate = 0; }, "sample_rate 0 is outside 1 Hz to 1 MHz"},
      {"rate above 1 MHz", [](auto &g) { g.sampleRate = 1'000'001; },
       "sample_rate 1000001 is outside 1 Hz to 1 MHz"},
      {"divisor 0", [](auto &g) { g.affineDivide = 0; }, "affine divide is 0"},
      {"infinite clamp", [=](auto &g) { g.clampMin = inf; }, "clamp_min is not finite"},
      {"NaN floor", [=](auto &g) { g.floorDecades = nan; }, "floor_below_peak_db is not finite"},
      {"infinite addend", [=](auto &g) { g.affineAdd = -inf; }, "affine add is not finite"},
  };
  const TinyTonkel tiny;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Frontend::Geometry geometry = geometryOf(tiny);
    c.change(geometry);
    // The filter file remains the 64 by 201 one, which no longer fits once n_fft or n_mels is
    // changed. That the geometry is named as the reason shows it is checked before the file.
    EXPECT_EQ(refusal(geometry, filtersOf(tiny)), c.reason);
  }
}

// The features of the Part's algorithm computed in double precision: reflected centring, a
// periodic Hann window, a direct DFT, band sums, the clamp, log10, the peak floor and the affine
// step.
std::vector<double> referenceFeatures(const TinyTonkel &tiny, std::vector<float> samples) {
  // The length of one window in samples. The argument is taken by value because the next step cuts
  // it or fills it with zeros to exactly this length.
  const std::int64_t length = tiny.hop * tiny.frames;
  samples.resize(static_cast<std::size_t>(length), 0.0f);
  const std::int64_t pad = tiny.nFFT / 2;
  std::vector<double> x;
  // Mirrors the start without repeating the edge sample: a pad of 200 puts samples 200 down to 1
  // in front of sample 0.
  for (std::int64_t k = pad; k >= 1; --k)
    x.push_back(samples[static_cast<std::size_t>(k)]);
  x.insert(x.end(), samples.begin(), samples.end());
  // Mirrors the end in the same way, starting at the last sample but one. With 3,200 samples and a
  // pad of 200 it appends samples 3198 down to 2999. The window must be longer than the pad, or
  // the index would go below zero.
  for (std::int64_t k = 2; k <= pad + 1; ++k)
    x.push_back(samples[static_cast<std::size_t>(length - k)]);
  const std::int64_t transformFrames =
      (static_cast<std::int64_t>(x.size()) - tiny.nFFT) / tiny.hop + 1;
  // For an even n_fft the padding yields one transform more than the matrix has columns: 3200 /
  // 160 + 1 = 21 against 20 frames. The last one is dropped.
  const std::int64_t used = std::min(transformFrames, tiny.frames);
  const std::vector<float> weights = tiny.filterWeights();
  const std::int64_t bins = tiny.bins();
  std::vector<double> matrix(static_cast<std::size_t>(tiny.mels * tiny.frames), 0.0);
  // Starts at the lowest double and not at 0, because the logarithms of quiet audio are negative
  // and would never exceed 0.
  double peak = -std::numeric_limits<double>::max();
  std::vector<double> power(static_cast<std::size_t>(bins));
  for (std::int64_t t = 0; t < used; ++t) {
    for (std::int64_t k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (std::int64_t n = 0; n < tiny.nFFT; ++n) {
        // Dividing by n_fft, and not by n_fft − 1, is what makes the window periodic.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / tiny.nFFT);
        const double v = x[static_cast<std::size_t>(t * tiny.hop + n)] * w;
        re += v * std::cos(2 * std::numbers::pi * k * n / tiny.nFFT);
        im -= v * std::sin(2 * std::numbers::pi * k * n / tiny.nFFT);
      }
      // Squared magnitude, with neither a square root nor a scale factor. A factor here would
      // shift the logarithms of all values above the clamp.
      power[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    for (std::int64_t band = 0; band < tiny.mels; ++band) {
      double p = 0;
      for (std::int64_t k = 0; k < bins; ++k)
        p +=
            weights[static_cast<std::size_t>(band * bins + k)] * power[static_cast<std::size_t>(k)];
      // The clamp comes before the logarithm, so an empty band gives log10 of the clamp and not
      // minus infinity.
      const double v = std::log10(std::max(p, static_cast<double>(tiny.clampMin)));
      // One row per band, one column per frame. The failure message below recovers both from the
      // flat index, and the silence test reads index 99 as the last frame of band 0.
      matrix[static_cast<std::size_t>(band * tiny.frames + t)] = v;
      peak = std::max(peak, v);
    }
  }
  // A second pass is needed because the floor hangs on the peak over all bands and frames, which
  // is known only when every value has been computed.
  for (double &v : matrix)
    v = (tiny.affineAdd + std::max(v, peak - tiny.floorDecades)) / tiny.affineDivide;
  return matrix;
}

TEST(TonkelFrontendTests, FeaturesFollowADoublePrecisionLogMel) {
  TinyTonkel tiny;
  tiny.frames = 20; // 3,200 samples a window keeps the reference quick
  const Frontend frontend = frontendOf(tiny);
  const std::vector<float> tone = fixtures::tone(1000, 0.5, 16000, 0.5f);
  const std::vector<float> hiss = fixtures::noise(0.5, 16000, 0.3f);
  std::vector<float> mixed(tone.size());
  // The tone gives a few bands a strong peak while the noise puts energy into the others, so the
  // comparison covers more than floor values.
  for (std::size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = tone[i] + hiss[i];
  struct Case {
    const char *name;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"longer than a window: cut", mixed},
      {"shorter than a window: padded", std::vector<float>(mixed.begin(), mixed.begin() + 2345)},
      {"exactly a window", std::vector<float>(mixed.begin(), mixed.begin() + 3200)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = frontend.features(c.samples);
    const std::vector<double> expected = referenceFeatures(tiny, c.samples);
    // Fatal on purpose: the loop below indexes both vectors by the same position.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], expected[i], 1e-4) << "band " << i / 20 << ", frame " << i % 20;
  }
}

TEST(TonkelFrontendTests, SilenceGivesTheClampValueAndALoudBinLiftsTheFloor) {
  const TinyTonkel tiny;
  const Frontend frontend = frontendOf(tiny);
  // In silence every value equals the logarithm of the clamp, so this is also the peak. The floor
  // lies below it and changes nothing.
  const float clampValue = (tiny.affineAdd + std::log10(tiny.clampMin)) / tiny.affineDivide;
  // No samples at all, exactly one window and more than a window. All three must give a full
  // matrix of 64 × 100 values.
  for (const std::size_t count : {std::size_t{0}, std::size_t{16000}, std::size_t{40000}}) {
    SCOPED_TRACE(count);
    const std::vector<float> matrix = frontend.features(std::vector<float>(count, 0.0f));
    ASSERT_EQ(matrix.size(), 64u * 100u);
    for (const float v : matrix)
      ASSERT_EQ(v, clampValue);
  }

  // A tone in the first frames only: everything else sits on the floor 8 decades below the peak.
  std::vector<float> burst(16000, 0.0f);
  // 0.02 s at 16 kHz is 320 samples, or two hops of 160, so nearly all of the 100 frames are
  // silent.
  const std::vector<float> tone = fixtures::tone(1000, 0.02, 16000, 0.9f);
  std::copy(tone.begin(), tone.end(), burst.begin());
  const std::vector<float> matrix = frontend.features(burst);
  const float highest = *std::max_element(matrix.begin(), matrix.end());
  const float lowest = *std::min_element(matrix.begin(), matrix.end());
  // Undoes the affine step to get back the logarithm of the peak, from which the expected floor is
  // then calculated.
  const float peak = highest * tiny.affineDivide - tiny.affineAdd;
  EXPECT_NEAR(lowest, (tiny.affineAdd + peak - tiny.floorDecades) / tiny.affineDivide, 1e-5);
  EXPECT_GT(lowest, clampValue + 0.5f) << "the floor, not the clamp";
  EXPECT_EQ(matrix[99], lowest) << "the last frame of band 0 is silent";
}

TEST(TonkelFrontendTests, ChoosesWindowsByCountAndLength) {
  const TinyTonkel tiny; // L = 16,000, step 5,333
  const Frontend frontend = frontendOf(tiny);
  const std::vector<float> sound = fixtures::noise(5, 16000, 0.3f);
  struct Case {
    const char *name;
    std::size_t samples;
    bool silent;
    std::int64_t count;
    std::vector<std::int64_t> offsets;
  };
  // A candidate must fit entirely in the audio. At 16,001 samples a second one would end at 5,333
  // + 16,000 = 21,333, so only offset 0 is left. At 32,000 the fourth ends at 31,999 and still
  // fits, while a fifth would not. Silent candidates score alike, and the earliest win. Counts
  // below 1 are raised to 1 here, although the facade refuses them with an error.
  const Case cases[] = {
      {"fewer samples than a window", 9000, false, 3, {0}},
      {"exactly a window", 16000, false, 3, {0}},
      {"one sample more: one candidate", 16001, false, 3, {0}},
      {"silence keeps offset order", 80000, true, 3, {0, 5333, 10666}},
      {"count 0 is 1", 80000, true, 0, {0}},
      {"a negative count is 1", 80000, true, -4, {0}},
      {"more than the candidates gives them all", 32000, true, 10, {0, 5333, 10666, 15999}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> samples =
        c.silent ? std::vector<float>(c.samples, 0.0f)
                 : std::vector<float>(sound.begin(), sound.begin() + static_cast<long>(c.samples));
    EXPECT_EQ(frontend.windowOffsets(samples, c.count), c.offsets);
  }
  const std::vector<Frontend::Candidate> single =
      Frontend::modulationScores(std::vector<float>(16001, 0.5f), 160, 16000, 5333);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].offset, 0);
  // 1,280 samples at hop 160 make 8 envelope frames. Audio too short to be scored yields one
  // candidate at offset 0 with score 0, not an empty list.
  EXPECT_EQ(Frontend::modulationScores(std::vector<float>(160 * 8, 0.5f), 160, 160, 160),
            (std::vector<Frontend::Candidate>{{0, 0}}))
      << "fewer than 9 frames";
}

TEST(TonkelFrontendTests, QuietCandidatesScoreZeroBelowTwoPercentOfTheLoudest) {
  // Hop 4 makes the envelope the magnitude of every fourth sample, so energies are exact sums of
  // squares: the candidates of 10 frames hold 2 (or 1.9801), 100 and 1.
  const auto envelope = [](std::vector<float> first) {
    std::vector<float> e(30, 0.0f);
    std::copy(first.begin(), first.end(), e.begin());
    // The values 6 and 8 give the middle candidate an energy of 36 + 64 = 100, which sets the
    // threshold for the other two at 2.
    e[10] = 6;
    e[11] = 8;
    e[20] = 1;
    std::vector<float> samples(120, 0.0f);
    // Only every fourth sample is set, the ones that become the envelope at hop 4. The 120 samples
    // therefore make 30 frames.
    for (std::size_t i = 0; i < e.size(); ++i)
      samples[4 * i] = e[i];
    return samples;
  };
  struct Case {
    const char *name;
    std::vector<float> first;
    bool kept;
  };
  // 1 + 1 = 2 lies exactly on the threshold and must still count, while 1 + 0.99² = 1.9801 falls
  // just under it. The pair fixes the comparison as inclusive.
  const Case cases[] = {
      {"exactly 2% keeps its ratio", {1, 1}, true},
      {"just below 2% scores 0", {1, 0.99f}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Length and step are both 40 samples, or 10 frames, so the three candidates do not overlap
    // and each holds one group of values.
    const std::vector<Frontend::Candidate> scores =
        Frontend::modulationScores(envelope(c.first), 4, 40, 40);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0].offset, 0);
    EXPECT_EQ(scores[1].offset, 40);
    EXPECT_EQ(scores[2].offset, 80);
    EXPECT_EQ(scores[0].score > 0, c.kept);
    EXPECT_GT(scores[1].score, 0);
    EXPECT_EQ(scores[2].score, 0) << "1 is below 2% of 100";
  }
}

TEST(TonkelFrontendTests, ASyllableRateModulationBeatsASteadyToneOfTheSameLevel) {
  // Ten seconds of a steady 1 kHz tone over a little hiss, whose seconds 4 to 6 swell and fade
  // four times a second around the same mean envelope (so no step marks its edges).
  const int rate = 16000;
  std::vector<float> samples = fixtures::noise(10, rate, 0.05f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double carrier = std::sin(2 * std::numbers::pi * 1000 * t);
    const bool modulated = t >= 4 && t < 6;
    // The factor swings between 0 and 2 around a mean of 1. At 4 s and at 6 s the sine has
    // completed whole cycles, so the factor is 1 there and joins the steady part without a jump.
    const double depth = modulated ? 1 + std::sin(2 * std::numbers::pi * 4 * t) : 1;
    samples[i] += static_cast<float>(0.4 * depth * carrier);
  }
  const Frontend frontend = frontendOf();
  const std::vector<std::int64_t> chosen = frontend.windowOffsets(samples, 1);
  ASSERT_EQ(chosen.size(), 1u);
  // Together with the next check this asks only for an overlap with samples 64,000 to 96,000,
  // since a window that straddles an edge may also score high.
  EXPECT_GT(chosen[0] + 16000, 4 * rate) << "the chosen window reaches into the modulated part";
  EXPECT_LT(chosen[0], 6 * rate);

  // Every window inside the modulated part beats every steady one (past the first, whose
  // envelope rises from 0).
  float modulatedLeast = std::numeric_limits<float>::max();
  float steadyMost = 0;
  // Windows that cross an edge of the modulated part belong to neither group. The ones wholly
  // inside start at 69,329, 74,662 and 79,995. The one at 63,996 begins four samples too early and
  // is left out.
  for (const Frontend::Candidate &c : Frontend::modulationScores(samples, 160, 16000, 5333)) {
    const std::int64_t end = c.offset + 16000;
    if (c.offset >= 4 * rate && end <= 6 * rate)
      modulatedLeast = std::min(modulatedLeast, c.score);
    else if (c.offset >= 16000 && (end <= 4 * rate || c.offset >= 6 * rate))
      steadyMost = std::max(steadyMost, c.score);
  }
  // The factor of 2 asks for a clear separation, so a small lead caused by the noise would not be
  // enough.
  EXPECT_GT(modulatedLeast, 2 * steadyMost);
}

} // namespace
} // namespace vkl::test
