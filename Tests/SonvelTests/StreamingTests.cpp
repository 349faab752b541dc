/*
 * Runs `enhanceStreaming` from file to file and checks the written audio, the Result, the progress
 * reports and what stays on the disk. Inputs are 16-bit WAVs in a work folder; they pass through a
 * RecordingSession, which echoes the audio, or through a tiny model, and the outputs are decoded
 * again. TMPDIR names a folder of the fixture's own while a test runs, so a forgotten scratch file
 * shows up there. Expected numbers rest on chunks of 960,000 frames (20 s at 48 kHz), later ones
 * fed together with the 4 s before them.
 */
#include "AudioDSP/Loudness.hpp"
#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/Resample.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "RecordingSession.hpp"
#include "Sonvel/SonvelError.hpp"
#include "TinySonvelFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace vkl {
namespace streaming_tests {
namespace {

using sonveltest::RecordingSession;
using sonveltest::unmastered;

// Time steps per window. `call.erb` is indexed as 4 by 32 by 200 with time running fastest, so one
// prediction holds up to 4 * 200 = 800 columns.
constexpr int64_t kFrames = 200;

// Feature columns the model saw in a prediction: a column with any non-zero ERB value. An
// enhancer call over L samples feeds ⌈L/480⌉ of them.
int64_t featureColumns(const RecordingSession::Call &call) {
  // Unused, all-zero places in a partly filled prediction are not counted, but neither would
  // digital silence be, so the audio must be noise or the like.
  int64_t columns = 0;
  for (int64_t b = 0; b < 4; ++b)
    for (int64_t t = 0; t < kFrames; ++t)
      for (int64_t j = 0; j < 32; ++j)
        if (call.erb[size_t((b * 32 + j) * kFrames + t)] != 0.0f) {
          ++columns;
          break;
        }
  return columns;
}

// Different sizes are recorded as a failure, yet the common part is still compared, so neither
// vector is read past its end.
double worstDifference(const std::vector<float> &a, const std::vector<float> &b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  return worst;
}

// Gives each test a work folder for input and output and a separate scratch folder; GoogleTest
// builds a new object per test, so no file carries over.
class Streaming : public sonveltest::TinySonvelModels {
protected:
  // Scratch files go to a folder of the test's own, so that leftovers can be seen.
  Streaming() : tmpdir_("TMPDIR", scratchFolder_.path()) {}

  // A 16-bit WAV of interleaved samples in the work folder.
  std::string writeInput(const std::string &name, const std::vector<float> &samples, int rate,
                         int channels = 1) {
    const std::string path = work_.file(name);
    fixtures::writeFile(path, fixtures::pcm16WAV(samples, rate, channels));
    return path;
  }
  std::vector<std::string> scratchFiles() const {
    return fixtures::filesWithPrefix(scratchFolder_.path(), "sonvel-stream-");
  }
  std::vector<std::string> workFiles() const { return fixtures::filesWithPrefix(work_.path(), ""); }

  // Declared ahead of the TMPDIR change, so this folder lies outside the scratch folder and its
  // files never mix with scratch files.
  fixtures::TemporaryFolder work_;

private:
  // Must stay declared before `tmpdir_`, whose value is this folder's path. Destruction runs the
  // other way, so TMPDIR is restored before the folder it named is deleted.
  fixtures::TemporaryFolder scratchFolder_;
  fixtures::ScopedEnvironmentVariable tmpdir_;
};

TEST_F(Streaming, ChunksAfterAFourSecondPrefix) {
  struct Case {
    const char *name;
    size_t frames;
    size_t firstCallPredictions; // of the first 960,000-frame chunk, or the whole recording
    std::vector<int64_t> columnsPerChunk;
  };
  // A full chunk is 960,000 / 480 = 2000 columns, which takes 3 predictions at 800 each; 480,000
  // frames make 1000 columns and take 2. One frame more gives a second chunk of ⌈192,001 / 480⌉ =
  // 401 columns. 1,104,000 frames leave 144,000, which with the 192,000 before them make 700. Both
  // fit into one further prediction.
  const Case cases[] = {
      {"10 s: one chunk", 480000, 2, {1000}},
      {"exactly one chunk", 960000, 3, {2000}},
      {"one frame more: a 1-frame chunk after 192,000 frames", 960001, 3, {2000, 401}},
      {"23 s: 3 s after the last 4 s", 1104000, 3, {2000, 700}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> samples =
        fixtures::noise(double(c.frames) / 48000, 48000, 0.3f, 1, unsigned(c.frames));
    // The frame count went through seconds and back; a frame lost to rounding would turn the
    // 960,001 case into the one before it.
    ASSERT_EQ(samples.size(), c.frames);
    const std::string input = writeInput("in.wav", samples, 48000);
    const std::string output = work_.file("out.wav");
    auto session = std::make_shared<RecordingSession>();
    Sonvel sonvel(Sonvel::ModelAssets(session, Sonvel::ModelVariant::sonvelStudio));
    const Sonvel::Result result = sonvel.enhanceStreaming(input, output, unmastered());

    const auto calls = session->calls();
    int64_t first = 0, second = 0;
    for (size_t i = 0; i < calls.size(); ++i)
      (i < c.firstCallPredictions ? first : second) += featureColumns(calls[i]);
    EXPECT_EQ(first, c.columnsPerChunk[0]);
    EXPECT_EQ(second, c.columnsPerChunk.size() > 1 ? c.columnsPerChunk[1] : 0);
    EXPECT_EQ(calls.size(), c.firstCallPredictions + (c.columnsPerChunk.size() > 1 ? 1 : 0));

    // Mastering off: the output is the (echoed) input, within 16-bit error.
    const auto written = AudioIO::decodeChannels(output, 48000);
    ASSERT_EQ(written.size(), 1u);
    // Compared with the decoded input and not with `samples`, so that the rounding in the 16-bit
    // input file does not count as an error of the run.
    EXPECT_LT(worstDifference(written[0], AudioIO::decodeChannels(input, 48000)[0]), 1.5 / 32767);
    EXPECT_TRUE(result.channels.empty());
    EXPECT_EQ(result.sampleRate, 48000);
    EXPECT_EQ(result.durationSec, double(c.frames) / 48000);
    EXPECT_EQ(result.phaseTimings, Sonvel::PhaseTimings());
    EXPECT_FALSE(result.measuredLUFS.has_value());
    EXPECT_FALSE(result.measuredTruePeakDBFS.has_value());
    EXPECT_EQ(result.modelVariant, Sonvel::ModelVariant::sonvelStudio);
    EXPECT_TRUE(scratchFiles().empty());
    // The next case uses the same names, and an output that already has content is refused.
    std::filesystem::remove(input);
    std::filesystem::remove(output);
  }
}

// The raw floats between the passes live only behind a descriptor, so no signal or crash can
// leave them on the disk; nothing stays listed for a signal once the output is whole.
TEST_F(Streaming, TheScratchFileIsNeverOnTheDisk) {
  const std::vector<float> samples = fixtures::tone(440, 2.0, 48000, 0.3f);
  const std::string input = writeInput("in.wav", samples, 48000);
  const std::string output = work_.file("out.wav");
  Sonvel sonvel(Sonvel::ModelAssets(std::make_shared<RecordingSession>(),
                                    Sonvel::ModelVariant::sonvelStudio));
  // Shows that the check inside the callback really ran; without the count it could pass by never
  // being reached.
  int enhancingReports = 0;
  sonvel.enhanceStreaming(input, output, unmastered(), [&](const Sonvel::Progress &progress) {
    if (progress.phase != Sonvel::Phase::enhancing || progress.fraction <= 0)
      return;
    ++enhancingReports;
    EXPECT_TRUE(scratchFiles().empty());
  });
  EXPECT_GT(enhancingReports, 0);
  EXPECT_TRUE(SignalCleanup::listed().empty());
  EXPECT_TRUE(std::filesystem::exists(output));
}

// The two tones tell the channels apart: after a swap or a downmix, at least one output channel
// would miss its 300 or 700 Hz. 88,200 input frames become about 96,000; as the resampler may be
// off by 2, the duration is checked against the frames written and not against 2.0.
TEST_F(Streaming, PreservedStereoAt44100ComesOutAt48000) {
  const std::vector<float> interleaved = fixtures::channelTones({300, 700}, 2.0, 44100, 0.3f);
  const std::string input = writeInput("stereo.wav", interleaved, 44100, 2);
  const std::string output = work_.file("stereo-out.wav");
  const Sonvel::Result result =
      studio().enhanceStreaming(input, output, unmastered(1.0, Sonvel::ChannelMode::preserve));
  const auto written = AudioIO::decodeChannels(output, 48000);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NEAR(double(written[0].size()), 96000, 2);
  EXPECT_EQ(result.durationSec, double(written[0].size()) / 48000);
  EXPECT_NEAR(fixtures::dominantFrequency(written[0], 48000), 300, 10);
  EXPECT_NEAR(fixtures::dominantFrequency(written[1], 48000), 700, 10);
}

// Streaming must treat 0.9995 exactly like 1.0, although `enhance` in memory does blend at that
// strength. A blend would not vanish in 16-bit rounding: 0.0005 of a 0.3 tone is 0.00015, about 5
// steps of 1/32767.
TEST_F(Streaming, StrengthJustBelowOneIsNotBlended) {
  std::vector<float> x = fixtures::tone(500, 1.0, 48000, 0.3f);
  const std::vector<float> high = fixtures::tone(15000, 1.0, 48000, 0.3f);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] += high[i];
  const std::string input = writeInput("mixed.wav", x, 48000);
  Sonvel sonvel = natural();
  sonvel.enhanceStreaming(input, work_.file("full.wav"), unmastered(1.0));
  sonvel.enhanceStreaming(input, work_.file("almost.wav"), unmastered(0.9995));
  sonvel.enhanceStreaming(input, work_.file("half.wav"), unmastered(0.5));
  const auto full = AudioIO::decodeChannels(work_.file("full.wav"), 48000)[0];
  EXPECT_EQ(AudioIO::decodeChannels(work_.file("almost.wav"), 48000)[0], full);
  // Proves that the model changes this input, without which the equality above would hold for any
  // strength.
  EXPECT_GT(worstDifference(AudioIO::decodeChannels(work_.file("half.wav"), 48000)[0], full), 0.05);
}

TEST_F(Streaming, MastersInTheSecondPass) {
  std::vector<float> tone = fixtures::tone(1000, 3.0, 48000, 0.1f);
  const double measured = *Loudness::integratedLUFS(tone, 48000);
  // Loudness follows gain dB for dB, so one measurement is enough: a tone measured at -23 LUFS
  // would be scaled by 10^(-2/20), about 0.794.
  for (float &s : tone)
    s *= static_cast<float>(std::pow(10.0, (-25 - measured) / 20.0));
  const std::string input = writeInput("quiet.wav", tone, 48000);
  const std::string output = work_.file("mastered.wav");
  auto session = std::make_shared<RecordingSession>();
  session->keepCalls = false;
  Sonvel sonvel(Sonvel::ModelAssets(session, std::nullopt));
  const Sonvel::Result result = sonvel.enhanceStreaming(input, output, Sonvel::Options::defaults());
  ASSERT_TRUE(result.measuredLUFS.has_value());
  // The reported loudness is that before mastering; the file written is 6 dB louder, at -19.
  EXPECT_NEAR(*result.measuredLUFS, -25, 0.1);
  ASSERT_TRUE(result.measuredTruePeakDBFS.has_value());
  const auto written = AudioIO::decodeChannels(output, 48000)[0];
  EXPECT_NEAR(*Loudness::integratedLUFS(written, 48000), -19, 0.15);
  EXPECT_EQ(written.size(), tone.size());

  const std::string silent = writeInput("silent.wav", std::vector<float>(48000, 0.0f), 48000);
  const Sonvel::Result quiet =
      sonvel.enhanceStreaming(silent, work_.file("silent-out.wav"), Sonvel::Options::defaults());
  EXPECT_FALSE(quiet.measuredLUFS.has_value());
  // A peak of 0 is -infinity in decibels, so silence still has a peak to report but no loudness.
  EXPECT_EQ(quiet.measuredTruePeakDBFS, -std::numeric_limits<double>::infinity());
}

TEST_F(Streaming, ProgressBeforeDuringAndAfterThePasses) {
  const std::string input = writeInput("long.wav", fixtures::noise(45.0, 48000, 0.2f, 1, 3), 48000);
  auto session = std::make_shared<RecordingSession>();
  session->keepCalls = false;
  Sonvel sonvel(Sonvel::ModelAssets(session, std::nullopt));
  std::mutex lock;
  std::vector<Sonvel::Progress> reports;
  sonvel.enhanceStreaming(input, work_.file("long-out.wav"), unmastered(),
                          [&](const Sonvel::Progress &p) {
                            // Guards `reports` in case the callback runs on another thread; the
                            // reads below come after the call has returned and need no lock.
                            const std::lock_guard guard(lock);
                            reports.push_back(p);
                          });
  using P = Sonvel::Phase;
  std::vector<Sonvel::Progress> rest;
  for (const auto &p : reports)
    if (p.phase != P::loadingModel)
      rest.push_back(p);
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(reports.front(), (Sonvel::Progress{P::loadingModel, 0}));
  EXPECT_EQ(rest[0], (Sonvel::Progress{P::analyzing, 1}));
  EXPECT_EQ(rest[1], (Sonvel::Progress{P::enhancing, 0}));
  EXPECT_EQ(rest.back(), (Sonvel::Progress{P::enhancing, 1}));
  // Three chunks (20 s, 20 s, 5 s), one report each, rising.
  ASSERT_EQ(rest.size(), 6u);
  // The chunks end at 20/45, 40/45 and 1. The sixth entry is one more report at the end, so 1
  // comes twice and equal neighbours must be allowed.
  for (size_t i = 2; i < rest.size(); ++i) {
    EXPECT_EQ(rest[i].phase, P::enhancing);
    EXPECT_GE(rest[i].fraction, rest[i - 1].fraction);
  }
  EXPECT_NEAR(rest[2].fraction, 20.0 / 45.0, 1e-9);
}

TEST_F(Streaming, FailuresAndCancellationLeaveNothingBehind) {
  const std::vector<float> samples = fixtures::noise(25.0, 48000, 0.2f, 1, 6);
  struct Case {
    const char *name;
    int64_t failFromCall;
    bool cancelAfterFirstChunk;
    std::string message;
  };
  // 25 s are one full chunk and 5 s more. The first chunk takes 3 predictions (2000 columns at 800
  // each), so call 4 belongs to the second.
  const Case cases[] = {
      {"the second chunk's prediction fails", 4, false, "recorded failure on call 4"},
      {"cancelled between chunks", 0, true, "speech enhancement was cancelled"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = writeInput("in.wav", samples, 48000);
    const std::string output = work_.file("out.m4a");
    auto session = std::make_shared<RecordingSession>();
    session->failFromCall = c.failFromCall;
    session->keepCalls = false;
    Sonvel sonvel(Sonvel::ModelAssets(session, std::nullopt));
    std::stop_source stop;
    // The enhancing report at 0 comes before any chunk is done and is passed over; the first one
    // above 0 stands at 20/25 = 0.8, with the last 5 s still to do.
    const auto progress = [&](const Sonvel::Progress &p) {
      if (c.cancelAfterFirstChunk && p.phase == Sonvel::Phase::enhancing && p.fraction > 0)
        stop.request_stop();
    };
    try {
      sonvel.enhanceStreaming(input, output, Sonvel::Options::defaults(), progress,
                              stop.get_token());
      ADD_FAILURE() << "no failure";
    } catch (const std::exception &e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(scratchFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_EQ(workFiles(), std::vector<std::string>{"in.wav"});
    std::filesystem::remove(input);
  }
}

TEST_F(Streaming, NeverWritesOverTheInputOrAFileWithContent) {
  const std::vector<float> samples = fixtures::tone(440, 0.5, 48000, 0.3f);
  const std::string input = writeInput("voice.wav", samples, 48000);
  const std::vector<std::uint8_t> original = fixtures::readFile(input);
  // A hard link is a second name with no link to resolve, so comparing paths, even resolved ones,
  // would not recognise it as the input.
  std::filesystem::create_symlink(input, work_.file("link.wav"));
  std::filesystem::create_hard_link(input, work_.file("hard.wav"));
  Sonvel sonvel = studio();
  for (const char *name : {"voice.wav", "link.wav", "hard.wav"}) {
    SCOPED_TRACE(name);
    try {
      sonvel.enhanceStreaming(input, work_.file(name), unmastered());
      ADD_FAILURE() << "no failure";
    } catch (const SonvelError &e) {
      EXPECT_EQ(e.detail(), "output is the input file");
    }
    // Checked after each attempt, as a refusal that came after opening the output could already
    // have emptied the input.
    EXPECT_EQ(fixtures::readFile(input), original);
  }

  const std::string taken = work_.file("taken.wav");
  fixtures::writeFile(taken, {1, 2, 3});
  EXPECT_THROW(sonvel.enhanceStreaming(input, taken, unmastered()), std::exception);
  EXPECT_EQ(fixtures::readFile(taken), (std::vector<std::uint8_t>{1, 2, 3}));

  // An empty file reserves the name and is replaced by the result.
  const std::string reserved = work_.file("reserved.wav");
  fixtures::writeFile(reserved, {});
  sonvel.enhanceStreaming(input, reserved, unmastered());
  EXPECT_EQ(AudioIO::decodeChannels(reserved, 48000)[0].size(), samples.size());
  EXPECT_TRUE(scratchFiles().empty());
}

} // namespace
} // namespace streaming_tests
} // namespace vkl
