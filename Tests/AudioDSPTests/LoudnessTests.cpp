/*
 * Checks a K-weighted, gated loudness meter for 48 kHz audio, and the normalisation built on it,
 * with synthetic sines, noise and silence whose loudness can be worked out by hand. A meter is
 * created, fed in pieces through consume, and read through its block lists, pending samples, peak
 * and finalize. The one-shot functions are compared with the meter or with levels computed here,
 * often bit for bit, so the helpers must keep their float rounding. An empty optional stands for a
 * signal that cannot be measured, and normalisation then has to leave the samples as they were.
 */
#include "AudioDSP/Loudness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace vkl {
namespace {

using Loudness::StreamingMeter;
using Channels = std::vector<std::vector<float>>;

constexpr double rate = 48000.0;

// The phase comes from the sample index in double rather than from a running sum, so long signals
// do not drift. The rate is fixed at 48 kHz, even where a test hands the result on as 44.1 kHz
// audio.
std::vector<float> sine(double hertz, double amplitude, std::size_t count) {
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i) {
    x[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(i) / rate));
  }
  return x;
}

// A 997 Hz sine that reads about the given loudness on one channel.
std::vector<float> sineAt(double lufs, std::size_t count) {
  // A full-scale 997 Hz sine reads -3.01 LUFS, so adding 3.01 turns the wanted loudness into a
  // peak level: -23 gives 10^(-19.99 / 20), an amplitude of about 0.1.
  return sine(997.0, std::pow(10.0, (lufs + 3.01) / 20.0), count);
}

// Turns decibels into a linear factor, so -6 gives about 0.501. The power is taken in double and
// rounded to float once; the exact comparisons of normalised samples depend on that rounding.
float gain(double dB) { return static_cast<float>(std::pow(10.0, dB / 20.0)); }

// create returns an empty optional for a rate or channel count it refuses. 47999.9 Hz is among the
// refusals, so a rate that is merely close does not pass.
TEST(LoudnessTests, MakesAMeterOnlyAt48kHzWithChannels) {
  struct Case {
    const char *name;
    double sampleRate;
    int channels;
    bool made;
  };
  const Case cases[] = {
      {"48 kHz mono", 48000.0, 1, true},  {"48 kHz stereo", 48000.0, 2, true},
      {"44.1 kHz", 44100.0, 1, false},    {"almost 48 kHz", 47999.9, 1, false},
      {"no channels", 48000.0, 0, false}, {"negative channels", 48000.0, -2, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto meter = StreamingMeter::create(c.sampleRate, c.channels);
    ASSERT_EQ(meter.has_value(), c.made);
    if (meter) {
      EXPECT_EQ(meter->channelCount(), c.channels);
      EXPECT_EQ(meter->peak(), 0.0f);
      // No block has been measured yet, so there is no loudness to report.
      EXPECT_FALSE(meter->finalize());
    }
  }
  EXPECT_FALSE(Loudness::integratedLUFS(sine(997.0, 1.0, 48000), 44100.0));
  EXPECT_FALSE(Loudness::integratedLUFS(Channels{sine(997.0, 1.0, 48000)}, 44100.0));
}

TEST(LoudnessTests, ReadsTheStandardReferenceLevels) {
  const auto fullScale = Loudness::integratedLUFS(sine(997.0, 1.0, 10 * 48000), rate);
  ASSERT_TRUE(fullScale);
  EXPECT_NEAR(*fullScale, -3.01, 0.05);

  // One such channel alone reads about -26 LUFS. The energies of the two channels add up, which is
  // 3.01 dB more and brings the pair to -23.
  const auto reference = sine(1000.0, std::pow(10.0, -23.0 / 20.0), 20 * 48000);
  const auto stereo = Loudness::integratedLUFS(Channels{reference, reference}, rate);
  ASSERT_TRUE(stereo);
  EXPECT_NEAR(*stereo, -23.0, 0.1);

  // The K-weighting's high-pass takes most of a 20 Hz tone away.
  const auto low = Loudness::integratedLUFS(sine(20.0, 1.0, 10 * 48000), rate);
  ASSERT_TRUE(low);
  // Full scale at 997 Hz reads -3.01, so this bound asks for about 10 dB of attenuation at 20 Hz.
  EXPECT_LT(*low, -13.0);
}

TEST(LoudnessTests, MeasuresBlocksOnTheGrid) {
  struct Case {
    const char *name;
    std::size_t samples;
    std::size_t blocks;
    std::size_t pending;
  };
  // A block is 19200 samples (400 ms) and a new one starts every 4800 (100 ms). Each finished
  // block releases one step, so pending is samples - blocks * 4800: 24000 samples give 2 blocks
  // and leave 24000 - 9600 = 14400.
  const Case cases[] = {
      {"one sample short of a block", 19199, 0, 19199},
      {"exactly one block", 19200, 1, 14400},
      {"a block and a step", 24000, 2, 14400},
      {"a block and almost two steps", 28799, 2, 19199},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto meter = StreamingMeter::create(rate);
    meter->consume(sine(997.0, 0.5, c.samples));
    EXPECT_EQ(meter->blockLoud().size(), c.blocks);
    EXPECT_EQ(meter->meanSq().size(), c.blocks);
    EXPECT_EQ(meter->pending(0).size(), c.pending);
    EXPECT_EQ(meter->finalize().has_value(), c.blocks > 0);
  }
}

// Filter state, block sums and pending samples have to carry over between calls without a trace of
// where the input was cut. The comparisons are exact, so even a different order of summation at a
// cut could fail them.
TEST(LoudnessTests, GivesTheSameBlocksHoweverTheInputIsCut) {
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  Channels x(2, std::vector<float>(5 * 48000 + 123));
  for (auto &channel : x) {
    for (float &v : channel) {
      v = noise(random);
    }
  }
  // The third argument turns on per-channel measurement; without it finalizePerChannel returns an
  // empty list and comparing it would prove nothing.
  auto whole = StreamingMeter::create(rate, 2, true);
  whole->consume(x);

  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    auto pieces = StreamingMeter::create(rate, 2, true);
    // Even attempts cut pieces of at most 300 samples, far below one step, and odd ones up to
    // 40000, which can complete several blocks in one call. The generator runs on between
    // attempts, so the cuts differ each time.
    std::uniform_int_distribution<std::size_t> size(1, attempt % 2 == 0 ? 300 : 40000);
    for (std::size_t start = 0; start < x[0].size();) {
      // The minimum trims the last piece to the end of the signal, and the lower bound of 1 on the
      // size keeps the loop moving.
      const std::size_t n = std::min(size(random), x[0].size() - start);
      Channels piece;
      for (const auto &channel : x) {
        piece.emplace_back(channel.begin() + start, channel.begin() + start + n);
      }
      pieces->consume(piece);
      start += n;
    }
    EXPECT_EQ(pieces->blockLoud(), whole->blockLoud());
    EXPECT_EQ(pieces->meanSq(), whole->meanSq());
    EXPECT_EQ(pieces->pending(0), whole->pending(0));
    EXPECT_EQ(pieces->pending(1), whole->pending(1));
    EXPECT_EQ(pieces->finalize(), whole->finalize());
    EXPECT_EQ(pieces->finalizePerChannel(), whole->finalizePerChannel());
    EXPECT_EQ(pieces->peak(), whole->peak());
  }

  // The one-array form feeds channel 0 the same way.
  auto mono = StreamingMeter::create(rate);
  // 10000 samples are less than a block, so the first block has to be put together from both
  // calls.
  mono->consume(std::span<const float>(x[0]).first(10000));
  mono->consume(std::span<const float>(x[0]).subspan(10000));
  auto monoWhole = StreamingMeter::create(rate);
  monoWhole->consume(x[0]);
  EXPECT_EQ(mono->blockLoud(), monoWhole->blockLoud());
}

TEST(LoudnessTests, GatesSilenceAndQuietPassages) {
  auto silent = StreamingMeter::create(rate);
  silent->consume(std::vector<float>(48000, 0.0f));
  ASSERT_FALSE(silent->blockLoud().empty());
  for (double loudness : silent->blockLoud()) {
    // A block of zeros reads a finite floor, not the minus infinity that the logarithm of 0 would
    // give.
    EXPECT_NEAR(loudness, -120.691, 1e-9);
  }
  // Blocks exist, but all of them lie under the absolute gate of -70 LUFS, so nothing is left to
  // average. The -75 LUFS tone below fails the same way without being silent.
  EXPECT_FALSE(silent->finalize());

  EXPECT_FALSE(Loudness::integratedLUFS(sineAt(-75.0, 5 * 48000), rate));

  // Loud, then 20 dB quieter: the quiet half falls under the relative gate.
  auto loud = sineAt(-20.0, 10 * 48000);
  const auto loudAlone = Loudness::integratedLUFS(loud, rate);
  const auto quiet = sineAt(-40.0, 10 * 48000);
  // The mean power of both halves is (0.01 + 0.0001) / 2, about -23 LUFS, which puts the relative
  // gate near -33 and drops the half at -40. The tolerance leaves room for the blocks that
  // straddle the join.
  loud.insert(loud.end(), quiet.begin(), quiet.end());
  const auto both = Loudness::integratedLUFS(loud, rate);
  ASSERT_TRUE(loudAlone && both);
  EXPECT_NEAR(*both, *loudAlone, 0.3);

  // 12 dB quieter lies between a gate at -9 LU and the real one at -10 LU: both halves count.
  auto near = sineAt(-20.0, 10 * 48000);
  const auto lower = sineAt(-32.0, 10 * 48000);
  near.insert(near.end(), lower.begin(), lower.end());
  const auto kept = Loudness::integratedLUFS(near, rate);
  ASSERT_TRUE(kept);
  // Averages power, not decibels: (0.01 + 0.00063) / 2 is about -22.7 LUFS. The gate 10 LU below
  // that is -32.7, so -32 stays in, whereas 9 LU below would be -31.7 and cut it.
  const double bothHalves = 10.0 * std::log10((std::pow(10.0, -2.0) + std::pow(10.0, -3.2)) / 2);
  EXPECT_NEAR(*kept, bothHalves, 0.3);
  EXPECT_LT(*kept, *loudAlone - 1.5) << "the quieter half was gated out";
}

TEST(LoudnessTests, IgnoresCallsThatDoNotFitTheMeter) {
  struct Case {
    const char *name;
    int meterChannels;
    Channels channels;
  };
  // Longer than one block and loud, so a call that was accepted even in part would show up in the
  // blocks, the pending samples or the peak.
  const auto tone = sine(997.0, 0.9, 20000);
  const Case cases[] = {
      {"two arrays for one channel", 1, {tone, tone}},
      {"one array for two channels", 2, {tone}},
      {"no arrays", 1, {}},
      {"an empty first channel", 2, {{}, tone}},
      {"a channel shorter than the first", 2, {tone, {0.5f}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto meter = StreamingMeter::create(rate, c.meterChannels);
    meter->consume(c.channels);
    EXPECT_TRUE(meter->blockLoud().empty());
    EXPECT_TRUE(meter->pending(0).empty());
    EXPECT_EQ(meter->peak(), 0.0f);
  }
  auto meter = StreamingMeter::create(rate);
  meter->consume(std::span<const float>());
  EXPECT_TRUE(meter->pending(0).empty());

  // One array cannot feed a stereo meter: its channels would fall out of step.
  auto stereo = StreamingMeter::create(rate, 2);
  stereo->consume(tone);
  EXPECT_TRUE(stereo->pending(0).empty());
  EXPECT_TRUE(stereo->blockLoud().empty());
  EXPECT_EQ(stereo->peak(), 0.0f);
}

// The peak is the largest absolute sample before any weighting, held across calls: 0.75 after the
// first call, then 0.9 from the -0.9 in the second. Filtered samples would not match these values
// exactly.
TEST(LoudnessTests, TracksTheRawSamplePeakOverAllChannels) {
  auto meter = StreamingMeter::create(rate, 2);
  meter->consume(Channels{{0.25f, -0.5f}, {0.1f, 0.75f}});
  meter->consume(Channels{{-0.9f}, {0.2f}});
  EXPECT_EQ(meter->peak(), 0.9f);
  // Only the first channel's length is read from a longer channel.
  meter->consume(Channels{{0.1f}, {0.2f, 1.0f}});
  EXPECT_EQ(meter->peak(), 0.9f);
}

TEST(LoudnessTests, MeasuresEachChannelAloneWhenAsked) {
  const auto tone = sineAt(-23.0, 5 * 48000);
  const Channels x{tone, std::vector<float>(tone.size(), 0.0f)};
  auto meter = StreamingMeter::create(rate, 2, true);
  meter->consume(x);
  const auto perChannel = meter->finalizePerChannel();
  ASSERT_EQ(perChannel.size(), 2u);
  EXPECT_EQ(perChannel[0], Loudness::integratedLUFS(tone, rate));
  // The silent channel has no loudness of its own, yet it keeps its place in the list, so indices
  // still match channels.
  EXPECT_FALSE(perChannel[1]);
  EXPECT_EQ(meter->finalize(), Loudness::integratedLUFS(x, rate));

  auto short_ = StreamingMeter::create(rate, 2, true);
  short_->consume(Channels{sine(997.0, 0.5, 1000), sine(997.0, 0.5, 1000)});
  // Too short for a block: the list still has one empty entry per channel, unlike the meter below
  // that was not asked to measure channels and returns no entries.
  EXPECT_EQ(short_->finalizePerChannel(), (std::vector<std::optional<double>>{{}, {}}));

  auto without = StreamingMeter::create(rate, 2);
  without->consume(x);
  EXPECT_TRUE(without->finalizePerChannel().empty());
}

// The gain is the smaller of the cap and target - measured. At a target of -16, a source at -30
// wants +14 and gets 9, one at -20 gets +4, and one at -10 gets -6, since the cap does not bound
// cuts.
TEST(LoudnessTests, NormalisesMonoWithACappedBoostAndAnUncappedCut) {
  struct Case {
    const char *name;
    double sourceLUFS;
    double maxGainDB;
    double expectedGainDB;
  };
  const Case cases[] = {
      {"a boost capped at 9 dB", -30.0, 9.0, 9.0},
      {"a cut of 6 dB", -10.0, 9.0, -6.0},
      {"a boost under the cap", -20.0, 9.0, 4.0},
  };
  constexpr double target = -16.0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = sineAt(c.sourceLUFS, 5 * 48000);
    const auto measured = Loudness::integratedLUFS(x, rate);
    ASSERT_TRUE(measured);
    // Uses the measured loudness instead of the nominal one, because the sample comparison below
    // is exact and the two differ by small fractions of a decibel.
    const double g = std::min(c.maxGainDB, target - *measured);
    EXPECT_NEAR(g, c.expectedGainDB, 0.05);

    const auto result = Loudness::normalize(x, rate, target, c.maxGainDB, -1.0);
    EXPECT_EQ(result.measuredLUFS, measured);
    ASSERT_EQ(result.samples.size(), x.size());
    // The peaks stay under -1 dBFS, so the limiter leaves the gained samples alone.
    const float factor = gain(g);
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(result.samples[i], x[i] * factor) << i;
    }
    auto inPlace = x;
    // The in-place form returns the loudness from before the gain, and its samples must equal
    // those of the copying form.
    EXPECT_EQ(Loudness::normalizeInPlace(inPlace, rate, target, c.maxGainDB, -1.0), measured);
    EXPECT_EQ(inPlace, result.samples);
  }
}

TEST(LoudnessTests, NormalisationHoldsPeaksUnderTheCeiling) {
  auto x = sineAt(-20.0, 5 * 48000);
  // One spike in a quiet sine hardly moves the loudness, so the gain stays near +10 dB. That would
  // lift 0.95 to about 3, well over the ceiling of 0.891, while the sine itself peaks near 0.45.
  x[100000] = 0.95f;
  const auto result = Loudness::normalize(x, rate, -10.0, 20.0, -1.0);
  ASSERT_TRUE(result.measuredLUFS);
  const float ceiling = gain(-1.0);
  for (float v : result.samples) {
    // The factor allows a few float rounding steps above the ceiling.
    ASSERT_LE(std::fabs(v), ceiling * 1.000001f);
  }
}

TEST(LoudnessTests, LeavesUnmeasurableSignalsAsTheyAre) {
  struct Case {
    const char *name;
    std::vector<float> samples;
    double sampleRate;
  };
  const Case cases[] = {
      {"44.1 kHz", sineAt(-20.0, 48000), 44100.0},
      {"no samples", {}, rate},
      {"too short", sineAt(-20.0, 1000), rate},
      {"silence", std::vector<float>(48000, 0.0f), rate},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Loudness::normalize(c.samples, c.sampleRate, -16.0, 9.0, -1.0);
    EXPECT_EQ(result.samples, c.samples);
    EXPECT_FALSE(result.measuredLUFS);
    Channels channels{c.samples, c.samples};
    // The balance of -20 sends the same signals through the per-channel path, which must leave
    // both channels alone as well.
    EXPECT_FALSE(Loudness::normalizeInPlace(channels, c.sampleRate, -16.0, 9.0, -1.0, -20.0));
    EXPECT_EQ(channels, (Channels{c.samples, c.samples}));
  }
}

// Rebuilds the expected result in two stages: each measurable channel is first moved to the
// balance level, then the pair is measured again and one common gain takes it to the target.
TEST(LoudnessTests, BalancesChannelsButLeavesAnUnmeasurableOneAtItsLevel) {
  const auto left = sineAt(-30.0, 5 * 48000);
  // Far under the absolute gate, yet not silent, so a wrong gain would show.
  const auto right = sine(440.0, 1e-4, left.size());
  constexpr double balance = -20.0;
  constexpr double target = -16.0;
  constexpr double maxGain = 9.0;

  auto perChannel = StreamingMeter::create(rate, 2, true);
  perChannel->consume(Channels{left, right});
  const auto leftLUFS = perChannel->finalizePerChannel()[0];
  ASSERT_TRUE(leftLUFS);
  ASSERT_FALSE(perChannel->finalizePerChannel()[1]);
  auto balancedLeft = left;
  for (float &v : balancedLeft) {
    // This is a boost of about 10 dB, more than maxGain, and it is applied in full: the cap limits
    // just the common gain that follows. The two factors are multiplied in separately, since
    // merging them would round differently.
    v *= gain(balance - *leftLUFS);
  }
  const auto measured = Loudness::integratedLUFS(Channels{balancedLeft, right}, rate);
  ASSERT_TRUE(measured);
  EXPECT_NEAR(*measured, balance, 0.05);
  const float factor = gain(std::min(maxGain, target - *measured));

  Channels channels{left, right};
  // The returned loudness is that of the balanced channels, about -20, not that of the input, so
  // the common gain is about 4 dB.
  EXPECT_EQ(Loudness::normalizeInPlace(channels, rate, target, maxGain, -1.0, balance), measured);
  for (std::size_t i = 0; i < left.size(); ++i) {
    ASSERT_EQ(channels[0][i], balancedLeft[i] * factor) << i;
    ASSERT_EQ(channels[1][i], right[i] * factor) << i;
  }

  // Without a balance both channels get the one gain.
  Channels plain{left, right};
  const auto plainLUFS = Loudness::integratedLUFS(plain, rate);
  EXPECT_EQ(Loudness::normalizeInPlace(plain, rate, target, maxGain, -1.0, std::nullopt),
            plainLUFS);
  // The pair reads about -30, so the wanted 14 dB is capped at 9. Sample 100 of the 440 Hz tone is
  // about -5e-5; being nonzero, it reveals the gain.
  EXPECT_EQ(plain[1][100], right[100] * gain(std::min(maxGain, target - *plainLUFS)));
}

TEST(LoudnessTests, MultiChannelNormalisationRefusesUnfitInput) {
  struct Case {
    const char *name;
    Channels channels;
    double sampleRate;
    std::optional<double> balance;
  };
  const auto tone = sineAt(-20.0, 48000);
  // Both settings of the balance appear with the unsupported rate, so the refusal must hold with
  // and without the balancing stage.
  const Case cases[] = {
      {"no channel", {}, rate, -20.0},
      {"an empty first channel", {{}, tone}, rate, std::nullopt},
      {"a channel shorter than the first", {tone, {0.5f}}, rate, -20.0},
      {"44.1 kHz with a balance", {tone, tone}, 44100.0, -20.0},
      {"44.1 kHz without a balance", {tone, tone}, 44100.0, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, because the call changes its argument and the original is needed to show
    // that nothing was touched.
    auto channels = c.channels;
    EXPECT_FALSE(Loudness::normalizeInPlace(channels, c.sampleRate, -16.0, 9.0, -1.0, c.balance));
    EXPECT_EQ(channels, c.channels);
  }
}

} // namespace
} // namespace vkl
