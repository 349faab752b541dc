/*
 * Checks a look-ahead peak limiter and its true-peak meter against results worked out by hand. The
 * streaming form holds back its look-ahead between blocks, so samples come out late and a flush is
 * needed to get the rest, while the one-shot form limits whole channels in place. One gain,
 * readable as env, is shared by the channels: it drops at once when a peak enters the look-ahead
 * and then recovers exponentially. That gain outlives a flush, so the order of calls on one
 * streaming object affects the output.
 */
#include "AudioDSP/Limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vkl {
namespace {

using Channels = std::vector<std::vector<float>>;

// The look-ahead is 5 ms of samples: 48000 × 0.005 = 240 and 16000 × 0.005 = 80. The release has a
// time constant of 50 ms, or 2400 samples at 48000. A rate that is negative or not a number gives
// no look-ahead.
TEST(LimiterTests, DerivesLookaheadAndReleaseFromTheRate) {
  const Limiter::Streaming limiter(0.0, 48000.0, 1);
  EXPECT_EQ(limiter.lookahead(), 240);
  EXPECT_NEAR(limiter.release(), 0.9995834f, 1e-7f);
  EXPECT_EQ(limiter.release(), static_cast<float>(std::exp(-1.0 / 2400.0)));
  EXPECT_EQ(limiter.ceiling(), 1.0f);
  EXPECT_EQ(limiter.env(), 1.0f);
  EXPECT_EQ(Limiter::Streaming(-1.0, 48000.0, 1).ceiling(),
            static_cast<float>(std::pow(10.0, -1.0 / 20.0)));
  EXPECT_EQ(Limiter::Streaming(0.0, 16000.0, 1).lookahead(), 80);
  EXPECT_EQ(Limiter::Streaming(0.0, std::nan(""), 1).lookahead(), 0);
  EXPECT_EQ(Limiter::Streaming(0.0, -48000.0, 1).lookahead(), 0);
}

TEST(LimiterTests, HoldsBackTheLookaheadBetweenBlocks) {
  Limiter::Streaming limiter(0.0, 48000.0, 2);
  struct Step {
    const char *name;
    std::size_t in;  // samples fed per channel; 0 means flush
    std::size_t out; // samples returned per channel
  };
  const Step steps[] = {
      {"100 samples fill part of the look-ahead", 100, 0},
      {"1,000 more release all but the last 240", 1000, 860},
      {"an empty block releases nothing", 0, 0},
  };
  std::vector<float> fed;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<float> block(step.in);
    for (std::size_t i = 0; i < block.size(); ++i) {
      // A ramp gives the samples distinct values, so a tail shifted by one would be noticed. It
      // peaks at 0.0005 × 1099, about 0.55, which keeps the gain at 1.
      block[i] = 0.0005f * static_cast<float>(fed.size() + i);
    }
    fed.insert(fed.end(), block.begin(), block.end());
    // The step of 0 passes empty blocks through here too. The 860 samples of the step before it
    // are 100 + 1000 - 240.
    const auto out = limiter.process({block, block});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), step.out);
    EXPECT_EQ(out[1].size(), step.out);
  }
  const auto tail = limiter.flush();
  ASSERT_EQ(tail.size(), 2u);
  ASSERT_EQ(tail[0].size(), 240u);
  // Below the ceiling the tail is the last 240 samples, untouched.
  for (std::size_t i = 0; i < 240; ++i) {
    EXPECT_EQ(tail[0][i], fed[fed.size() - 240 + i]);
  }
  // A flush empties the look-ahead, so a second one still returns the channels but no samples.
  EXPECT_EQ(limiter.flush()[0].size(), 0u);
}

// Blocks that do not fit come back unchanged, even at 3.0 against a ceiling of 1. Nothing is
// queued and the gain does not move, so a refused call leaves no trace in later output.
TEST(LimiterTests, RefusesBlocksThatDoNotFitTheLimiter) {
  struct Case {
    const char *name;
    int limiterChannels;
    Channels blocks;
  };
  const Case cases[] = {
      {"too few channels", 2, {{3.0f, 3.0f}}},
      {"too many channels", 1, {{3.0f}, {3.0f}}},
      {"no channels in the limiter", 0, {{3.0f}}},
      {"unequal lengths", 2, {{3.0f, 3.0f}, {3.0f}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Limiter::Streaming limiter(0.0, 48000.0, c.limiterChannels);
    EXPECT_EQ(limiter.process(c.blocks), c.blocks);
    EXPECT_EQ(limiter.env(), 1.0f);
    for (const auto &channel : limiter.flush()) {
      EXPECT_TRUE(channel.empty());
    }
  }
}

TEST(LimiterTests, ASpikeLowersTheGainAheadOfItAndThenReleases) {
  // A quiet constant background makes the gain visible: y / x is the gain exactly.
  constexpr float background = 0.25f;
  constexpr std::size_t spike = 1000;
  std::vector<float> x(3000, background);
  x[spike] = 2.0f;
  Channels channels{x};
  Limiter::apply(channels, 0.0, 48000.0);
  ASSERT_EQ(channels[0].size(), x.size());
  const auto &y = channels[0];
  const float release = Limiter::Streaming(0.0, 48000.0, 1).release();
  for (std::size_t i = 0; i < spike - 240; ++i) {
    ASSERT_EQ(y[i], background) << i;
  }
  // The spike of 2.0 needs a gain of 1 / 2. It applies in full from the moment the spike enters
  // the look-ahead, at sample 1000 - 240 = 760, without a ramp down.
  for (std::size_t i = spike - 240; i <= spike; ++i) {
    ASSERT_EQ(y[i], x[i] * 0.5f) << i;
  }
  EXPECT_EQ(y[spike], 1.0f);
  for (std::size_t k = 1; k < 2000; ++k) {
    // The missing gain shrinks by the release factor with each sample: 0.5 right at the spike, 0.5
    // × 0.99958 one sample later. The limiter works this out step by step in floats, hence the
    // tolerance.
    const double expected = 1.0 - 0.5 * std::pow(static_cast<double>(release), k);
    ASSERT_NEAR(y[spike + k] / background, expected, 2e-6) << k;
  }
}

TEST(LimiterTests, AFlushKeepsTheGainForTheNextBlocks) {
  Limiter::Streaming limiter(0.0, 48000.0, 1);
  std::vector<float> spike(300, 0.25f);
  // Of 300 samples, 60 come out at once and 240 stay behind, so the spike is the last sample of
  // the flushed tail.
  spike[299] = 2.0f;
  limiter.process({spike});
  const auto tail = limiter.flush();
  ASSERT_EQ(tail[0].size(), 240u);
  EXPECT_EQ(tail[0].back(), 1.0f);
  const float release = limiter.release();
  // After the spike the gain has already taken one release step, so env is the gain waiting for
  // the next sample, not the 0.5 applied to the spike.
  EXPECT_EQ(limiter.env(), 1.0f - release * 0.5f);
  // Fed again, the gain recovers from where it was instead of starting at 1.
  const auto next = limiter.process({std::vector<float>(500, 0.25f)});
  // The look-ahead fills up again after a flush, so 500 samples release 500 - 240 = 260.
  ASSERT_EQ(next[0].size(), 260u);
  EXPECT_EQ(next[0].front(), 0.25f * (1.0f - release * 0.5f));
  // After about 260 release steps the gain is still near 0.55, well short of 1.
  EXPECT_LT(next[0].back(), 0.25f);
}

TEST(LimiterTests, ASpikeInSilenceScalesTheSpikeToTheCeiling) {
  std::vector<float> x(1000, 0.0f);
  x[500] = 2.0f;
  Channels channels{x};
  Limiter::apply(channels, 0.0, 48000.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(channels[0][i], i == 500 ? 1.0f : 0.0f);
  }
}

// A ceiling of -1 dB is about 0.8913, just above the largest sample of 0.89. The gain therefore
// has to stay at exactly 1; a value merely close to it would change some samples.
TEST(LimiterTests, LeavesASignalUnderTheCeilingBitIdentical) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.89f, 0.89f);
  Channels x(2, std::vector<float>(20000));
  for (auto &channel : x) {
    for (float &v : channel) {
      v = uniform(random);
    }
  }
  auto y = x;
  Limiter::apply(y, -1.0, 48000.0);
  EXPECT_EQ(y, x);
}

TEST(LimiterTests, KeepsNoiseUnderTheCeilingWithOneGainForAllChannels) {
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 0.8f);
  Channels x(2, std::vector<float>(48000));
  for (auto &channel : x) {
    for (float &v : channel) {
      v = normal(random);
    }
  }
  for (const double ceilingDB : {-1.0, -6.0, 0.0}) {
    SCOPED_TRACE(ceilingDB);
    // Each ceiling starts from the same unlimited noise; limiting the previous result again would
    // test much less.
    auto y = x;
    Limiter::apply(y, ceilingDB, 48000.0);
    const float ceiling = static_cast<float>(std::pow(10.0, ceilingDB / 20.0));
    // x × (ceiling ÷ e) may land one rounding above the ceiling.
    const float allowed = ceiling * (1.0f + 2.0f * std::numeric_limits<float>::epsilon());
    // Guards against an empty pass: if no sample were changed, the checks on the ceiling and on
    // the common gain would say little about limiting.
    bool limited = false;
    for (std::size_t i = 0; i < x[0].size(); ++i) {
      ASSERT_LE(std::fabs(y[0][i]), allowed) << i;
      ASSERT_LE(std::fabs(y[1][i]), allowed) << i;
      // The same gain on both channels: each output is its input times one common factor.
      if (y[0][i] != x[0][i]) {
        limited = true;
      }
      const float gain0 = y[0][i] / x[0][i];
      const float gain1 = y[1][i] / x[1][i];
      ASSERT_NEAR(gain0, gain1, 1e-6f) << i;
    }
    EXPECT_TRUE(limited);
  }
}

TEST(LimiterTests, StreamingInPiecesMatchesOneApply) {
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 0.7f);
  std::vector<float> x(10000);
  for (float &v : x) {
    v = normal(random);
  }
  Channels whole{x};
  Limiter::apply(whole, -1.0, 48000.0);

  Limiter::Streaming limiter(-1.0, 48000.0, 1);
  std::vector<float> pieces;
  // Pieces run from 0 to 700 samples, so some calls bring nothing, some less than the 240 of
  // look-ahead and some more.
  std::uniform_int_distribution<std::size_t> size(0, 700);
  std::size_t start = 0;
  while (start < x.size()) {
    const std::size_t n = std::min(size(random), x.size() - start);
    const auto out =
        limiter.process({std::vector<float>(x.begin() + start, x.begin() + start + n)});
    pieces.insert(pieces.end(), out[0].begin(), out[0].end());
    start += n;
  }
  const auto tail = limiter.flush();
  pieces.insert(pieces.end(), tail[0].begin(), tail[0].end());
  // Exact equality, because the gain must not depend on where the blocks are cut. Without the
  // flushed tail the last 240 samples would be missing.
  EXPECT_EQ(pieces, whole[0]);
}

// The first channel sets the length to process. If it is empty there is nothing to do, and if
// another channel is shorter the whole call leaves the samples alone, even those above the
// ceiling.
TEST(LimiterTests, ApplyLeavesEdgeCasesAlone) {
  struct Case {
    const char *name;
    Channels channels;
  };
  const Case cases[] = {
      {"no channel", {}},
      {"an empty first channel", {{}, {3.0f}}},
      {"a channel shorter than the first", {{3.0f, 3.0f}, {3.0f}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto channels = c.channels;
    Limiter::apply(channels, 0.0, 48000.0);
    EXPECT_EQ(channels, c.channels);
  }
  // Samples of a longer channel past the first channel's length are left as they are.
  Channels longer{{3.0f}, {3.0f, 5.0f}};
  Limiter::apply(longer, 0.0, 48000.0);
  // The 3.0 in both channels is scaled by 1 / 3 to the ceiling. The 5.0 lies past the first
  // channel's single sample, so it neither lowers the gain nor is limited.
  EXPECT_EQ(longer, (Channels{{1.0f}, {1.0f, 5.0f}}));
}

TEST(LimiterTests, MeasuresTheInterpolatedTruePeak) {
  constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    Channels channels;
    double dBFS;
  };
  // The level is 20 × log10 of the largest magnitude over all channels, so the -1.0 in the middle
  // channel gives 0 dB. With no samples or only zeros the magnitude is 0 and the level minus
  // infinity.
  const Case cases[] = {
      {"a half-scale pair", {{0.5f, -0.5f}}, 20.0 * std::log10(0.5)},
      {"no channel", {}, minusInfinity},
      {"no samples", {{}, {}}, minusInfinity},
      {"silence", {{0.0f, 0.0f}}, minusInfinity},
      {"the peak carries across channels", {{0.25f}, {-1.0f}, {0.5f}}, 0.0},
      {"a negative peak", {{0.1f, -0.75f, 0.2f}}, 20.0 * std::log10(0.75)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Limiter::truePeakDBFS(c.channels), c.dBFS);
  }
  // A literal value checks the result without repeating the formula used in the table.
  EXPECT_NEAR(Limiter::truePeakDBFS({{0.5f, -0.5f}}), -6.0206, 1e-4);
}

TEST(LimiterTests, ThePeakMeterCarriesItsPreviousSampleAndOnlyRises) {
  Limiter::TruePeakMeter meter;
  EXPECT_EQ(meter.dBFS(), -std::numeric_limits<double>::infinity());
  meter.consume(std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(meter.dBFS(), -std::numeric_limits<double>::infinity());
  meter.consume(std::vector<float>{0.5f});
  EXPECT_EQ(meter.maxAbs(), 0.5f);
  meter.consume(std::vector<float>{1.0f});
  EXPECT_EQ(meter.dBFS(), 0.0);
  // A quieter block leaves the maximum at 1.0 but still replaces the previous sample, which the
  // meter keeps for the start of the next block.
  meter.consume(std::vector<float>{0.1f});
  EXPECT_EQ(meter.maxAbs(), 1.0f);
  EXPECT_EQ(meter.prev(), 0.1f);
}

} // namespace
} // namespace vkl
