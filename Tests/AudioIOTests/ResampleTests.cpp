/*
 * Pins down how audio samples change rate and channel layout. The cases start with the linear
 * resampler, its lengths, values and refusals, go on to the functions that join, split and average
 * channels, and end with the two PCM conversions that combine both steps. Tables of cases run
 * under SCOPED_TRACE, so a failure carries the name of its case. The tests share no state and can
 * run in any order.
 */
#include "AudioIO/Resample.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "AudioIO/AudioIOError.hpp"

namespace vkl {
namespace {

TEST(ResampleTests, LinearGivesTheSpecifiedLengthsAndValues) {
  std::vector<float> thousand(1000);
  for (std::size_t i = 0; i < thousand.size(); ++i) {
    thousand[i] = static_cast<float>(i);
  }
  struct Case {
    const char *name;
    std::vector<float> in;
    double from;
    double to;
    std::size_t length;
  };
  const Case cases[] = {
      {"3 samples 16 to 48 kHz", {0.0f, 3.0f, 6.0f}, 16000, 48000, 9},
      {"1000 samples 44.1 to 16 kHz", thousand, 44100, 16000, 363},
      {"equal rates", {1, 2, 3}, 16000, 16000, 3},
      {"source rate 0", {1, 2, 3}, 0, 16000, 3},
      {"target rate negative", {1, 2, 3}, 16000, -1, 3},
      {"single sample", {7}, 8000, 48000, 1},
      {"empty", {}, 8000, 48000, 0},
      {"rounds to nothing", {1, 2}, 48000, 1, 0},
  };
  // The length is the input count times to / from, rounded: 1000 * 16000 / 44100 = 362.8 gives
  // 363, and 2 / 48000 gives 0. A rate of zero or below, or a lone sample, leaves the length as it
  // was, so one sample taken from 8 to 48 kHz stays 1 and does not become 6.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resample::linear(c.in, c.from, c.to).size(), c.length);
  }

  // Upsampling by three interpolates a third of the way and holds the last value at the end.
  const std::vector<float> up = Resample::linear({0.0f, 3.0f, 6.0f}, 16000, 48000);
  // Output i reads source position i / 3: output 5 sits at 1.67, two thirds of the way from 3 to
  // 6, which is 5. Outputs 7 and 8 lie past the last source index, 2, and so repeat 6.
  const std::vector<float> expected = {0, 1, 2, 3, 4, 5, 6, 6, 6};
  ASSERT_EQ(up.size(), expected.size());
  for (std::size_t i = 0; i < up.size(); ++i) {
    EXPECT_NEAR(up[i], expected[i], 1e-5) << i;
  }
  EXPECT_EQ(up[6], 6.0f);
  EXPECT_EQ(up[8], 6.0f);
  // Unchanged input is returned as it came.
  EXPECT_EQ(Resample::linear({1, 2, 3}, 16000, 16000), (std::vector<float>{1, 2, 3}));
  // Downsampling picks the interpolated positions step by step.
  const std::vector<float> down = Resample::linear(thousand, 44100, 16000);
  EXPECT_EQ(down[0], 0.0f);
  // Each input sample equals its own index, so the output is the source position itself: 100 *
  // 2.75625 = 275.625.
  EXPECT_NEAR(down[100], 100 * 44100.0 / 16000.0, 1e-3);
}

TEST(ResampleTests, LinearRefusesAnOutputBeyondTheLimitBeforeAllocating) {
  struct Case {
    const char *name;
    double from;
    double to;
  };
  // Four samples at a ratio of 1.2e9 would need 4.8e9 outputs, more than 2^31. Dividing by 1e-320
  // overflows to infinity, and NaN compares false with any bound, so a plain greater-than check
  // would let it through.
  const Case cases[] = {
      {"beyond 2^31 samples", 1, 1.2e9},
      {"infinite ratio", 1e-320, 48000},
      {"infinite target", 16000, std::numeric_limits<double>::infinity()},
      {"NaN target", 16000, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Resample::linear({0, 1, 2, 3}, c.from, c.to);
      ADD_FAILURE() << "resampled";
    } catch (const AudioIOError &error) {
      EXPECT_EQ(error.errorCase(), AudioIOErrorCase::unsupported);
      EXPECT_NE(error.message().find("2^31"), std::string::npos) << error.message();
    }
  }
}

TEST(ResampleTests, ChannelFunctionsFollowTheirFrameRules) {
  using Channels = std::vector<std::vector<float>>;
  struct InterleaveCase {
    const char *name;
    Channels in;
    std::vector<float> out;
  };
  // The shortest channel sets the frame count: with lengths 4 and 3, three frames come out and the
  // sample 4 is dropped.
  const InterleaveCase interleaves[] = {
      {"none", {}, {}},
      {"one channel unchanged", {{1, 2, 3}}, {1, 2, 3}},
      {"lengths 4 and 3", {{1, 2, 3, 4}, {5, 6, 7}}, {1, 5, 2, 6, 3, 7}},
      {"three channels", {{1, 2}, {3, 4}, {5, 6}}, {1, 3, 5, 2, 4, 6}},
  };
  for (const auto &c : interleaves) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resample::interleave(c.in), c.out);
  }

  struct SplitCase {
    const char *name;
    std::vector<float> in;
    int channels;
    Channels planes;
    std::vector<float> mono;
  };
  // Both functions work on whole frames, so {1, 3, 5} in stereo is one frame and the 5 is lost. A
  // channel count of 0 acts like 1. Too few samples for one frame still give one empty plane per
  // channel.
  const SplitCase splits[] = {
      {"mono", {1, 2, 3}, 1, {{1, 2, 3}}, {1, 2, 3}},
      {"zero channels", {1, 2}, 0, {{1, 2}}, {1, 2}},
      {"stereo", {1, 3, 5, 7}, 2, {{1, 5}, {3, 7}}, {2, 6}},
      {"stereo with a partial frame", {1, 3, 5}, 2, {{1}, {3}}, {2}},
      {"fewer samples than channels", {1, 2}, 3, {{}, {}, {}}, {}},
      {"three channels", {3, 6, 9, 0, 0, 3}, 3, {{3, 0}, {6, 0}, {9, 3}}, {6, 1}},
  };
  for (const auto &c : splits) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resample::deinterleave(c.in, c.channels), c.planes);
    EXPECT_EQ(Resample::mixdownMono(c.in, c.channels), c.mono);
  }
  // The mix is the float sum times 1/C as a float, not a division.
  const std::vector<float> six = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  // The sum is built in float and in sample order, because float addition depends on order and the
  // comparison below is exact.
  float sum = 0;
  for (float x : six) {
    sum += x;
  }
  EXPECT_EQ(Resample::mixdownMono(six, 6), std::vector<float>{(1.0f / 6.0f) * sum});
}

TEST(ResampleTests, ConvertsPCMToMonoOrChannelsAtARate) {
  const PCM pcm{{0, 2, 1, 3, 2, 4}, 8000, 2};
  // The three frames average to 1, 2, 3; doubling the rate gives 1, 1.5, 2, 2.5, 3, 3, with the
  // last value held.
  const std::vector<float> mono = Resample::toMono(pcm, 16000);
  ASSERT_EQ(mono.size(), 6u);
  EXPECT_FLOAT_EQ(mono[0], 1.0f);
  EXPECT_FLOAT_EQ(mono[1], 1.5f);
  EXPECT_FLOAT_EQ(mono[5], 3.0f);
  const auto channels = Resample::toChannels(pcm, 16000);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].size(), 6u);
  EXPECT_FLOAT_EQ(channels[1][1], 2.5f);
  EXPECT_EQ(Resample::toChannels(pcm, 8000),
            (std::vector<std::vector<float>>{{0, 1, 2}, {2, 3, 4}}));
}

} // namespace
} // namespace vkl
