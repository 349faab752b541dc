// Live transcription through a scripted transcribe function: agreement, commit by age, trimming
// at the quietest point, the final pass and the stream of updates.
#include "Sayla/Live.hpp"
#include "Sayla/SaylaError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vkl {
namespace {

using sayla::Word;
using Words = std::vector<Word>;

// The model rate given to each transcriber here. Sample offsets in the tests convert with it:
// sample 120,000 is at 7.5 s, and a 20 ms frame is 320 samples.
constexpr double kRate = 16000;

// Passes that answer from a script: the words of each call in turn (none past the end), or a
// failure where the script holds none. Records what every call was given; while held, calls wait.
class ScriptedPasses {
public:
  explicit ScriptedPasses(std::vector<std::optional<Words>> script = {})
      : script_(std::move(script)) {}

  // The returned function holds a bare pointer to this object, so the object must outlive the
  // transcriber. The tests declare the passes first, which destroys them last.
  LiveTranscriber::TranscribeFunction function() {
    return [this](const std::vector<float> &samples, const std::vector<std::string> &vocabulary) {
      return call(samples, vocabulary);
    };
  }

  // Call this before the append whose pass should block. A call that has already gone past its
  // wait is not stopped.
  void hold() {
    const std::lock_guard lock(lock_);
    held_ = true;
  }
  void resume() {
    {
      // The flag changes under the lock, so a call cannot check it and then miss the notification
      // between its check and its wait.
      const std::lock_guard lock(lock_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` calls have started.
  bool waitForCalls(std::size_t count) {
    // Gives up after 10 s and returns false, so a pass that is not started fails the test instead
    // of hanging it.
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return snapshots_.size() >= count; });
  }
  std::vector<std::vector<float>> snapshots() {
    // Returns a copy made under the lock, because passes append to this list from another thread
    // while the test looks at it.
    const std::lock_guard lock(lock_);
    return snapshots_;
  }
  std::vector<std::vector<std::string>> vocabularies() {
    const std::lock_guard lock(lock_);
    return vocabularies_;
  }

private:
  Sayla::Result call(const std::vector<float> &samples,
                     const std::vector<std::string> &vocabulary) {
    std::unique_lock lock(lock_);
    // The number of calls recorded so far is also this call's place in the script, so it must be
    // read before the snapshot is added.
    const std::size_t index = snapshots_.size();
    snapshots_.push_back(samples);
    vocabularies_.push_back(vocabulary);
    // The call is recorded and announced before it blocks, so a test can learn that a held pass
    // has begun. The wait below gives up the lock, which lets the test read snapshots and resume
    // meanwhile.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    Sayla::Result result;
    if (index < script_.size()) {
      if (!script_[index])
        throw std::runtime_error("scripted failure");
      result.words = *script_[index];
    }
    // Derived from the samples received, so the duration fits the buffer of this pass and not the
    // whole stream: 24,000 samples give 1.5 s.
    result.duration = static_cast<double>(samples.size()) / kRate;
    return result;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::optional<Words>> script_;
  std::vector<std::vector<float>> snapshots_;
  std::vector<std::vector<std::string>> vocabularies_;
  bool held_ = false;
};

// The next update, failing the test rather than hanging when none comes.
std::optional<Sayla::LiveUpdate> nextUpdate(LiveUpdateStream &stream) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto update = stream.tryNext())
      return update;
    // The stream may have received its last update and closed between the attempt above and this
    // check, so one more attempt is made. A closed, drained stream gives no value and adds no
    // failure here; the caller's assertion reports it.
    if (stream.isClosed())
      return stream.tryNext();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no update within 10 s";
  return std::nullopt;
}

// Waits for the stream to end; true when it ended with no update left over.
bool endsWithoutMoreUpdates(LiveUpdateStream &stream) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stream.isClosed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A timeout leaves the stream open and gives false, as does an update still in the queue.
  return stream.isClosed() && !stream.tryNext();
}

// A 440 Hz sine at half amplitude. It has energy throughout, so frames that a test sets to zero
// stand out as the quietest. The sample count is cut to a whole number: 0.01 s gives 160.
std::vector<float> tone(double seconds, double rate = kRate) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] =
        0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
  return samples;
}

TEST(LiveTests, ConfigurationDefaultsAndUpdateTexts) {
  const Sayla::LiveConfiguration defaults;
  EXPECT_EQ(defaults.updateInterval, 1.0);
  EXPECT_EQ(defaults.commitAfter, 10.0);
  EXPECT_EQ(defaults.holdback, 3.0);
  EXPECT_EQ(defaults.agreementTolerance, 0.25);
  EXPECT_TRUE(defaults.vocabulary.empty());
  const Sayla::LiveConfiguration three(0.5, 6.0, 2.0);
  EXPECT_EQ(three.updateInterval, 0.5);
  EXPECT_EQ(three.commitAfter, 6.0);
  EXPECT_EQ(three.holdback, 2.0);
  EXPECT_EQ(three.agreementTolerance, 0.25);
  EXPECT_TRUE(three.vocabulary.empty());

  struct Case {
    const char *name;
    Words committed, tentative;
    std::string committedText, tentativeText, text;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "", "", ""},
      {"both",
       {{"one", 0, 1}, {"two", 1, 2}},
       {{"three", 2, 3}},
       "one two",
       "three",
       "one two three"},
      {"only committed", {{"one", 0, 1}}, {}, "one", "", "one"},
      {"only tentative", {}, {{"a", 0, 1}, {"b", 1, 2}}, "", "a b", "a b"},
      // A sentence end removed at a seam can leave a word of no text; it keeps its spaces.
      {"a word of no text", {{"", 0, 1}, {"and", 1, 2}}, {{"so", 2, 3}}, " and", "so", " and so"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Sayla::LiveUpdate update{c.committed, c.tentative, false};
    EXPECT_EQ(update.committedText(), c.committedText);
    EXPECT_EQ(update.tentativeText(), c.tentativeText);
    EXPECT_EQ(update.text(), c.text);
  }
}

TEST(LiveTests, AgreementIsThePrefixOfEqualTextsAtCloseStarts) {
  // Compared by text and start alone: "fox" may end at 2.1 instead of 2.0 and still agree.
  // Comparison stops at the first mismatch, so with "Quick" in second place the matching "fox"
  // after it does not count.
  const Words previous = {{"the", 1.0, 1.2}, {"quick", 1.3, 1.6}, {"fox", 1.7, 2.0}};
  struct Case {
    const char *name;
    Words fresh;
    std::size_t agreed;
  };
  // In the first case the starts differ by 0.1, 0.1 and 0.25 s, all within the tolerance, whose
  // limit is included. With "the" 0.3 s away the result is 0, although "quick" would match.
  const Case cases[] = {
      {"three agreeing words and a new one",
       {{"the", 1.1, 1.2}, {"quick", 1.2, 1.6}, {"fox", 1.95, 2.1}, {"jumps", 2.2, 2.5}},
       3},
      {"a change of capitals", {{"the", 1.0, 1.2}, {"Quick", 1.3, 1.6}, {"fox", 1.7, 2.0}}, 1},
      {"a change of punctuation", {{"the", 1.0, 1.2}, {"quick,", 1.3, 1.6}}, 1},
      {"a start 0.3 s away", {{"the", 1.3, 1.4}, {"quick", 1.3, 1.6}}, 0},
      {"a start exactly 0.25 s away", {{"the", 1.25, 1.4}}, 1},
      {"no fresh words", {}, 0},
      {"the fresh pass is longer only", {{"the", 1.0, 1.2}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Words agreed = LiveTranscriber::agreedPrefix(previous, c.fresh, 0.25);
    ASSERT_EQ(agreed.size(), c.agreed);
    for (std::size_t i = 0; i < agreed.size(); ++i)
      EXPECT_EQ(agreed[i], c.fresh[i]) << "the newer pass's copy is kept";
  }
  // Canonically equivalent spellings agree: "é" precomposed and as "e" with a combining accent.
  const Words composed = {{"caf\xC3\xA9", 0, 1}};
  const Words decomposed = {{"cafe\xCC\x81", 0.1, 1}};
  EXPECT_EQ(LiveTranscriber::agreedPrefix(composed, decomposed, 0.25).size(), 1u);
  // An empty earlier pass leaves nothing to agree with, the situation of the first pass on a
  // stream.
  EXPECT_TRUE(LiveTranscriber::agreedPrefix({}, decomposed, 0.25).empty());
}

TEST(LiveTests, QuietestPointIsTheCentreOfTheQuietestFrame) {
  // Each number is the first sample of a 320-sample silence. The offsets lie a whole number of
  // frames from the start of the search: 120,000 is 112,000 + 25 × 320, where 112,000 is 7 s.
  const auto withSilence = [](double seconds, std::vector<std::int64_t> silentFrames) {
    std::vector<float> samples = tone(seconds);
    for (std::int64_t first : silentFrames)
      std::fill_n(samples.begin() + first, 320, 0.0f);
    return samples;
  };
  struct Case {
    const char *name;
    std::vector<float> samples;
    double near;
    double expected;
  };
  // The search reaches 1 s to each side of the given time. Around 8.0 s it starts at 7.0 s, so the
  // silence at 6.0 s is ignored and the one at 7.0 s found. The result is the frame's centre:
  // (120,000 + 160) / 16,000 = 7.51 s. When no whole frame fits, as with 160 samples, the given
  // time comes back unchanged.
  const Case cases[] = {
      {"a silent frame at 7.5 s", withSilence(12, {120000}), 8.0, 120160 / kRate},
      {"of two silent frames the earliest", withSilence(12, {115200, 124800}), 8.0, 115360 / kRate},
      {"search clipped at the start", withSilence(3, {1600}), 0.5, 1760 / kRate},
      {"a silent frame outside the search is ignored", withSilence(12, {96000, 112000}), 8.0,
       112160 / kRate},
      {"no room for a frame", tone(0.01), 0.5, 0.5},
      {"nothing after the start of the search", tone(2), 3.5, 3.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(LiveTranscriber::quietestPoint(c.samples, c.near, kRate), c.expected);
  }
}

TEST(LiveTests, TwoAgreeingPassesCommitTheirSharedWords) {
  // The scripts differ where agreement should stop: "for" against "four" limits the first commit
  // to three words, and "five" against "Five" holds back the last word in the third pass.
  ScriptedPasses passes({
      Words{{"one", 0.10, 0.3}, {"two", 0.40, 0.6}, {"three", 0.70, 0.9}, {"for", 0.95, 1.0}},
      Words{{"one", 0.12, 0.3},
            {"two", 0.38, 0.6},
            {"three", 0.72, 0.9},
            {"four", 0.95, 1.2},
            {"five", 1.3, 1.5}},
      Words{{"one", 0.12, 0.3},
            {"two", 0.38, 0.6},
            {"three", 0.72, 0.9},
            {"four", 0.95, 1.2},
            {"Five", 1.3, 1.5}},
  });
  Sayla::LiveConfiguration configuration;
  configuration.vocabulary = {"four five"};
  LiveTranscriber live(passes.function(), configuration, kRate);
  auto updates = live.updates();

  // One second meets the default interval, so each append makes one pass due. Taking the update
  // before the next append keeps the passes apart.
  live.append(tone(1.0), kRate);
  auto first = nextUpdate(*updates);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->committedWords.empty()) << "no earlier pass to agree with";
  EXPECT_EQ(first->tentativeText(), "one two three for");
  EXPECT_FALSE(first->isFinal);

  live.append(tone(1.0), kRate);
  auto second = nextUpdate(*updates);
  ASSERT_TRUE(second);
  // The times are those of the second pass: "one" starts at 0.12 and not at 0.10.
  EXPECT_EQ(second->committedWords,
            (Words{{"one", 0.12, 0.3}, {"two", 0.38, 0.6}, {"three", 0.72, 0.9}}));
  EXPECT_EQ(second->tentativeText(), "four five");

  // "four" agrees now, "Five" differs from "five" by its capital.
  live.append(tone(1.0), kRate);
  auto third = nextUpdate(*updates);
  ASSERT_TRUE(third);
  // Words committed earlier are not compared again. The committed end is 0.9 s, and "three" at
  // 0.72 lies below 0.9 − 0.125 = 0.775, so the pass's fresh words begin with "four".
  EXPECT_EQ(third->committedText(), "one two three four");
  EXPECT_EQ(third->tentativeWords, (Words{{"Five", 1.3, 1.5}}));

  const auto snapshots = passes.snapshots();
  ASSERT_EQ(snapshots.size(), 3u);
  // The third pass still gets the full 3 s, 48,000 samples, since the buffer is far below the 10 s
  // of commitAfter.
  EXPECT_EQ(snapshots[2].size(), 48000u) << "under commitAfter nothing is trimmed";
  for (const auto &vocabulary : passes.vocabularies())
    EXPECT_EQ(vocabulary, configuration.vocabulary);
}

TEST(LiveTests, APassIsDueAfterUpdateIntervalOfModelRateAudio) {
  ScriptedPasses passes;
  LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
  auto updates = live.updates();

  // Half a second at 48 kHz is 8,000 model samples: not yet due.
  live.append(tone(0.5, 48000), 48000);
  // Gives a pass that was started too early time to show itself. No update can be awaited here,
  // because none is expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(passes.snapshots().empty());
  live.append(tone(0.5, 48000), 48000);
  ASSERT_TRUE(nextUpdate(*updates));
  const auto snapshots = passes.snapshots();
  // Two halves of 8,000 model samples reach the 16,000 that one second needs, and both are handed
  // over in one pass.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].size(), 16000u) << "resampled to the model rate before buffering";
  // Model sample 3 matches input sample 9, as three samples at 48 kHz fall on one at 16 kHz.
  EXPECT_NEAR(snapshots[0][3], tone(0.5, 48000)[9], 1e-6);
}

TEST(LiveTests, RefusedRatesBufferNothing) {
  ScriptedPasses passes;
  LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
  auto updates = live.updates();
  const double rates[] = {0,      -16000, std::nan(""), std::numeric_limits<double>::infinity(),
                          1e-300, 2e6};
  for (double rate : rates) {
    SCOPED_TRACE(rate);
    try {
      // The error must come before the audio enters the buffer. Otherwise the finish below would
      // find samples and run a pass.
      live.append(tone(1.0), rate);
      ADD_FAILURE() << "accepted";
    } catch (const SaylaError &error) {
      EXPECT_EQ(error.errorCase(), SaylaErrorCase::invalidAudio);
    }
  }
  live.append(std::vector<float>(), std::nan("")) /* nothing to refuse */;
  live.finish();
  auto final = nextUpdate(*updates);
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->isFinal);
  EXPECT_TRUE(passes.snapshots().empty()) << "nothing was buffered, so nothing transcribed";
}

TEST(LiveTests, OldWordsCommitByAgeAndTheBufferIsTrimmedAtAQuietPoint) {
  // 12 s buffered from stream time 0; "one" ends at 8 s and is committed by age (it ends before
  // 12 − 3 s), "two" is too late. The cut lies at the quietest frame between 7 and 9 s, never
  // after the committed end.
  struct Case {
    const char *name;
    std::int64_t silentFrame; // first sample of the silent 20 ms frame
    double cut;
  };
  // The centre of the first silence is 120,160 / 16,000 = 7.51 s, before the committed end. The
  // second has its centre at 8.51 s, after the end of "one", so the cut is held at 8.0 s; cutting
  // later would drop audio not yet committed.
  const Case cases[] = {
      {"quiet before the committed end", 120000, 7.51},
      {"quiet after it: cut at the committed end", 136000, 8.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The second list is in time of the trimmed buffer: with a cut at 7.51 s, its "two" at 2.0 is
    // at 9.51 s in the stream.
    ScriptedPasses passes({
        Words{{"one", 7.0, 8.0}, {"two", 9.5, 10.5}},
        Words{{"two", 2.0, 2.5}, {"three", 3.0, 3.2}},
    });
    LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
    auto updates = live.updates();
    std::vector<float> audio = tone(12);
    std::fill_n(audio.begin() + c.silentFrame, 320, 0.0f);
    live.append(audio, kRate);
    // 12 s exceed commitAfter, so commit by age applies on the first pass, without a second one to
    // agree. "two" ends at 10.5 s, past the limit of 9 s, and stays tentative.
    auto first = nextUpdate(*updates);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->committedWords, (Words{{"one", 7.0, 8.0}}));
    EXPECT_EQ(first->tentativeWords, (Words{{"two", 9.5, 10.5}}));

    live.finish();
    auto final = nextUpdate(*updates);
    ASSERT_TRUE(final);
    EXPECT_TRUE(final->isFinal);
    const auto snapshots = passes.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    // Rounded and not truncated, since 7.51 × 16,000 may come out slightly below 120,160 in
    // floating point and would then lose a sample.
    const auto dropped = static_cast<std::size_t>(std::llround(c.cut * kRate));
    // 192,000 samples less 120,160 leave 71,840; with the cut at 8.0 s, 64,000 remain.
    ASSERT_EQ(snapshots[1].size(), audio.size() - dropped);
    EXPECT_EQ(snapshots[1][0], audio[dropped]) << "the first samples left the buffer";
    // Times of the later pass are moved by the dropped duration (bufferStart).
    ASSERT_EQ(final->committedWords.size(), 3u);
    EXPECT_NEAR(final->committedWords[1].start, c.cut + 2.0, 1e-9);
    EXPECT_NEAR(final->committedWords[2].end, c.cut + 3.2, 1e-9);
    EXPECT_TRUE(final->tentativeWords.empty());
    EXPECT_TRUE(endsWithoutMoreUpdates(*updates));
  }
}

TEST(LiveTests, WordsBeforeTheCommittedEndAreNotFresh) {
  // After "one" (ending at 8 s) is committed, a later pass that still hears a word starting
  // before 8 − 0.125 s does not list it again.
  ScriptedPasses passes({
      Words{{"one", 7.0, 8.0}},
      Words{{"one", 7.0 - 7.51, 0.4}, {"late", 0.37, 0.6}, {"new", 1.0, 1.2}},
  });
  LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
  auto updates = live.updates();
  std::vector<float> audio = tone(12);
  std::fill_n(audio.begin() + 120000, 320, 0.0f);
  live.append(audio, kRate);
  ASSERT_TRUE(nextUpdate(*updates));
  // One more second makes the second pass due. The buffer then holds 12 − 7.51 + 1 = 5.49 s, below
  // commitAfter, so nothing further is committed by age.
  live.append(tone(1.0), kRate);
  auto second = nextUpdate(*updates);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->committedText(), "one");
  // "late" starts at 7.51 + 0.37 = 7.88 s, inside the 0.125 s margin below the committed end.
  EXPECT_EQ(second->tentativeText(), "late new");
}

TEST(LiveTests, FinishBeforeAnyAudioSendsOneEmptyFinalUpdate) {
  ScriptedPasses passes;
  LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
  auto updates = live.updates();
  live.finish();
  // The second call must have no effect: a single final update is expected, and then the end of
  // the stream.
  live.finish();
  auto final = nextUpdate(*updates);
  ASSERT_TRUE(final);
  EXPECT_EQ(*final, (Sayla::LiveUpdate{{}, {}, true}));
  EXPECT_TRUE(endsWithoutMoreUpdates(*updates));
  EXPECT_FALSE(updates->next()) << "a reader that waits is told the stream ended";
  EXPECT_TRUE(passes.snapshots().empty()) << "an empty buffer is not transcribed";
}

TEST(LiveTests, FinishDuringAPassRunsTheFinalPassAfterIt) {
  ScriptedPasses passes({
      Words{{"hello", 0.1, 0.4}},
      Words{{"hello", 0.1, 0.4}, {"world", 0.6, 1.2}},
  });
  LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
  auto updates = live.updates();
  // Must come before the append, or the pass could finish before the test has added the rest of
  // the audio.
  passes.hold();
  live.append(tone(1.0), kRate);
  // The first pass has taken its 16,000 samples by now. Without this wait the half second below
  // could slip into it, and the snapshot sizes would vary.
  ASSERT_TRUE(passes.waitForCalls(1));
  live.append(tone(0.5), kRate); // arrives during the pass: part of the final pass
  // This returns while the pass is still held; if it waited for the pass, the resume below would
  // not be reached.
  live.finish();
  live.append(tone(2.0), kRate); // after finish: ignored
  passes.resume();

  auto first = nextUpdate(*updates);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->isFinal);
  EXPECT_EQ(first->tentativeText(), "hello");
  auto final = nextUpdate(*updates);
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->isFinal);
  EXPECT_EQ(final->committedWords, (Words{{"hello", 0.1, 0.4}, {"world", 0.6, 1.2}}));
  EXPECT_TRUE(final->tentativeWords.empty());
  EXPECT_TRUE(endsWithoutMoreUpdates(*updates));

  const auto snapshots = passes.snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].size(), 16000u);
  // 16,000 and 8,000 samples make 24,000. The two seconds appended after finish would have raised
  // this to 56,000.
  EXPECT_EQ(snapshots[1].size(), 24000u) << "the whole buffer, without the late append";

  live.append(tone(1.0), kRate);
  live.finish();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes.snapshots().size(), 2u) << "nothing runs after the final update";
}

TEST(LiveTests, AFailedPassHearsNothingAndLaterPassesGoOn) {
  // The buffer stays under 10 s and is not trimmed, so each list gives its times from the start of
  // the stream and repeats the earlier words. The entry without words makes the third pass throw.
  ScriptedPasses passes({
      Words{{"a", 0.1, 0.2}, {"b", 0.2, 0.4}},
      Words{{"a", 0.1, 0.2}, {"b", 0.2, 0.4}, {"c", 1.1, 1.3}},
      std::nullopt,
      Words{{"a", 0.1, 0.2}, {"b", 0.2, 0.4}, {"c", 1.1, 1.3}, {"d", 2.1, 2.3}},
      Words{{"a", 0.1, 0.2}, {"b", 0.2, 0.4}, {"c", 1.1, 1.3}, {"d", 2.1, 2.3}},
  });
  LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
  auto updates = live.updates();
  std::vector<Sayla::LiveUpdate> seen;
  for (int pass = 0; pass < 5; ++pass) {
    live.append(tone(1.0), kRate);
    auto update = nextUpdate(*updates);
    ASSERT_TRUE(update);
    seen.push_back(*update);
  }
  EXPECT_EQ(seen[1].committedText(), "a b");
  EXPECT_EQ(seen[1].tentativeText(), "c");
  // A failed pass still sends an update, which is why the loop gets five updates from five passes.
  EXPECT_EQ(seen[2].committedText(), "a b") << "the failure keeps the committed words";
  EXPECT_TRUE(seen[2].tentativeWords.empty()) << "and lists no tentative words";
  // The failure replaced the earlier pass with an empty one, so "c", heard before it, has to be
  // heard twice again. The fifth pass agrees on both "c" and "d" and commits them.
  EXPECT_EQ(seen[3].tentativeText(), "c d") << "nothing to agree with after the failure";
  EXPECT_EQ(seen[4].committedText(), "a b c d");
}

TEST(LiveTests, ReleasingTheTranscriberEndsTheStream) {
  ScriptedPasses passes({Words{{"a", 0.1, 0.2}}});
  // Held outside the inner block, as the stream must outlive the transcriber for its last update
  // and its end to be read.
  std::shared_ptr<LiveUpdateStream> updates;
  {
    LiveTranscriber live(passes.function(), Sayla::LiveConfiguration(), kRate);
    updates = live.updates();
    live.append(tone(1.0), kRate);
    // Makes sure the pass is running when the transcriber is destroyed. Without it the destructor
    // could come before the pass and no update would be due.
    ASSERT_TRUE(passes.waitForCalls(1));
  }
  auto update = updates->next();
  ASSERT_TRUE(update) << "the pass in flight still delivers its update";
  // Destruction without finish runs no final pass, so the stream closes without an update marked
  // final.
  EXPECT_FALSE(update->isFinal);
  EXPECT_FALSE(updates->next());
  EXPECT_TRUE(updates->isClosed());
}

} // namespace
} // namespace vkl
