// The worker's transcription over one talk written by ffmpeg in the channel layouts and
// containers users have: the same words at the same times as from the 16 kHz mono WAV, none past
// the recording's end; and a recording without audio refused as one.

#include "WorkerProcess.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Recordings.hpp"
#include "AudioIO/AudioIO.hpp"
#include "LocalHub/LocalHub.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vkl::test {
namespace {

using testsupport::Container;
using testsupport::Layout;
using testsupport::RecordingShape;

// Serves both as the length of the generated talk and as the latest time at which a word may end.
constexpr double kSeconds = 6.0;

// The tiny speech model served by a local hub, both in `root`.
struct SpeechHub {
  // The hub is built in the initialiser list, before the constructor's body runs, so prepared()
  // has to create its folder within that initialiser. The model is written there too, ready for
  // addFolder.
  explicit SpeechHub(const std::filesystem::path &root) : hub(prepared(root)) {
    hub.addFolder("velkor-labs/sayla", "v0.5.0", (root / "sayla").string());
  }
  static std::string prepared(const std::filesystem::path &root) {
    speechmodels::writeSpeechModel(root / "sayla");
    std::filesystem::create_directories(root / "hub");
    return (root / "hub").string();
  }
  LocalHub hub;
};

// The first shape, 16 kHz mono WAV, sets the reference, and every later shape is held to its
// words. All go through one worker and one cache.
TEST(WorkerRecordingsTests, TranscribesTheSameWordsWhateverTheLayoutOrContainer) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  fixtures::TemporaryFolder folder;
  SpeechHub speech(folder.path());

  // The reference shape must stay at the front, because the loop below takes the first answer as
  // its measure.
  std::vector<RecordingShape> shapes = {{Layout::mono, 16000, Container::wav}};
  // Every layout at 44100 Hz in each of the four containers, so these recordings also differ from
  // the reference in sample rate.
  const std::vector<RecordingShape> others = testsupport::recordingShapes(
      {std::begin(testsupport::kLayouts), std::end(testsupport::kLayouts)}, {44100},
      {Container::wav, Container::mp3, Container::m4a, Container::mp4});
  shapes.insert(shapes.end(), others.begin(), others.end());
  testsupport::writeRecordings(folder.path(), shapes,
                               [](int rate) { return testsupport::talk(kSeconds, rate); });

  WorkerProcess worker(hubWorkerPath(), {{"VANTIRO_VELKOR_CACHE", folder.file("cache")},
                                         {"VKL_TEST_HUB_BASE", speech.hub.url()}});
  nlohmann::json reference;
  for (const RecordingShape &shape : shapes) {
    SCOPED_TRACE(shape.fileName());
    const nlohmann::json answer = worker.call(
        shape.fileName(), {{"operation", "transcribe"}, {"source", folder.file(shape.fileName())}});
    ASSERT_EQ(answer.at("ok"), true) << answer;
    const nlohmann::json &words = answer.at("result").at("words");
    // Null only on the first pass. The reference is itself checked against the number of bursts in
    // the talk; otherwise an empty one would let equally empty answers pass.
    if (reference.is_null()) {
      ASSERT_EQ(words.size(), testsupport::talkBurstStarts(kSeconds).size()) << words;
      reference = words;
    }
    // Stops before the loop, which indexes the reference with this answer's positions.
    ASSERT_EQ(words.size(), reference.size()) << words;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].at("text"), reference[i].at("text")) << i;
      EXPECT_NEAR(words[i].at("start").get<double>(), reference[i].at("start").get<double>(), 0.1)
          << i;
      EXPECT_GE(words[i].at("start").get<double>(), 0.0) << i;
      // Compressed formats can decode to a little more than was put in; a word must still end
      // within the 6 s.
      EXPECT_LE(words[i].at("end").get<double>(), kSeconds) << i;
    }
  }

  // A valid WAV file of no samples is no audio, in the speech model's words.
  const std::string empty = folder.file("empty.wav");
  fixtures::writeFile(empty, AudioIO::encodeWAV({}, 16000, 1));
  // Sent to the worker that has just transcribed every shape, so the refusal comes with the model
  // already in use.
  const nlohmann::json refused =
      worker.call("empty", {{"operation", "transcribe"}, {"source", empty}});
  EXPECT_EQ(refused.at("ok"), false);
  // The message must carry the path as it was sent, followed by the reason.
  EXPECT_NE(refused.at("error").get<std::string>().find(empty + " decoded to no audio"),
            std::string::npos)
      << refused;
}

// Two films are made from one plain talk and compared with it: in one the sound starts late, in
// the other the talk is the second track. Words must come at the time they are heard in the film,
// and from the default track.
TEST(WorkerRecordingsTests, HearsTheDefaultTrackWhereItsSoundIs) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  fixtures::TemporaryFolder folder;
  SpeechHub speech(folder.path());
  const RecordingShape plain{Layout::mono, 16000, Container::wav};
  testsupport::writeRecordings(folder.path(), {plain},
                               [](int rate) { return testsupport::talk(kSeconds, rate); });
  const std::string talk = folder.file(plain.fileName());
  // The talk 0.7 s after the start of its picture, and as the second, default track of two.
  constexpr double kDelay = 0.7;
  const std::string late = folder.file("late.mp4");
  testsupport::writeSoundAfterPicture(late, talk, kDelay, kSeconds);
  const std::string hum = folder.file("hum.wav");
  // A quiet 100 Hz tone as long as the talk. It is the first track, so a worker that took the
  // first instead of the default one would not hear the talk's words.
  testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=100:r=16000:d=" + std::to_string(kSeconds),
                       "-af", "volume=0.05", hum});
  const std::string twoTracks = folder.file("two-tracks.mp4");
  testsupport::writeSecondTrackDefault(twoTracks, hum, talk, kSeconds, true);

  WorkerProcess worker(hubWorkerPath(), {{"VANTIRO_VELKOR_CACHE", folder.file("cache")},
                                         {"VKL_TEST_HUB_BASE", speech.hub.url()}});
  // Uses EXPECT because ASSERT can't leave a function that returns a value. A failed answer yields
  // null, whose size is 0, so the size assertions at the callers stop the test before anything is
  // indexed.
  const auto words = [&](const std::string &path) {
    const nlohmann::json answer =
        worker.call(path, {{"operation", "transcribe"}, {"source", path}});
    EXPECT_EQ(answer.at("ok"), true) << answer;
    return answer.value("result", nlohmann::json::object()).value("words", nlohmann::json());
  };
  const nlohmann::json reference = words(talk);
  // Makes sure there are words to compare; with an empty reference the loops below would check
  // nothing.
  ASSERT_EQ(reference.size(), testsupport::talkBurstStarts(kSeconds).size()) << reference;
  struct Case {
    const char *name;
    std::string path;
    double shift;
  };
  // The shift is added to each reference start: a word at 1.0 s in the talk is expected at 1.7 s
  // in the late film, and anything from 1.6 to 1.8 passes. The two-track film begins with its
  // sound, so its shift is 0.
  const Case cases[] = {{"sound 0.7 s late", late, kDelay}, {"two tracks", twoTracks, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json heard = words(c.path);
    ASSERT_EQ(heard.size(), reference.size()) << heard;
    for (std::size_t i = 0; i < heard.size(); ++i)
      EXPECT_NEAR(heard[i].at("start").get<double>(),
                  reference[i].at("start").get<double>() + c.shift, 0.1)
          << i;
  }
}

} // namespace
} // namespace vkl::test
