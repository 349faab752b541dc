// Clips cut from videos that ffmpeg makes as users have them: a white flash and a beep at the same
// known times, the sound starting after the picture, with reordered frames, with frames at
// irregular times, and copied on keyframes. In every clip the beep sounds with its flash, within
// one frame, and both streams last the clip's length within one frame.

#include "VelkorMedia/MediaCutter.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/FlashAndBeep.hpp"
#include "AudioFixtures/Recordings.hpp"

namespace vkl {
namespace clip_timeline_tests {
namespace {

constexpr double kFrameSeconds = 1.0 / testsupport::kFlashFramesPerSecond;

// The length of each stream of `path` by ffprobe's account, video then audio.
std::vector<double> streamLengths(const std::string &path) {
  std::vector<double> lengths;
  for (const char *stream : {"v:0", "a:0"}) {
    const testsupport::ToolRun probe =
        testsupport::runTool(testsupport::recordingTools()->ffprobe,
                             {"-v", "error", "-select_streams", stream, "-show_entries",
                              "stream=duration", "-of", "csv=p=0", path});
    lengths.push_back(probe.out.empty() ? -1 : std::stod(probe.out));
  }
  return lengths;
}

TEST(ClipTimelineTests, SoundAndPictureStayTogetherInEveryClip) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  fixtures::TemporaryFolder folder;
  const std::vector<std::string> reordered = {"-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"};
  struct Case {
    const char *name;
    double soundDelay;
    std::vector<std::string> video;
    std::string pictureFilter;
    std::vector<TimeRange> ranges;
  };
  const Case cases[] = {
      {"sound from the start, reordered frames", 0, reordered, "", {{1.5, 2.5}, {3.62, 4.4}}},
      {"sound 0.7 s late, reordered frames", 0.7, reordered, "", {{1.5, 2.5}, {3.62, 4.4}}},
      {"a range that begins before the sound", 0.7, reordered, "", {{0.2, 2.3}, {3.7, 4.3}}},
      {"copied on keyframes",
       0.7,
       {"-c:v", "libx264", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p"},
       "",
       {{1.0, 2.5}, {3.0, 4.5}}},
      // Every third frame of five dropped and the times kept: frames at irregular times.
      {"variable frame rate",
       0.7,
       {"-c:v", "libx264", "-fps_mode", "vfr", "-pix_fmt", "yuv420p"},
       ",select='not(eq(mod(n\\,5)\\,2))'",
       {{1.5, 2.5}, {3.62, 4.4}}},
  };
  const AVFoundationCutter cutter;
  int made = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Plain names: ffprobe's movie source reads the path inside a filter description.
    const std::string number = std::to_string(++made);
    const std::string source = folder.file("source-" + number + ".mp4");
    const testsupport::ToolRun written =
        testsupport::writeFlashAndBeep(source, c.soundDelay, c.video, c.pictureFilter);
    ASSERT_EQ(written.status, 0) << written.err;
    // The source itself: each flash and its beep where they were made.
    ASSERT_EQ(testsupport::flashTimes(source).size(), std::size(testsupport::kFlashTimes));

    const std::string clip = folder.file("clip-" + number + ".mp4");
    cutter.cut(source, c.ranges, clip);
    std::vector<double> expected;
    double length = 0;
    for (const TimeRange &range : c.ranges) {
      for (const double at : testsupport::kFlashTimes)
        if (at >= range.start && at < range.end)
          expected.push_back(length + at - range.start);
      length += range.end - range.start;
    }
    const std::vector<double> flashes = testsupport::flashTimes(clip);
    const std::vector<double> beeps = testsupport::beepTimes(clip);
    ASSERT_EQ(flashes.size(), expected.size());
    ASSERT_EQ(beeps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(flashes[i], expected[i], kFrameSeconds) << "flash " << i;
      EXPECT_NEAR(beeps[i], expected[i], kFrameSeconds) << "beep " << i;
      EXPECT_NEAR(beeps[i], flashes[i], kFrameSeconds) << "event " << i;
    }
    const std::vector<double> lengths = streamLengths(clip);
    EXPECT_NEAR(lengths[0], length, kFrameSeconds) << "picture";
    EXPECT_NEAR(lengths[1], length, kFrameSeconds) << "sound";
  }
}

} // namespace
} // namespace clip_timeline_tests
} // namespace vkl
