/*
 * Checks `enhance` on samples held in memory, from the refusal of bad arguments through
 * resampling, downmix, model and blend to mastering and delivery. The tiny studio model gives back
 * its input, so outputs can be compared with inputs directly; the natural model changes its input
 * and serves where a blend must show. Tones scaled to a known loudness feed the mastering tests. A
 * RecordingSession and an empty list of reports show that bad input is refused before the model
 * load begins.
 */
#include "AudioDSP/Limiter.hpp"
#include "AudioDSP/Loudness.hpp"
#include "AudioFixtures/Tones.hpp"
#include "RecordingSession.hpp"
#include "Sonvel/SonvelError.hpp"
#include "TinySonvelFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace vkl {
namespace whole_recording_tests {
namespace {

using sonveltest::unmastered;
using WholeRecording = sonveltest::TinySonvelModels;

// A result of 0 means that the compared samples are equal, which the blend tests below rely on for
// exact checks.
double worstDifference(const std::vector<float> &a, const std::vector<float> &b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  return worst;
}

// A 1 kHz tone of `seconds` at 48 kHz scaled to the given integrated loudness.
std::vector<float> toneAt(double lufs, double seconds = 3.0) {
  std::vector<float> tone = fixtures::tone(1000, seconds, 48000, 0.1f);
  const double measured = *Loudness::integratedLUFS(tone, 48000);
  // A difference in dB becomes a factor: a tone measured at -23 and wanted at -35 is scaled by
  // 10^(-12/20), about 0.251.
  const float gain = static_cast<float>(std::pow(10.0, (lufs - measured) / 20.0));
  for (float &s : tone)
    s *= gain;
  return tone;
}

// A tone on the left and noise on the right make a swapped or mixed channel visible. With a single
// input channel, preserving gives one channel back, not two.
TEST_F(WholeRecording, ChannelModes) {
  Sonvel sonvel = studio();
  const std::vector<float> left = fixtures::tone(440, 1.0, 48000, 0.4f);
  const std::vector<float> right = fixtures::noise(1.0, 48000, 0.3f, 1, 4);

  const Sonvel::Result mono = sonvel.enhance({left, right}, 48000, unmastered());
  ASSERT_EQ(mono.channelCount(), 1u);
  EXPECT_LT(worstDifference(mono.samples(), Sonvel::downmix({left, right})), 1e-5);
  // These steps have nothing to do here and must report exactly 0: delivery is at 48 kHz already,
  // strength is 1 and mastering is off.
  EXPECT_EQ(mono.phaseTimings.deliverySec, 0);
  EXPECT_EQ(mono.phaseTimings.blendSec, 0);
  EXPECT_EQ(mono.phaseTimings.masteringSec, 0);
  EXPECT_FALSE(mono.measuredLUFS.has_value());
  EXPECT_FALSE(mono.measuredTruePeakDBFS.has_value());
  EXPECT_EQ(mono.durationSec, 1.0);
  EXPECT_EQ(mono.modelVariant, Sonvel::ModelVariant::sonvelStudio);

  const Sonvel::Result kept =
      sonvel.enhance({left, right}, 48000, unmastered(1.0, Sonvel::ChannelMode::preserve));
  ASSERT_EQ(kept.channelCount(), 2u);
  EXPECT_LT(worstDifference(kept.channels[0], left), 1e-5);
  EXPECT_LT(worstDifference(kept.channels[1], right), 1e-5);

  const Sonvel::Result single =
      sonvel.enhance(left, 48000, unmastered(1.0, Sonvel::ChannelMode::preserve));
  ASSERT_EQ(single.channelCount(), 1u);
  EXPECT_LT(worstDifference(single.samples(), left), 1e-5);
}

TEST_F(WholeRecording, DownmixWeighsEachChannelByAFloatThird) {
  // The silent third channel still counts, so the weight is 1/3 and not 1/2: the first sample is a
  // third of 3, the second a third of 6 plus a third of 3. Each channel is weighted before the
  // sum, and the comparison is exact.
  const std::vector<float> out = Sonvel::downmix({{3, 6}, {0, 3}, {0, 0}});
  const float w = 1.0f / 3.0f;
  EXPECT_EQ(out, (std::vector<float>{w * 3.0f, w * 6.0f + w * 3.0f}));
  EXPECT_TRUE(Sonvel::downmix({}).empty());
}

TEST_F(WholeRecording, ResamplesInAndOut) {
  Sonvel sonvel = studio();
  const std::vector<float> at44 = fixtures::tone(300, 1.0, 44100, 0.3f);
  const Sonvel::Result up = sonvel.enhance(at44, 44100, unmastered());
  // 44,100 samples become 48,000; rounding matters because the product in double may land just
  // beside the whole number.
  EXPECT_EQ(up.samples().size(), size_t(std::lround(48000.0 / 44100.0 * double(at44.size()))));
  EXPECT_EQ(up.sampleRate, 48000);
  EXPECT_GT(up.phaseTimings.decodeResampleSec, 0);

  const Sonvel::Result down = sonvel.enhance(fixtures::tone(300, 1.0, 48000, 0.3f), 48000,
                                             unmastered(1.0, Sonvel::ChannelMode::mono, 16000));
  EXPECT_EQ(down.samples().size(), 16000u);
  EXPECT_EQ(down.durationSec, 1.0);
  EXPECT_EQ(down.sampleRate, 16000);
  EXPECT_GT(down.phaseTimings.deliverySec, 0);
}

TEST_F(WholeRecording, StrengthBlendsTheModelWithItsInput) {
  Sonvel sonvel = natural();
  const std::vector<float> low = fixtures::tone(500, 1.0, 48000, 0.3f);
  const std::vector<float> high = fixtures::tone(15000, 1.0, 48000, 0.3f);
  std::vector<float> x(low.size());
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = low[i] + high[i];

  const std::vector<float> full = sonvel.enhance(x, 48000, unmastered(1.0)).samples();
  const Sonvel::Result medium = sonvel.enhance(x, 48000, unmastered(0.7));
  // Compared for a difference of 0, so this must remain the library's own float arithmetic;
  // working in double could change the last bit. A sample with 0.3 from the model and 0.5 at the
  // input gives 0.21 + 0.15 = 0.36.
  std::vector<float> expected(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    expected[i] = full[i] * 0.7f + (1.0f - 0.7f) * x[i];
  EXPECT_EQ(worstDifference(medium.samples(), expected), 0);
  EXPECT_GT(medium.phaseTimings.blendSec, 0);

  EXPECT_EQ(worstDifference(sonvel.enhance(x, 48000, unmastered(0.0)).samples(), x), 0);
  // Just below 1 still blends in memory.
  EXPECT_GT(worstDifference(sonvel.enhance(x, 48000, unmastered(0.9995)).samples(), full), 1e-4);
}

TEST_F(WholeRecording, MasteringReachesTheTargetWithinItsLimits) {
  Sonvel sonvel = studio();
  struct Case {
    const char *name;
    double inputLUFS;
    double target;
    double maxGain;
    double expectedLUFS;
  };
  // The gain is the target minus the input loudness. From -25 that is 6 dB, applied in full; from
  // -35 it would be 16 dB, is held to 9 and ends at -26. From -12 it is -7 dB, also applied in
  // full, since the cap limits raising only.
  const Case cases[] = {
      {"raised to the target", -25, -19, 9, -19},
      {"raised by the 9 dB cap only", -35, -19, 9, -26},
      {"lowered without a cap", -12, -19, 9, -19},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Sonvel::Options options(1.0, Sonvel::Mastering::targetLUFS(c.target), 48000,
                                  Sonvel::ChannelMode::mono);
    const Sonvel::Result result = sonvel.enhance(toneAt(c.inputLUFS), 48000, options);
    ASSERT_TRUE(result.measuredLUFS.has_value());
    // The two measurements look at different sides of mastering: the loudness is that of the
    // input, the true peak that of the delivered channels.
    EXPECT_NEAR(*result.measuredLUFS, c.inputLUFS, 0.05);
    EXPECT_NEAR(*Loudness::integratedLUFS(result.samples(), 48000), c.expectedLUFS, 0.1);
    EXPECT_NEAR(*result.measuredTruePeakDBFS, Limiter::truePeakDBFS(result.channels), 1e-9);
    EXPECT_GT(result.phaseTimings.masteringSec, 0);
  }
}

TEST_F(WholeRecording, TheCeilingHoldsAgainstALoudTarget) {
  Sonvel sonvel = studio();
  // A mono 1 kHz sine at 0 LUFS would peak near +3 dBFS, so the target of 0 and the ceiling of
  // -1.5 cannot both be met; the ceiling must win. The peak is checked as reported and as measured
  // again on the output.
  const Sonvel::Mastering loud(0, -1.5, 7, true, 40);
  const Sonvel::Result result = sonvel.enhance(
      toneAt(-20), 48000, Sonvel::Options(1.0, loud, 48000, Sonvel::ChannelMode::mono));
  EXPECT_LE(*result.measuredTruePeakDBFS, -1.5 + 0.1);
  EXPECT_LE(Limiter::truePeakDBFS(result.channels), -1.5 + 0.1);
}

TEST_F(WholeRecording, SilenceWithMasteringIsNoError) {
  Sonvel sonvel = studio();
  const Sonvel::Result result =
      sonvel.enhance(std::vector<float>(48000, 0.0f), 48000, Sonvel::Options::defaults());
  // Without a loudness there is no gain to work out, so the run must finish with the value left
  // empty rather than throw.
  EXPECT_FALSE(result.measuredLUFS.has_value());
  ASSERT_TRUE(result.measuredTruePeakDBFS.has_value());
  EXPECT_EQ(*result.measuredTruePeakDBFS, -std::numeric_limits<double>::infinity());
}

TEST_F(WholeRecording, BadInputFailsBeforeAnyLoad) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<float> second(48000, 0.1f);
  struct Case {
    const char *name;
    std::vector<std::vector<float>> channels;
    double rate;
    Sonvel::Options options;
    std::string detail;
  };
  // NaN makes every ordered comparison false, so a test written as "below the minimum or above the
  // maximum" would let it through.
  Sonvel::Options nanTarget = Sonvel::Options::defaults();
  nanTarget.mastering.integratedLUFS = nan;
  Sonvel::Options nanGain = Sonvel::Options::defaults();
  nanGain.mastering.maxLoudnessGainDB = nan;
  Sonvel::Options nanOff = unmastered();
  nanOff.mastering.integratedLUFS = nan; // ignored while mastering is off
  // An empty first channel must be named as missing input even though the lengths differ as well.
  // At a rate of 1 Hz, 48,000 samples would become 48,000 * 48,000 = 2,304,000,000 at 48 kHz, more
  // than 2^31 = 2,147,483,648, so a rate that is positive and finite can still be refused.
  const Case cases[] = {
      {"no channels", {}, 48000, unmastered(), "no input samples"},
      {"empty first channel", {{}, second}, 48000, unmastered(), "no input samples"},
      {"lengths 10 and 11",
       {std::vector<float>(10), std::vector<float>(11)},
       48000,
       unmastered(),
       "every channel must be the same length"},
      {"NaN rate", {second}, nan, unmastered(), "sample rate out of range"},
      {"zero rate", {second}, 0, unmastered(), "sample rate out of range"},
      {"rate above 1 MHz", {second}, 2e6, unmastered(), "sample rate out of range"},
      {"resampled past 2^31", {second}, 1, unmastered(), "sample rate out of range"},
      {"delivery at 0 Hz",
       {second},
       48000,
       unmastered(1, Sonvel::ChannelMode::mono, 0),
       "sample rate out of range"},
      {"infinite delivery",
       {second},
       48000,
       unmastered(1, Sonvel::ChannelMode::mono, inf),
       "sample rate out of range"},
      {"NaN target", {second}, 48000, nanTarget, "mastering value out of range"},
      {"NaN maximum gain", {second}, 48000, nanGain, "mastering value out of range"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<sonveltest::RecordingSession>();
    Sonvel sonvel(Sonvel::ModelAssets(session, std::nullopt));
    std::vector<Sonvel::Progress> reports;
    try {
      sonvel.enhance(c.channels, c.rate, c.options,
                     [&](const Sonvel::Progress &p) { reports.push_back(p); });
      ADD_FAILURE() << "no failure";
    } catch (const SonvelError &e) {
      EXPECT_EQ(e.errorCase(), SonvelError::Case::inferenceFailed);
      EXPECT_EQ(e.detail(), c.detail);
    }
    // A load would announce itself with (loadingModel, 0), so not even one report may have come.
    EXPECT_TRUE(reports.empty()) << "the load began";
    EXPECT_EQ(session->callCount(), 0);
  }
  EXPECT_NO_THROW(studio().enhance({second}, 48000, nanOff));
}

TEST_F(WholeRecording, ProgressOfTwoPreservedChannels) {
  const std::vector<float> channel = fixtures::noise(1.0, 48000, 0.3f, 1, 8);
  std::mutex lock;
  std::vector<Sonvel::Progress> reports;
  studio().enhance({channel, channel}, 48000, unmastered(1.0, Sonvel::ChannelMode::preserve),
                   [&](const Sonvel::Progress &p) {
                     const std::lock_guard guard(lock);
                     reports.push_back(p);
                   });
  using P = Sonvel::Phase;
  // The ready-value load reports its own fractions after (loadingModel, 0); one chunk per
  // channel (102 frames).
  std::vector<Sonvel::Progress> afterLoad;
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (Sonvel::Progress{P::loadingModel, 0}));
  for (const auto &p : reports) {
    if (p.phase != P::loadingModel)
      afterLoad.push_back(p);
  }
  // The channels run one after the other, and each owns half of both phases. The first takes
  // analysis to 0.5 and enhancement to 0.5 before the second takes analysis on to 0.75 and 1.0.
  // Enhancement then reports 1.0 twice, for the last chunk and once more at the end.
  EXPECT_EQ(afterLoad, (std::vector<Sonvel::Progress>{{P::analyzing, 0},
                                                      {P::analyzing, 0.25},
                                                      {P::analyzing, 0.5},
                                                      {P::enhancing, 0},
                                                      {P::enhancing, 0.5},
                                                      {P::analyzing, 0.75},
                                                      {P::analyzing, 1.0},
                                                      {P::enhancing, 1.0},
                                                      {P::enhancing, 1.0}}));
}

} // namespace
}  // namespace whole_recording_tests
} // namespace vkl
