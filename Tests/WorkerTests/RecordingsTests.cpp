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

constexpr double kSeconds = 6.0;

TEST(WorkerRecordingsTests, TranscribesTheSameWordsWhateverTheLayoutOrContainer) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  fixtures::TemporaryFolder folder;
  const std::filesystem::path root = folder.path();
  speechmodels::writeSpeechModel(root / "sayla");
  std::filesystem::create_directories(root / "hub");
  LocalHub hub((root / "hub").string());
  hub.addFolder("velkor-labs/sayla", "v0.5.0", (root / "sayla").string());

  std::vector<RecordingShape> shapes = {{Layout::mono, 16000, Container::wav}};
  const std::vector<RecordingShape> others = testsupport::recordingShapes(
      {std::begin(testsupport::kLayouts), std::end(testsupport::kLayouts)}, {44100},
      {Container::wav, Container::mp3, Container::m4a, Container::mp4});
  shapes.insert(shapes.end(), others.begin(), others.end());
  testsupport::writeRecordings(folder.path(), shapes,
                               [](int rate) { return testsupport::talk(kSeconds, rate); });

  WorkerProcess worker(hubWorkerPath(), {{"VANTIRO_VELKOR_CACHE", folder.file("cache")},
                                         {"VKL_TEST_HUB_BASE", hub.url()}});
  nlohmann::json reference;
  for (const RecordingShape &shape : shapes) {
    SCOPED_TRACE(shape.fileName());
    const nlohmann::json answer = worker.call(
        shape.fileName(), {{"operation", "transcribe"}, {"source", folder.file(shape.fileName())}});
    ASSERT_EQ(answer.at("ok"), true) << answer;
    const nlohmann::json &words = answer.at("result").at("words");
    if (reference.is_null()) {
      ASSERT_EQ(words.size(), testsupport::talkBurstStarts(kSeconds).size()) << words;
      reference = words;
    }
    ASSERT_EQ(words.size(), reference.size()) << words;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].at("text"), reference[i].at("text")) << i;
      EXPECT_NEAR(words[i].at("start").get<double>(), reference[i].at("start").get<double>(), 0.1)
          << i;
      EXPECT_GE(words[i].at("start").get<double>(), 0.0) << i;
      EXPECT_LE(words[i].at("end").get<double>(), kSeconds) << i;
    }
  }

  // A valid WAV file of no samples is no audio, in the speech model's words.
  const std::string empty = folder.file("empty.wav");
  fixtures::writeFile(empty, AudioIO::encodeWAV({}, 16000, 1));
  const nlohmann::json refused =
      worker.call("empty", {{"operation", "transcribe"}, {"source", empty}});
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_NE(refused.at("error").get<std::string>().find(empty + " decoded to no audio"),
            std::string::npos)
      << refused;
}

} // namespace
} // namespace vkl::test
