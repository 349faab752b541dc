/*
 * Tests the speech enhancer from samples in to samples out, with tiny models and with sessions
 * that record, swap or spoil what they are given. On its way audio is padded, cut into spectrum
 * frames, grouped into chunks of frames and sent to the model four chunks to a prediction; the
 * answers are turned back into samples. `enhancerOver` builds the enhancer, and `analyse` computes
 * the same spectrum and features separately, so that recorded tensors and output can be held
 * against them. Other tests cover progress reports, failures, non-finite samples and calls with
 * nothing to do.
 */
#include "Sonvel/SonvelEnhancer.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "RecordingSession.hpp"
#include "Sonvel/SonvelError.hpp"
#include "Sonvel/SonvelFeatures.hpp"
#include "SonvelModels/SonvelModels.hpp"
#include "TinySonvelFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>

namespace vkl {
namespace {

using sonveltest::RecordingSession;
using testsupport::TinySonvel;

// Spectrum values per frame; the next constant is the number of frames in a chunk when a test
// leaves `chunkFrames` alone. Together they size the `spec` tensor: 4 items of 2 planes of 481 ×
// 200 values.
constexpr int64_t kBins = 481;
constexpr int64_t kFrames = 200;

// The number of samples whose padded buffer gives `frames` frames: 480·(frames − 2).
size_t samplesForFrames(int64_t frames) { return size_t(480 * (frames - 2)); }

// Sets only the sessions and the transform, so threads and chunk length keep their defaults until
// a test changes them. The list of sessions may be empty, in which case `enhance` hands the
// samples back.
SonvelEnhancer enhancerOver(std::vector<std::shared_ptr<InferenceSession>> sessions) {
  SonvelEnhancer enhancer;
  enhancer.sessions = std::move(sessions);
  enhancer.stft = std::make_shared<SonvelSTFT>();
  return enhancer;
}

using TinyModels = sonveltest::TinySonvelModels;

TEST_F(TinyModels, StudioModelGivesTheInputBack) {
  const auto enhancer = enhancerOver({session("sonvel-studio.mlmodelc")});
  struct Case {
    const char *name;
    size_t samples;
  };
  // Lengths on both sides of an edge. 96,000 samples make 200 + 2 = 202 frames, so the second
  // chunk holds two. One sample more begins another block and gives 203, the first length at which
  // that chunk has a feature frame.
  const Case cases[] = {
      {"one sample", 1},
      {"two seconds: a chunk of two spectrum frames", 96000},
      {"one sample more", 96001},
      {"1,600 frames: 8 chunks in 2 predictions", samplesForFrames(1600)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> input =
        fixtures::noise(double(c.samples) / 48000.0, 48000, 0.5f, 1, unsigned(c.samples));
    // The noise is asked for in seconds, so this makes sure that dividing by the rate and rounding
    // gave back the exact sample count.
    ASSERT_EQ(input.size(), c.samples);
    const std::vector<float> output = enhancer.enhance(input);
    ASSERT_EQ(output.size(), input.size());
    double worst = 0;
    for (size_t i = 0; i < input.size(); ++i)
      worst = std::max(worst, double(std::fabs(output[i] - input[i])));
    EXPECT_LT(worst, 1e-5);
  }
}

TEST_F(TinyModels, NaturalModelRemovesTheHighBand) {
  const auto enhancer = enhancerOver({session("sonvel-natural.mlmodelc")});
  const std::vector<float> low = fixtures::tone(500, 1.0, 48000, 0.3f);
  const std::vector<float> high = fixtures::tone(15000, 1.0, 48000, 0.3f);
  std::vector<float> mixed(low.size());
  for (size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = low[i] + high[i];
  const std::vector<float> output = enhancer.enhance(mixed);
  ASSERT_EQ(output.size(), mixed.size());
  // Away from the abrupt start and end (broadband clicks), only the 500 Hz tone is left.
  double worst = 0;
  for (size_t i = 2000; i + 2000 < output.size(); ++i)
    worst = std::max(worst, double(std::fabs(output[i] - low[i])));
  EXPECT_LT(worst, 1e-3);
  // Two equal tones together have about 1.41 times the RMS of one, so a factor of 1.3 shows that a
  // whole tone has gone.
  EXPECT_GT(fixtures::rms(mixed), 1.3 * fixtures::rms(output));
}

// The analysis the enhancer makes of `samples`, computed here from its parts.
struct Analysis {
  SonvelSTFT::Spectrum spectrum;
  SonvelFeatures::Features features;
};
// Rounds the input up to whole blocks of 480, puts one block of zeros before it and two after,
// then transforms. 481 samples make 2 blocks, 2 × 480 + 1440 = 2,400 values and 4 frames. The
// padding has to match the enhancer's own, because tests compare the results exactly.
Analysis analyse(const std::vector<float> &samples) {
  const size_t blocks = (samples.size() + 479) / 480;
  std::vector<float> padded(480 * blocks + 1440, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + 480);
  Analysis analysis;
  analysis.spectrum = SonvelSTFT().forward(padded);
  analysis.features = SonvelFeatures::compute(
      analysis.spectrum.real.data(), analysis.spectrum.imag.data(), analysis.spectrum.nFrames);
  return analysis;
}

TEST(SonvelEnhancerTests, TensorsHoldTheChunksTimeLastWithFeaturesTwoFramesAhead) {
  // 450 frames: chunks at frames 0, 200 and 400 (the last with 50 frames), one prediction.
  const int64_t nFrames = 450;
  const std::vector<float> input =
      fixtures::noise(double(samplesForFrames(nFrames)) / 48000, 48000, 0.4f, 1, 21);
  auto session = std::make_shared<RecordingSession>();
  enhancerOver({session}).enhance(input);
  const auto calls = session->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto &call = calls[0];
  // Three chunks still go out as a batch of four; the last item is filled with zeros.
  EXPECT_EQ(call.shapes, (std::vector<std::vector<int64_t>>{
                             {4, 2, 481, 200}, {4, 1, 32, 200}, {4, 2, 96, 200}}));
  EXPECT_EQ(call.outputs, std::vector<std::string>{"spec_enhanced"});

  const Analysis a = analyse(input);
  ASSERT_EQ(a.spectrum.nFrames, nFrames);
  // The tensors run item, plane, bin, time, with time varying fastest, while the analysis is
  // stored frame by frame with the bin fastest. These helpers index the first layout, `at` the
  // second.
  const auto specAt = [&](int64_t b, int64_t c, int64_t k, int64_t t) {
    return call.spec[size_t(((b * 2 + c) * kBins + k) * kFrames + t)];
  };
  const auto erbAt = [&](int64_t b, int64_t j, int64_t t) {
    return call.erb[size_t((b * 32 + j) * kFrames + t)];
  };
  const auto featAt = [&](int64_t b, int64_t c, int64_t k, int64_t t) {
    return call.feat[size_t(((b * 2 + c) * 96 + k) * kFrames + t)];
  };
  for (int64_t b = 0; b < 4; ++b) {
    SCOPED_TRACE("batch item " + std::to_string(b));
    const int64_t h = 200 * b;
    for (int64_t t = 0; t < kFrames; ++t) {
      const int64_t frame = h + t;
      // Position 199 of item 0 holds the features of frame 201, whose spectrum belongs to item 1,
      // so features cross the edge between chunks. In item 2 they run out at position 48 and the
      // spectrum at 50; item 3 is zero throughout.
      const int64_t featureFrame = h + 2 + t;
      for (int64_t k = 0; k < kBins; ++k) {
        const bool has = frame < nFrames;
        // May lie past the end of the analysis, so it is used only where `has` is true.
        const size_t at = size_t(frame * kBins + k);
        ASSERT_EQ(specAt(b, 0, k, t), has ? a.spectrum.real[at] : 0.0f) << t << " " << k;
        ASSERT_EQ(specAt(b, 1, k, t), has ? a.spectrum.imag[at] : 0.0f) << t << " " << k;
      }
      const bool hasFeatures = featureFrame < nFrames;
      for (int64_t j = 0; j < 32; ++j) {
        ASSERT_EQ(erbAt(b, j, t),
                  hasFeatures ? a.features.featErb[size_t(featureFrame * 32 + j)] : 0.0f)
            << t << " " << j;
      }
      for (int64_t k = 0; k < 96; ++k) {
        const size_t at = size_t(featureFrame * 96 + k);
        ASSERT_EQ(featAt(b, 0, k, t), hasFeatures ? a.features.featSpecReal[at] : 0.0f) << t;
        ASSERT_EQ(featAt(b, 1, k, t), hasFeatures ? a.features.featSpecImag[at] : 0.0f) << t;
      }
    }
  }
}

// Answers with the real and imaginary planes of every batch item swapped, so that an enhanced
// spectrum written back to the wrong frames or planes shows.
class SwappingSession final : public InferenceSession {
public:
  std::vector<Tensor> run(const TensorMap &inputs, const std::vector<std::string> &,
                          const std::optional<std::string> &) override {
    // Each item is two planes, real then imaginary, copied crosswise into the answer. The answer's
    // shape is fixed, so this session fits only batches of four at 200 frames to a chunk.
    const std::vector<float> spec = *inputs.at("spec").float32Values();
    const size_t plane = size_t(kBins * kFrames);
    std::vector<float> out(spec.size());
    for (size_t item = 0; item < spec.size() / (2 * plane); ++item) {
      const float *re = spec.data() + item * 2 * plane;
      std::copy(re + plane, re + 2 * plane, out.begin() + long(item * 2 * plane));
      std::copy(re, re + plane, out.begin() + long(item * 2 * plane + plane));
    }
    return {Tensor::float32(out, {4, 2, kBins, kFrames})};
  }
  // `run` touches no member of the session, so overlapping calls cannot disturb each other.
  bool runsConcurrently() const override { return true; }
};

// Compares memory, not values: -0.0 and 0.0 differ here, and a NaN matches a NaN with the same
// bits, both unlike `==`. The sizes are compared first so that memcmp cannot read past the shorter
// span.
bool sameBits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

TEST(SonvelEnhancerTests, OutputIsTheSynthesisOfTheModelsSpectrumBitForBit) {
  struct Case {
    const char *name;
    size_t samples;
    int threads;
  };
  // The last case has 762,247 samples, which make 1,589 blocks and 1,591 frames: seven full chunks
  // and an eighth of 191 frames.
  const Case cases[] = {
      {"one sample", 1, 1},
      {"one sample short of a hop", 479, 1},
      {"a hop and one", 481, 1},
      {"two seconds and one sample", 96001, 1},
      {"eight chunks over three threads", samplesForFrames(1590) + 7, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> input =
        fixtures::noise(double(c.samples) / 48000, 48000, 0.4f, 1, unsigned(c.samples));
    input.resize(c.samples);
    // Signed zeros and a NaN: the padding and the overlap-add must keep every bit.
    input[0] = -0.0f;
    if (c.samples > 300)
      input[300] = std::numeric_limits<float>::quiet_NaN();
    SonvelEnhancer enhancer = enhancerOver({std::make_shared<SwappingSession>()});
    enhancer.threads = c.threads;
    const std::vector<float> output = enhancer.enhance(input);

    // The enhancer analyses non-finite samples as 0, so the expected side replaces them too. -0.0
    // is finite and passes with its sign.
    std::vector<float> clean = input;
    for (float &v : clean)
      v = std::isfinite(v) ? v : 0.0f;
    const Analysis a = analyse(clean);
    // The imaginary part goes in as the real one and the reverse, because the session swapped
    // them. The first value of `inverse` lines up with the first input sample, so only the tail
    // needs cutting.
    std::vector<float> expected =
        SonvelSTFT().inverse(a.spectrum.imag.data(), a.spectrum.real.data(), a.spectrum.nFrames);
    expected.resize(c.samples);
    EXPECT_TRUE(sameBits(output, expected));
  }
}

TEST(SonvelEnhancerTests, AWorkspaceOrThreadCountChangesNoBit) {
  // Long enough for three threads; the longer call first leaves its spectrum, features and
  // tensors behind in the workspace.
  const std::vector<float> input = fixtures::noise(15.5, 48000, 0.4f, 1, 4);
  // 18 s make 1,802 frames, ten chunks and three predictions; the 15.5 s input makes 1,552 frames,
  // eight chunks and two predictions. Anything the longer call leaves beyond the shorter one's end
  // would show if it were used again.
  const std::vector<float> longer = fixtures::noise(18.0, 48000, 0.4f, 1, 3);
  auto swapping = std::make_shared<SwappingSession>();
  SonvelEnhancer single = enhancerOver({swapping});
  single.threads = 1;
  const std::vector<float> reference = single.enhance(input);
  auto recordedFresh = std::make_shared<RecordingSession>();
  // Records the tensors of a call that was handed no workspace, as the standard for the reused one
  // below.
  enhancerOver({recordedFresh}).enhance(input);
  const auto fresh = recordedFresh->calls();

  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    SonvelEnhancer enhancer = enhancerOver({swapping});
    enhancer.threads = threads;
    SonvelEnhancer::Workspace workspace;
    enhancer.enhance(std::span<const float>(longer), workspace);
    EXPECT_TRUE(sameBits(enhancer.enhance(std::span<const float>(input), workspace), reference));

    std::vector<float> inPlace = input;
    // Input and output are the same memory here, so samples must not be overwritten while the
    // analysis still needs them.
    enhancer.enhance(std::span<const float>(inPlace), std::span<float>(inPlace), workspace);
    EXPECT_TRUE(sameBits(inPlace, reference));

    // What the model sees, zeros past the end included, is what a fresh workspace shows it.
    enhancer.enhance(std::span<const float>(longer), workspace);
    // Only the second call goes to this recorder, so its list holds the tensors of `input` alone
    // and can be matched with `fresh` one by one.
    auto recorded = std::make_shared<RecordingSession>();
    SonvelEnhancer recording = enhancerOver({recorded});
    recording.threads = threads;
    recording.enhance(std::span<const float>(input), workspace);
    const auto calls = recorded->calls();
    ASSERT_EQ(calls.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_TRUE(sameBits(calls[i].spec, fresh[i].spec)) << "prediction " << i;
      EXPECT_TRUE(sameBits(calls[i].erb, fresh[i].erb)) << "prediction " << i;
      EXPECT_TRUE(sameBits(calls[i].feat, fresh[i].feat)) << "prediction " << i;
    }
  }
  // An output span shorter than the input is refused: 10 values against 744,000 samples.
  std::vector<float> shorter(10);
  SonvelEnhancer::Workspace workspace;
  EXPECT_THROW(single.enhance(std::span<const float>(input), std::span<float>(shorter), workspace),
               std::invalid_argument);
}

// Whether every prediction's tensors hold the analysis' frames, F to a chunk, with the features
// two frames ahead and zeros past the end.
::testing::AssertionResult tensorsHoldTheAnalysis(const std::vector<RecordingSession::Call> &calls,
                                                  const Analysis &a, int64_t chunkFrames) {
  const int64_t nFrames = a.spectrum.nFrames;
  const int64_t f = chunkFrames;
  for (size_t r = 0; r < calls.size(); ++r) {
    const auto &call = calls[r];
    for (int64_t b = 0; b < 4; ++b) {
      for (int64_t t = 0; t < f; ++t) {
        // Counts frames across the predictions: with chunks of 4, prediction 1, item 2, position 1
        // is (1 × 4 + 2) × 4 + 1 = 25, and the features beside it are those of frame 27. This
        // holds only if `calls` are in the order of the audio.
        const int64_t frame = (int64_t(r) * 4 + b) * f + t;
        const int64_t featureFrame = frame + 2;
        // Builds the failure for the first mismatch, at which the whole check returns, so a
        // shifted tensor gives one message and not one for each value.
        const auto where = [&](const char *what, int64_t i) {
          return ::testing::AssertionFailure() << what << " of frame " << frame << ", index " << i
                                               << ", prediction " << r << ", item " << b;
        };
        for (int64_t k = 0; k < kBins; ++k) {
          const bool has = frame < nFrames;
          const size_t at = size_t(frame * kBins + k);
          if (call.spec[size_t(((b * 2 + 0) * kBins + k) * f + t)] !=
                  (has ? a.spectrum.real[at] : 0.0f) ||
              call.spec[size_t(((b * 2 + 1) * kBins + k) * f + t)] !=
                  (has ? a.spectrum.imag[at] : 0.0f))
            return where("spectrum", k);
        }
        const bool hasFeatures = featureFrame < nFrames;
        for (int64_t j = 0; j < 32; ++j)
          if (call.erb[size_t((b * 32 + j) * f + t)] !=
              (hasFeatures ? a.features.featErb[size_t(featureFrame * 32 + j)] : 0.0f))
            return where("ERB features", j);
        for (int64_t k = 0; k < 96; ++k) {
          const size_t at = size_t(featureFrame * 96 + k);
          if (call.feat[size_t(((b * 2 + 0) * 96 + k) * f + t)] !=
                  (hasFeatures ? a.features.featSpecReal[at] : 0.0f) ||
              call.feat[size_t(((b * 2 + 1) * 96 + k) * f + t)] !=
                  (hasFeatures ? a.features.featSpecImag[at] : 0.0f))
            return where("spectral features", k);
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(SonvelEnhancerTests, ALongCallGivesWhatFrameByFrameGivesAcrossItsWindows) {
  // A call goes a few predictions at a time: 16 of 4 chunks. With chunks of 4 frames a window
  // is 256 frames, so these ends fall on a window's edge, on the two frames its features look
  // ahead to, and past them; with chunks of 24 frames the windows are long enough for threads.
  struct Case {
    const char *name;
    int64_t chunkFrames;
    int64_t frames;
    int threads;
  };
  // With chunks of 4, the first window's last chunk has frames 252 to 255 and takes its features
  // from 254 to 257. Lengths of 256, 257 and 258 cut those off at different points, and 259 is the
  // first at which frame 256 has features beside it.
  const Case cases[] = {
      {"one window exactly", 4, 256, 1},
      {"one frame into the second", 4, 257, 1},
      {"two frames into the second", 4, 258, 1},
      {"three frames into the second", 4, 259, 1},
      {"a partial chunk in the third", 4, 512 + 6, 1},
      {"three windows over three threads", 24, 2 * 1536 + 701, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Ending 123 samples short leaves the frame count unchanged, because a block that has begun
    // counts as whole: 121,797 samples still make 254 blocks and 256 frames.
    const size_t samples = samplesForFrames(c.frames) - 123;
    // Asks for 0.01 s more than needed and cuts it to length, so rounding cannot leave the noise
    // short.
    std::vector<float> input =
        fixtures::noise(double(samples) / 48000 + 0.01, 48000, 0.4f, 1, unsigned(c.frames));
    input.resize(samples);
    const Analysis a = analyse(input);
    ASSERT_EQ(a.spectrum.nFrames, c.frames);
    // The recording session answers with the spectrum it was given, so plain synthesis of the
    // analysis is the expected output.
    std::vector<float> expected =
        SonvelSTFT().inverse(a.spectrum.real.data(), a.spectrum.imag.data(), a.spectrum.nFrames);
    expected.resize(samples);

    auto session = std::make_shared<RecordingSession>();
    SonvelEnhancer enhancer = enhancerOver({session});
    enhancer.chunkFrames = c.chunkFrames;
    enhancer.threads = c.threads;
    SonvelEnhancer::Workspace workspace;
    std::vector<float> inPlace = input;
    // In place is the harder case for a call that goes window by window: samples written for one
    // window must not replace input that the next one has yet to analyse.
    enhancer.enhance(std::span<const float>(inPlace), std::span<float>(inPlace), workspace);
    EXPECT_TRUE(sameBits(inPlace, expected));
    const auto calls = session->calls();
    // Both divisions round up. 518 frames in chunks of 4 make 130 chunks, and those make 33
    // predictions, the last with two chunks.
    const int64_t chunks = (c.frames + c.chunkFrames - 1) / c.chunkFrames;
    ASSERT_EQ(int64_t(calls.size()), (chunks + 3) / 4);
    EXPECT_TRUE(tensorsHoldTheAnalysis(calls, a, c.chunkFrames));
  }
}

TEST(SonvelEnhancerTests, AChunkOfTwoSpectrumFramesHasNoFeatures) {
  // These samples make 202 frames. The features for chunk 1 would start at frame 202, one past the
  // last, so it has none.
  const std::vector<float> input = fixtures::noise(2.0, 48000, 0.4f, 1, 5);
  ASSERT_EQ(input.size(), 96000u);
  auto session = std::make_shared<RecordingSession>();
  enhancerOver({session}).enhance(input);
  const auto calls = session->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto &call = calls[0];
  // Values per batch item in each tensor. Item 1 therefore runs from one such size up to two.
  const size_t erbItem = 32 * kFrames, featItem = 2 * 96 * kFrames, specItem = 2 * kBins * kFrames;
  EXPECT_TRUE(std::all_of(call.erb.begin() + erbItem, call.erb.begin() + 2 * erbItem,
                          [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::all_of(call.feat.begin() + featItem, call.feat.begin() + 2 * featItem,
                          [](float v) { return v == 0.0f; }));
  // Chunk 1 still carries frames 200 and 201 of the spectrum (201 lies wholly in the padding
  // and is silent), and nothing after them.
  const float *chunk1 = call.spec.data() + specItem;
  // Sums of magnitudes over both planes and all bins for the chunk's first three positions, which
  // are frames 200, 201 and 202. A sum of exactly 0 means that each value in the column is 0.
  double columns[3] = {0, 0, 0};
  for (int64_t c = 0; c < 2; ++c)
    for (int64_t k = 0; k < kBins; ++k)
      for (int64_t t = 0; t < 3; ++t)
        columns[t] += std::fabs(chunk1[(c * kBins + k) * kFrames + t]);
  EXPECT_GT(columns[0], 0);
  EXPECT_EQ(columns[1], 0);
  EXPECT_EQ(columns[2], 0);
}

TEST(SonvelEnhancerTests, ReportsEveryChunkOnceAtDepthFour) {
  const fixtures::ScopedEnvironmentVariable depth("VKL_RUN_DEPTH", "4");
  auto session = std::make_shared<RecordingSession>();
  session->concurrent = true;
  session->keepCalls = false;
  std::mutex lock;
  // With a concurrent session, predictions may overlap and finish in a different order, hence the
  // lock. The multiset ignores that order but still shows a fraction reported twice.
  std::multiset<double> reported;
  std::vector<double> analysis;
  // Starting each stage at 100 tells adding from overwriting: an assignment would leave only this
  // call's own short time.
  SonvelEnhancer::StageTimings timings{100, 100, 100, 100};
  // 1,000 frames: 5 chunks in 2 predictions.
  const std::vector<float> output = enhancerOver({session}).enhance(
      std::vector<float>(samplesForFrames(1000), 0.1f), &timings,
      [&](double f) { analysis.push_back(f); },
      [&](double f) {
        const std::lock_guard guard(lock);
        reported.insert(f);
      });
  EXPECT_EQ(session->callCount(), 2);
  // Progress counts chunks, not predictions: two calls give five fractions, and the empty places
  // in the second batch report nothing. The analysis has its own callback, whose two reports must
  // come in order.
  EXPECT_EQ(reported, (std::multiset<double>{0.2, 0.4, 0.6, 0.8, 1.0}));
  EXPECT_EQ(analysis, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(output.size(), samplesForFrames(1000));
  // The enhancer adds to the caller's record.
  EXPECT_GE(timings.stftForwardSec, 100);
  EXPECT_GT(timings.modelPredictSec, 100);
}

TEST(SonvelEnhancerTests, BadOutputsAndFailuresFailTheCall) {
  struct Case {
    const char *name;
    int64_t outputValues;
    int64_t failFromCall;
    std::string message;
  };
  // A full answer has 4 × 2 × 481 × 200 = 769,600 values. The third case leaves the size alone
  // with -1 and fails on the second call, which takes place because 1,600 frames fill eight
  // chunks.
  const Case cases[] = {
      {"one value short", 769599, 0,
       "On-device speech enhancement failed: spec_enhanced missing or wrong size."},
      {"empty output", 0, 0,
       "On-device speech enhancement failed: spec_enhanced missing or wrong size."},
      {"second prediction fails", -1, 2, "recorded failure on call 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<RecordingSession>();
    session->outputValues = c.outputValues;
    session->failFromCall = c.failFromCall;
    session->keepCalls = false;
    try {
      enhancerOver({session}).enhance(std::vector<float>(samplesForFrames(1600), 0.2f));
      // Reached only if `enhance` returned. It records the failure without throwing, so the
      // handler below does not run.
      ADD_FAILURE() << "no failure";
    } catch (const std::exception &e) {
      // An answer of the wrong size gets the enhancer's own message, while an exception from the
      // session comes through with its text unchanged.
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // One value too many is accepted; only an answer that is too short fails the call.
  auto longer = std::make_shared<RecordingSession>();
  longer->outputValues = 769601;
  longer->keepCalls = false;
  EXPECT_EQ(enhancerOver({longer}).enhance(std::vector<float>(1000, 0.0f)).size(), 1000u);
}

TEST(SonvelEnhancerTests, NonFiniteSamplesNeverReachTheModel) {
  // One NaN or infinity would spread through the transform into the bins of each frame that covers
  // it, so it has to be replaced before the analysis.
  std::vector<float> input = fixtures::noise(0.5, 48000, 0.3f, 1, 9);
  input[100] = std::numeric_limits<float>::quiet_NaN();
  input[5000] = std::numeric_limits<float>::infinity();
  input[9000] = -std::numeric_limits<float>::infinity();
  auto session = std::make_shared<RecordingSession>();
  const std::vector<float> output = enhancerOver({session}).enhance(input);
  ASSERT_EQ(output.size(), input.size());
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float v) { return std::isfinite(v); }));
  for (const auto &call : session->calls()) {
    EXPECT_TRUE(
        std::all_of(call.spec.begin(), call.spec.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(
        std::all_of(call.erb.begin(), call.erb.end(), [](float v) { return std::isfinite(v); }));
  }
  // The NaN became 0: the session returned the spectrum as given, so the sample reads 0.
  EXPECT_NEAR(output[100], 0.0f, 1e-5);
  // The neighbour keeps its value, which shows that the one bad sample was replaced and not the
  // frames around it.
  EXPECT_NEAR(output[101], input[101], 1e-5);
}

// Two ways to have nothing to do: no samples although there is a session, and samples without a
// session.
TEST(SonvelEnhancerTests, NothingToDoGivesTheSamplesBackUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto session = std::make_shared<RecordingSession>();
  int callbacks = 0;
  const auto count = [&](double) { ++callbacks; };

  EXPECT_TRUE(enhancerOver({session}).enhance({}, nullptr, count, count).empty());
  const std::vector<float> withNaN{0.5f, nan, 0.25f};
  const std::vector<float> back = enhancerOver({}).enhance(withNaN, nullptr, count, count);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], 0.5f);
  // Without a session the NaN stays a NaN. It becomes 0 only when a model is run, so callers
  // cannot count on finite output here.
  EXPECT_TRUE(std::isnan(back[1]));
  EXPECT_EQ(session->callCount(), 0);
  // Neither progress callback fires, not even with a final 1.0, so a caller must go by the return
  // of `enhance`.
  EXPECT_EQ(callbacks, 0);
}

} // namespace
} // namespace vkl
