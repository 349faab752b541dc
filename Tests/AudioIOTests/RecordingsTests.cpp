// One signal written by ffmpeg in every channel layout, rate and container users have it in:
// every decode gives the same sound, at the same level and time, as long as the file presents.

#include "AudioIO/AudioIO.hpp"
#include "AudioIO/StreamingReader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <optional>
#include <span>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Recordings.hpp"
#include "AudioFixtures/Tones.hpp"

namespace vkl {
namespace recordings_tests {
namespace {

using testsupport::Container;
using testsupport::Layout;
using testsupport::RecordingShape;

constexpr double kSeconds = 2.0;
constexpr int kRate = 16000;

int channelsOf(Layout layout) {
  switch (layout) {
  case Layout::mono:
    return 1;
  case Layout::stereoEqual:
  case Layout::stereoOneSide:
    return 2;
  case Layout::surround51:
  case Layout::surroundEqual:
    return 6;
  }
  return 0;
}

// Where each burst of the talk in `samples` at kRate begins: the first sample within 0.1 s of
// the burst's start that reaches half the burst's amplitude.
std::vector<std::int64_t> burstOnsets(const std::vector<float> &samples) {
  std::vector<std::int64_t> onsets;
  for (const double start : testsupport::talkBurstStarts(kSeconds)) {
    const auto first = static_cast<std::size_t>((start - 0.1) * kRate);
    const std::size_t last =
        std::min(samples.size(), static_cast<std::size_t>((start + 0.1) * kRate));
    std::int64_t onset = -1;
    for (std::size_t i = first; i < last && onset < 0; ++i)
      if (std::fabs(samples[i]) >= testsupport::kTalkAmplitude / 2)
        onset = static_cast<std::int64_t>(i);
    onsets.push_back(onset);
  }
  return onsets;
}

// The level of each burst of the talk in `samples` at kRate.
std::vector<double> burstLevels(std::span<const float> samples) {
  std::vector<double> levels;
  for (const double start : testsupport::talkBurstStarts(kSeconds)) {
    // The middle of the burst, away from a lossy codec's smeared edges.
    const auto first = static_cast<std::size_t>((start + 0.1) * kRate);
    const auto count = static_cast<std::size_t>((testsupport::kTalkBurstSeconds - 0.2) * kRate);
    levels.push_back(first + count <= samples.size() ? fixtures::rms(samples.subspan(first, count))
                                                     : 0.0);
  }
  return levels;
}

std::vector<float> streamedMono(const std::string &path) {
  StreamingReader reader(path, kRate, 1);
  std::vector<float> mono;
  while (auto chunk = reader.next(3000))
    mono.insert(mono.end(), chunk->begin(), chunk->end());
  return mono;
}

TEST(RecordingsTests, EveryLayoutRateAndContainerDecodesToTheSameSound) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  fixtures::TemporaryFolder folder;
  const std::vector<float> reference = testsupport::talk(kSeconds, kRate);
  const std::vector<double> referenceLevels = burstLevels(reference);
  const std::vector<std::int64_t> referenceOnsets = burstOnsets(reference);
  const auto expectedFrames = kSeconds * kRate;
  const std::vector<RecordingShape> shapes = testsupport::recordingShapes(
      {std::begin(testsupport::kLayouts), std::end(testsupport::kLayouts)},
      {std::begin(testsupport::kRecordingRates), std::end(testsupport::kRecordingRates)},
      {std::begin(testsupport::kContainers), std::end(testsupport::kContainers)});
  testsupport::writeRecordings(folder.path(), shapes,
                               [](int rate) { return testsupport::talk(kSeconds, rate); });
  // ffprobe's audio duration is the presented length where the container states it (for MP3
  // and Ogg it counts the encoder's delay as well); one layout per rate, all asked at once, as
  // each run of ffprobe costs more than the decodes.
  std::map<std::string, std::future<std::optional<double>>> probed;
  for (const RecordingShape &shape : shapes)
    if ((shape.container == Container::m4a || shape.container == Container::mp4) &&
        shape.layout == Layout::stereoEqual)
      probed[shape.fileName()] = std::async(std::launch::async, testsupport::probedAudioSeconds,
                                            folder.file(shape.fileName()));
  for (const RecordingShape &shape : shapes) {
    SCOPED_TRACE(shape.fileName());
    const std::string path = folder.file(shape.fileName());

    const std::vector<float> mono = AudioIO::decode(path, kRate);
    // No priming at the start, no padding at the end: the length the file presents.
    EXPECT_NEAR(static_cast<double>(mono.size()), expectedFrames, 1.0);
    if (const auto probe = probed.find(shape.fileName()); probe != probed.end()) {
      const std::optional<double> seconds = probe->second.get();
      ASSERT_TRUE(seconds.has_value());
      EXPECT_NEAR(static_cast<double>(mono.size()), *seconds * kRate, 1.0);
    }
    // In time: priming left in would move every burst later by the encoder's delay.
    const std::vector<std::int64_t> onsets = burstOnsets(mono);
    for (std::size_t b = 0; b < onsets.size(); ++b)
      EXPECT_NEAR(static_cast<double>(onsets[b]), static_cast<double>(referenceOnsets[b]),
                  shape.lossy() ? 16 : 1)
          << "burst " << b;
    // Every burst at the level it has in the mono file, whichever channels carry it.
    const std::vector<double> levels = burstLevels(mono);
    for (std::size_t b = 0; b < levels.size(); ++b)
      EXPECT_NEAR(levels[b] / referenceLevels[b], 1.0, shape.lossy() ? 0.15 : 0.01)
          << "burst " << b;

    const std::vector<std::vector<float>> channels = AudioIO::decodeChannels(path, kRate);
    ASSERT_EQ(channels.size(), static_cast<std::size_t>(channelsOf(shape.layout)));
    for (const auto &channel : channels)
      EXPECT_EQ(channel.size(), mono.size());
    // The chunked reader, as the speech model reads a file, gives the same samples.
    EXPECT_EQ(streamedMono(path), mono);
  }
}

} // namespace
} // namespace recordings_tests
} // namespace vkl
