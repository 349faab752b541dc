// The speech facade: its turn order, boosters, progress, word clamping and errors over a fake
// engine, then the tiny model from a folder and from the local hub.
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/WAV.hpp"
#include "FakeEngine.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sayla/Live.hpp"
#include "Sayla/Sayla.hpp"
#include "Sayla/SaylaError.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace vkl {
namespace {

using sayla::PipelineOutput;
using sayla::Word;
using sayla::testing::BoosterSeen;
using sayla::testing::EngineLog;
using sayla::testing::EngineScript;
using sayla::testing::FakeEngine;
using Words = std::vector<Word>;

// The log is shared: the test keeps one pointer while the facade owns the engine that holds the
// other, so a test can still inspect runs it cannot reach through the facade. The log must be
// declared before the facade, because members are built in declaration order and the engine
// receives a copy of this pointer. Without a script, a run gives an empty transcript.
struct FakeFacade {
  explicit FakeFacade(EngineScript script = {})
      : log(std::make_shared<EngineLog>()),
        sayla(std::make_unique<FakeEngine>(log, std::move(script))) {}
  std::shared_ptr<EngineLog> log;
  Sayla sayla;
};

// An engine that answers with fixed words.
EngineScript answering(Words words) {
  // The words are captured by copy because the engine stores the script and runs it long after
  // this function has returned.
  return [words](const std::vector<float> &, const std::function<void(double)> &) {
    PipelineOutput output;
    // The separator depends on the text gathered so far, so "early", "edge" and "after" give
    // "early edge after" with no leading space.
    for (const Word &word : words)
      output.text += (output.text.empty() ? "" : " ") + word.text;
    output.words = words;
    return output;
  };
}

// An empty detail skips the message check and leaves just the error case to compare. An exception
// of another type is not caught here and fails the test through the test framework.
void expectInvalidAudio(const std::function<void()> &call, const std::string &detail) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const SaylaError &error) {
    EXPECT_EQ(error.errorCase(), SaylaErrorCase::invalidAudio);
    if (!detail.empty()) {
      EXPECT_EQ(error.detail(), detail);
    }
  }
}

TEST(FacadeTests, ConcurrentTranscriptionsRunOneAtATimeInArrivalOrder) {
  FakeFacade facade;
  // Set without the lock because no caller thread exists yet. From here each run that starts
  // records itself and then blocks inside the engine.
  facade.log->held = true;
  std::vector<std::jthread> callers;
  // Each caller's samples carry its number.
  const auto start = [&](float tag) {
    // The tag is captured by value since it is a parameter that is gone once the lambda returns,
    // while the thread may read it later. The facade is captured by reference and outlives the
    // threads, which are joined before the test body ends.
    callers.emplace_back([&, tag] { facade.sayla.transcribe(std::vector<float>(1600, tag)); });
  };
  // Polls for up to about 10 s, then compares for equality, so both a missing waiter and one too
  // many fail the assertion.
  const auto waitForWaiters = [&](std::size_t count) {
    for (int i = 0; i < 10000 && facade.sayla.waitingCount() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return facade.sayla.waitingCount() == count;
  };
  start(1);
  // Caller 1 must be inside the engine before caller 2 starts, and caller 2 must be counted as
  // waiting before caller 3 starts. Without these steps the thread scheduler would decide the
  // arrival order and the tags below would prove nothing.
  ASSERT_TRUE(facade.log->waitForStarts(1));
  start(2);
  ASSERT_TRUE(waitForWaiters(1));
  start(3);
  ASSERT_TRUE(waitForWaiters(2));
  EXPECT_EQ(facade.log->started.size(), 1u) << "the later calls wait for the pipeline";
  facade.log->release();
  // Destroying a jthread joins it, so all three calls have returned here and the log can be read
  // without its lock.
  callers.clear();

  ASSERT_EQ(facade.log->started.size(), 3u);
  // The tags 1, 2 and 3 were handed out in order of arrival, so run i must carry the value i + 1.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(facade.log->started[i].samples.front(), static_cast<float>(i + 1));
  // The entries are indices into the started runs: 0, 1, 2 means each run ended in the order it
  // began. Order alone would not rule out two runs inside the engine at once, hence the separate
  // overlap flag.
  EXPECT_EQ(facade.log->finished, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_FALSE(facade.log->overlapped);
  EXPECT_EQ(facade.sayla.waitingCount(), 0u);
}

TEST(FacadeTests, TheBoosterOfOneRequestNeverReachesTheNext) {
  FakeFacade facade(answering({{"tone", 0.1, 0.2}}));
  const std::vector<float> samples(1600, 0.1f);
  // The order is start bonus, continue bonus, partial bonus, margin. The same four values are
  // expected for one phrase and for two.
  const BoosterSeen expected{2.5f, 4, 4, 6};
  struct Case {
    const char *name;
    std::vector<std::string> vocabulary;
    std::optional<BoosterSeen> booster;
  };
  // The order of the cases matters, as they share one facade: "none" follows a request with
  // phrases, so a booster left behind would show up in its run, and "again" shows that removal
  // does not prevent a new installation.
  const Case cases[] = {
      {"phrases", {"tone", "ticks"}, expected},
      {"none", {}, std::nullopt},
      {"again", {"tone"}, expected},
      {"only white space gives no booster", {"  "}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    facade.sayla.transcribe(samples, c.vocabulary);
    // The run's entry holds the booster as it was when the engine started, while the log's
    // installed field shows the state now that the call has returned. Both are needed to see
    // installation and removal.
    EXPECT_EQ(facade.log->started.back().booster, c.booster);
    EXPECT_FALSE(facade.log->installed) << "removed after the call";
  }
}

TEST(FacadeTests, AFailedTranscriptionLeavesTheFacadeUsable) {
  int calls = 0;
  FakeFacade facade([&](const std::vector<float> &, const std::function<void(double)> &) {
    // The first call throws before it reports progress, and later calls succeed. The counter is
    // captured by reference so that it survives from one call to the next.
    if (++calls == 1)
      throw SaylaError::invalidModel("scripted");
    return PipelineOutput{"ok", {{"ok", 0, 0.05}}};
  });
  std::vector<double> fractions;
  const auto record = [&](const Sayla::Progress &p) { fractions.push_back(p.fractionCompleted); };
  try {
    // The vocabulary makes the facade install a booster before the failing run, which gives the
    // check for its removal something to detect.
    facade.sayla.transcribe(std::vector<float>(1600, 0.1f), {"tone"}, record);
    ADD_FAILURE() << "no error";
  } catch (const SaylaError &error) {
    EXPECT_EQ(error.errorCase(), SaylaErrorCase::invalidModel) << "passes through unchanged";
    EXPECT_STREQ(error.what(), "invalid model: scripted");
  }
  EXPECT_TRUE(fractions.empty()) << "a failed run ends without the final 1.0";
  EXPECT_FALSE(facade.log->installed);
  const Sayla::Result result = facade.sayla.transcribe(std::vector<float>(1600, 0.1f));
  EXPECT_EQ(result.text, "ok");
  // The second request has no vocabulary, so a booster here could come just from the failed one.
  EXPECT_FALSE(facade.log->started.back().booster);
}

TEST(FacadeTests, WordsAreClampedToTheDuration) {
  FakeFacade facade(answering({{"early", 1.0, 2.0}, {"edge", 12.0, 12.4}, {"after", 12.5, 12.8}}));
  // 196,800 samples at 16,000 per second are 12.3 s. The word "edge" keeps its start at 12.0 and
  // has its end pulled from 12.4 to 12.3, while "after", at 12.5 to 12.8, collapses to an empty
  // span at 12.3.
  const std::vector<float> samples(196800, 0.1f); // 12.3 s
  const Sayla::Result result = facade.sayla.transcribe(samples);
  EXPECT_DOUBLE_EQ(result.duration, 12.3);
  ASSERT_EQ(result.words.size(), 3u);
  EXPECT_EQ(result.words[0], (Word{"early", 1.0, 2.0}));
  EXPECT_EQ(result.words[1].start, 12.0);
  EXPECT_EQ(result.words[1].end, result.duration);
  EXPECT_EQ(result.words[2].start, result.duration) << "a word wholly after the end";
  EXPECT_EQ(result.words[2].end, result.duration);
  // Clamping changes times and leaves the transcript alone: even the word with no remaining length
  // stays in the text and in the word list.
  EXPECT_EQ(result.text, "early edge after");
  EXPECT_GE(result.processingTime, 0.0);
}

TEST(FacadeTests, TheRealTimeFactorIsDurationOverProcessingTime) {
  struct Case {
    const char *name;
    double duration, processingTime, factor;
  };
  // 60 s of audio handled in 2 s gives 60 / 2 = 30. A processing time of zero must give 0 instead
  // of a division by zero.
  const Case cases[] = {
      {"60 s in 2 s", 60, 2, 30},
      {"no processing time", 60, 0, 0},
      {"no audio", 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Sayla::Result result{"", {}, c.duration, c.processingTime};
    EXPECT_EQ(result.realtimeFactor(), c.factor);
  }
}

TEST(FacadeTests, ProgressIsClampedAndEndsAtOne) {
  FakeFacade facade([](const std::vector<float> &, const std::function<void(double)> &progress) {
    // The reports cover a value below the range, a NaN, a value above it and a step backwards.
    for (double f : {-0.5, std::nan(""), 0.3, 1.7, 0.9})
      progress(f);
    return PipelineOutput{};
  });
  std::vector<double> fractions;
  facade.sayla.transcribe(std::vector<float>(1600, 0.1f), {}, [&](const Sayla::Progress &p) {
    fractions.push_back(p.fractionCompleted);
  });
  // -0.5 and NaN become 0 and 1.7 becomes 1, but 0.9 after 1 is passed on, so callers must not
  // assume that progress rises steadily. The sixth value is the 1.0 the facade adds itself when
  // the run has succeeded.
  EXPECT_EQ(fractions, (std::vector<double>{0, 0, 0.3, 1, 0.9, 1.0}));
}

TEST(FacadeTests, NoSamplesAndAudioOfNoDuration) {
  FakeFacade silent;
  // Both overloads, with and without a sample rate, must refuse an empty vector with the same
  // detail.
  expectInvalidAudio([&] { silent.sayla.transcribe(std::vector<float>()); }, "no samples");
  expectInvalidAudio([&] { silent.sayla.transcribe(std::vector<float>(), 8000.0); }, "no samples");
  EXPECT_TRUE(silent.log->started.empty()) << "refused before the pipeline is touched";

  // Silence of some duration is an empty transcript, not an error.
  const Sayla::Result quiet = silent.sayla.transcribe(std::vector<float>(8000, 0.0f));
  EXPECT_TRUE(quiet.text.empty());
  EXPECT_TRUE(quiet.words.empty());
  EXPECT_DOUBLE_EQ(quiet.duration, 0.5);

  // A stream announced with no duration that yields no words fails after the last report.
  std::vector<double> fractions;
  // The ten samples are there to be read, but the call below announces a duration of 0. The
  // announced duration together with the empty transcript causes the error, not a lack of samples.
  sayla::ArrayAudioStream empty(std::vector<float>(10, 0.0f));
  expectInvalidAudio(
      [&] {
        silent.sayla.transcribe(empty, 0.0, {}, [&](const Sayla::Progress &p) {
          fractions.push_back(p.fractionCompleted);
        });
      },
      "no samples");
  // The run itself succeeds, so the closing 1.0 is sent before the empty result is refused. A
  // caller can therefore see 1.0 and still get an error.
  EXPECT_EQ(fractions, (std::vector<double>{1.0}));
  // A new stream is needed because the engine reads a stream to its end. A NaN duration is treated
  // like no duration.
  sayla::ArrayAudioStream unknown(std::vector<float>(10, 0.0f));
  expectInvalidAudio([&] { silent.sayla.transcribe(unknown, std::nan("")); }, "no samples");

  // With words, a duration of 0 is fine: every word is clamped to 0.
  FakeFacade speaking(answering({{"a", 0.1, 0.2}}));
  sayla::ArrayAudioStream some(std::vector<float>(10, 0.0f));
  const Sayla::Result result = speaking.sayla.transcribe(some, 0.0);
  EXPECT_EQ(result.words, (Words{{"a", 0, 0}}));
}

TEST(FacadeTests, SamplesAtAnotherRateAreResampledAndBadRatesRefused) {
  FakeFacade facade;
  std::vector<float> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<float>(i) / 48000.0f;
  const Sayla::Result resampled = facade.sayla.transcribe(ramp, 48000.0);
  EXPECT_EQ(facade.log->started.back().samples.size(), 16000u);
  // Going from 48 kHz to 16 kHz moves three input samples per output sample, so output 100 lines
  // up with input 300. On a straight ramp, interpolation between neighbours gives the same value
  // as picking that sample.
  EXPECT_FLOAT_EQ(facade.log->started.back().samples[100], ramp[300]);
  EXPECT_DOUBLE_EQ(resampled.duration, 1.0);
  facade.sayla.transcribe(ramp, 16000.0);
  EXPECT_EQ(facade.log->started.back().samples, ramp) << "at the model rate: unchanged";
  EXPECT_EQ(facade.sayla.sampleRate(), 16000.0);

  struct Case {
    const char *name;
    std::size_t count;
    double rate;
  };
  // The last case has a usable rate but too much output: 200,000 samples at 1 Hz would become
  // 200,000 × 16,000 = 3.2 billion, past 2^31, which is about 2.147 billion.
  const Case cases[] = {
      {"zero", 100, 0},           {"negative", 100, -16000},
      {"NaN", 100, std::nan("")}, {"infinite", 100, std::numeric_limits<double>::infinity()},
      {"1e-300", 100, 1e-300},    {"just below 1 Hz", 100, 0.999},
      {"2 MHz", 100, 2e6},        {"past 2^31 samples after resampling", 200000, 1.0},
  };
  const std::size_t before = facade.log->started.size();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectInvalidAudio([&] { facade.sayla.transcribe(std::vector<float>(c.count, 0.1f), c.rate); },
                       "");
  }
  // An unchanged count shows that each bad rate was refused before the engine ran.
  EXPECT_EQ(facade.log->started.size(), before);
  // The edges of the range are usable.
  facade.sayla.transcribe(std::vector<float>(100, 0.1f), 1.0);
  // At 1 Hz, 100 samples last 100 s and become 100 × 16,000 = 1,600,000. At 1 MHz, 1,000 samples
  // last 1 ms and become 16.
  EXPECT_EQ(facade.log->started.back().samples.size(), 1600000u);
  facade.sayla.transcribe(std::vector<float>(1000, 0.1f), 1e6);
  EXPECT_EQ(facade.log->started.back().samples.size(), 16u);
}

TEST(FacadeTests, DeclaredDataPerDeliverable) {
  struct Case {
    const char *name;
    Deliverable deliverable;
    const char *revision;
  };
  const Case cases[] = {
      {"velkor", Deliverable::velkor, "v0.4.0"},
      {"worker", Deliverable::worker, "v0.5.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SaylaModel &declaration = SaylaModel::forDeliverable(c.deliverable);
    const ModelDistribution distribution = Sayla::distribution(declaration);
    EXPECT_EQ(distribution.repo, "velkor-labs/sayla");
    EXPECT_EQ(distribution.revision, c.revision);
    EXPECT_EQ(distribution.files, declaration.files());
    EXPECT_EQ(distribution.runtimeFiles, declaration.runtimeFiles());
  }
  // Addresses are compared, so the process must refer to the very same declaration object and not
  // to an equal copy.
  EXPECT_EQ(&Sayla::processDeclaration(), &SaylaModel::velkor());
  setCurrentDeliverable(Deliverable::worker);
  EXPECT_EQ(&Sayla::processDeclaration(), &SaylaModel::worker());
  // The current deliverable is state of the whole process. It must go back to velkor, or later
  // tests in this process that rely on the default declaration would look for the worker's
  // revision.
  setCurrentDeliverable(Deliverable::velkor);

  const std::set<std::string> languages = {"bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                                           "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl",
                                           "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
  EXPECT_EQ(Sayla::supportedLanguages(), languages);
  EXPECT_EQ(Sayla::supportedLanguages().size(), 25u);
}

TEST(FacadeTests, LiveTranscriptionRunsItsPassesOnTheFacade) {
  FakeFacade facade(answering({{"tone", 0.1, 0.4}}));
  // The arguments are the update interval, the commit age and the holdback. With an interval of
  // 0.5 s, the single append below is enough to make a pass due.
  Sayla::LiveConfiguration configuration(0.5, 10.0, 3.0);
  configuration.vocabulary = {"tone"};
  auto live = facade.sayla.liveTranscriber(configuration);
  auto updates = live->updates();
  live->append(std::vector<float>(24000, 0.1f), 48000); // 0.5 s: due at the model rate
  auto first = updates->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tentativeText(), "tone");
  // Finishing runs one more pass over the same buffer and commits what it hears, so two engine
  // runs are expected in all.
  live->finish();
  auto final = updates->next();
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->isFinal);
  EXPECT_EQ(final->committedWords, (Words{{"tone", 0.1, 0.4}}));
  EXPECT_FALSE(updates->next());
  ASSERT_EQ(facade.log->started.size(), 2u);
  // 24,000 samples at 48 kHz become 8,000 at 16 kHz. The booster check below shows that the live
  // vocabulary takes the same route as that of an ordinary request.
  EXPECT_EQ(facade.log->started[0].samples.size(), 8000u);
  EXPECT_EQ(facade.log->started[0].booster, (BoosterSeen{2.5f, 4, 4, 6}));
}

// The tiny speech model: each tone burst is the word "tone" where it begins.
class TinyModelFacadeTests : public ::testing::Test {
protected:
  // The model is written anew for each test into its own scratch folder, which exists by now
  // because members are built before this runs.
  void SetUp() override { speechmodels::writeSpeechModel(scratch_ / "model"); }
  std::filesystem::path model() const { return scratch_ / "model"; }

  modelwriter::ScratchFolder scratch_;
  const std::vector<float> bursts_ = speechmodels::toneBursts({1.0, 3.0}, 0.3, 5.0);
};

void expectToneWordsNear(const Sayla::Result &result, const std::vector<double> &starts) {
  // A fatal assertion in a helper leaves the helper and not the calling test. It is needed here
  // because the loop indexes the words by the expected starts.
  ASSERT_EQ(result.words.size(), starts.size()) << result.text;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.words[i].text, speechmodels::kToneWord);
    EXPECT_NEAR(result.words[i].start, starts[i], 0.1);
    EXPECT_LE(result.words[i].end, result.duration);
  }
}

TEST_F(TinyModelFacadeTests, TranscribesSamplesAndFilesFromAFolder) {
  Sayla sayla(model(), ComputeUnits::cpuOnly);
  EXPECT_EQ(sayla.computeUnits(), ComputeUnits::cpuOnly);
  EXPECT_EQ(sayla.sampleRate(), 16000.0);

  std::vector<double> fractions;
  const Sayla::Result fromSamples = sayla.transcribe(
      bursts_, {}, [&](const Sayla::Progress &p) { fractions.push_back(p.fractionCompleted); });
  expectToneWordsNear(fromSamples, {1.0, 3.0});
  EXPECT_EQ(fromSamples.text, "tone tone");
  EXPECT_DOUBLE_EQ(fromSamples.duration, 5.0);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  for (double f : fractions)
    EXPECT_TRUE(f >= 0 && f <= 1) << f;
  EXPECT_GT(fromSamples.realtimeFactor(), 0);

  // 48 kHz samples are resampled to the same words.
  const auto at48k = speechmodels::toneBursts({1.0, 3.0}, 0.3, 5.0, 48000);
  expectToneWordsNear(sayla.transcribe(at48k, 48000.0), {1.0, 3.0});

  const std::string wav = (scratch_ / "bursts.wav").string();
  const auto bytes = WAV::encode(bursts_, 16000, 1);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading below.
  std::ofstream(wav, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const Sayla::Result fromPath = sayla.transcribe(wav);
  expectToneWordsNear(fromPath, {1.0, 3.0});
  EXPECT_NEAR(fromPath.duration, 5.0, 0.01);
  expectToneWordsNear(sayla.transcribeFile(std::filesystem::path(wav)), {1.0, 3.0});

  expectInvalidAudio([&] { sayla.transcribe((scratch_ / "missing.wav").string()); }, "");
  EXPECT_EQ(sayla.transcribe(bursts_).words, fromSamples.words) << "usable after a failure";
}

TEST_F(TinyModelFacadeTests, AFileWhoseLengthIsOnlyEstimatedKeepsItsWords) {
  Sayla sayla(model(), ComputeUnits::cpuOnly);
  // FFmpeg estimates this ADTS file at about 4 s: a word at 4.4 s would be clamped away.
  const auto bursts = speechmodels::toneBursts({1.0, 4.4}, 0.3, 5.0);
  // A streamed WAV says "unknown" (all ones) for its data size; ADTS carries no length at all.
  // The duration is what was read, so no word is clamped to a wrong estimate.
  const auto body = WAV::encode(bursts, 16000, 1);
  std::vector<std::uint8_t> streamed(body.begin(), body.end());
  // Offsets 4 and 40 are the RIFF size and the data size in a 44-byte WAV header. Each is four
  // bytes wide, so bytes 4 to 7 and 40 to 43 are overwritten.
  for (int at : {4, 40})
    for (int k = 0; k < 4; ++k)
      streamed[static_cast<std::size_t>(at + k)] = 0xFF;
  const std::string wav = (scratch_ / "streamed.wav").string();
  std::ofstream(wav, std::ios::binary)
      .write(reinterpret_cast<const char *>(streamed.data()),
             static_cast<std::streamsize>(streamed.size()));
  const Sayla::Result fromStreamed = sayla.transcribe(wav);
  expectToneWordsNear(fromStreamed, {1.0, 4.4});
  EXPECT_NEAR(fromStreamed.duration, 5.0, 0.01);

  const std::string adts = (scratch_ / "bursts.aac").string();
  AudioIO::write(bursts, 16000, 1, adts, AudioFileFormat::wav());
  const Sayla::Result fromADTS = sayla.transcribe(adts);
  expectToneWordsNear(fromADTS, {1.0, 4.4});
  // AAC pads to whole 1024-sample frames.
  EXPECT_GE(fromADTS.duration, 5.0);
  // 5 s are 80,000 samples, or 78.125 frames. Rounded up, 79 frames make 80,896 samples, about
  // 5.06 s, and the bound leaves room for two more frames.
  EXPECT_LE(fromADTS.duration, 5.2);
}

TEST_F(TinyModelFacadeTests, LiveTranscriptionCommitsEachToneOnce) {
  Sayla sayla(model(), ComputeUnits::cpuOnly);
  auto live = sayla.liveTranscriber();
  auto updates = live->updates();
  // Five one-second pieces at 48 kHz, each making a pass due.
  const auto audio = speechmodels::toneBursts({1.0, 3.0}, 0.3, 5.0, 48000);
  for (std::size_t piece = 0; piece < 5; ++piece) {
    live->append({audio.begin() + static_cast<std::ptrdiff_t>(piece * 48000),
                  audio.begin() + static_cast<std::ptrdiff_t>((piece + 1) * 48000)},
                 48000);
    // Waiting for the update before the next append keeps one pass per piece. Otherwise several
    // pieces could fall into one pass and fewer updates would arrive than the loop expects.
    ASSERT_TRUE(updates->next());
  }
  live->finish();
  const auto final = updates->next();
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->isFinal);
  EXPECT_EQ(final->text(), "tone tone");
  ASSERT_EQ(final->committedWords.size(), 2u);
  EXPECT_NEAR(final->committedWords[0].start, 1.0, 0.1);
  EXPECT_NEAR(final->committedWords[1].start, 3.0, 0.1);
  EXPECT_FALSE(updates->next());
}

TEST_F(TinyModelFacadeTests, DownloadsFromTheHubAndOpensOnTheNeuralEngineUnits) {
  test::LocalHub hub((scratch_ / "hub").string());
  hub.addFolder("velkor-labs/sayla", "v0.4.0", model().string());
  hub.addFolder("velkor-labs/sayla", "v0.5.0", model().string());
  // Declared after the hub so that it is destroyed first, while the hub it refers to still exists.
  test::DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch_ / "cache").string();

  EXPECT_FALSE(Sayla::isDownloaded(std::nullopt, cacheRoot));
  // Asking whether the model is present must be answered from the cache folder alone.
  EXPECT_EQ(hub.requestCount(), 0u);
  std::vector<DownloadProgress> reports;
  const std::string path = Sayla::download(
      std::nullopt, cacheRoot, [&](const DownloadProgress &p) { reports.push_back(p); });
  EXPECT_NE(path.find("v0.4.0"), std::string::npos) << path;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path) / "decoder.mlmodelc"));
  EXPECT_FALSE(reports.empty());
  EXPECT_TRUE(Sayla::isDownloaded(std::nullopt, cacheRoot));
  EXPECT_FALSE(Sayla::isDownloaded(std::nullopt, cacheRoot, SaylaModel::worker()))
      << "the worker's revision is another snapshot";

  // Clears the requests made by the download, so the count below covers just the construction of
  // the facade.
  hub.clearRequests();
  Sayla sayla(std::nullopt, cacheRoot);
  EXPECT_EQ(hub.requestCount(), 0u) << "the snapshot is complete";
  EXPECT_EQ(sayla.computeUnits(), ComputeUnits::cpuAndNeuralEngine);
  expectToneWordsNear(sayla.transcribe(bursts_), {1.0, 3.0});

  const std::string workerPath = Sayla::download(std::nullopt, cacheRoot, {}, SaylaModel::worker());
  EXPECT_NE(workerPath.find("v0.5.0"), std::string::npos) << workerPath;
  EXPECT_TRUE(Sayla::isDownloaded(std::nullopt, cacheRoot, SaylaModel::worker()));
}

TEST_F(TinyModelFacadeTests, CreationFailuresPropagate) {
  modelwriter::ScratchFolder empty;
  EXPECT_ANY_THROW(Sayla(empty.path(), ComputeUnits::cpuOnly));
  test::LocalHub hub((scratch_ / "hub").string());
  // The local hub has no folders added and the cache is empty, so the constructor has neither a
  // snapshot to open nor one to fetch.
  test::DefaultHubScope useHub(hub);
  EXPECT_ANY_THROW(Sayla(std::nullopt, (scratch_ / "cache").string()))
      << "nothing to download from";
}

} // namespace
} // namespace vkl
