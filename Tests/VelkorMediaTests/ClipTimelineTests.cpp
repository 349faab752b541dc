// Clips cut from videos that ffmpeg makes as users have them: a white flash and a beep at the same
// known times, the sound starting after the picture, with reordered frames, with frames at
// irregular times, and copied on keyframes. In every clip the beep sounds with its flash, within
// one frame, and both streams last the clip's length within one frame.

#include "VelkorMedia/MediaCutter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Recordings.hpp"

namespace vkl {
namespace clip_timeline_tests {
namespace {

constexpr int kFramesPerSecond = 25;
constexpr double kFrameSeconds = 1.0 / kFramesPerSecond;
// The flashes and beeps, on the source's timeline, and how long each lasts.
const double kEvents[] = {2.0, 4.0};
constexpr double kEventSeconds = 0.04;
constexpr double kSourceSeconds = 6.0;

std::string seconds(double value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// An ffmpeg `enable` expression that holds during every event shifted by `shift` seconds.
std::string during(double shift) {
  std::string expression;
  for (const double at : kEvents) {
    if (!expression.empty())
      expression += "+";
    expression += "between(t," + seconds(at - shift) + "," + seconds(at - shift + kEventSeconds - 0.001) + ")";
  }
  return expression;
}

// A black picture that flashes white at each event and a 1 kHz beep at each event, the sound
// delayed by `soundDelay` seconds on the file's timeline (as `-itsoffset` delays it) and its
// first `soundDelay` seconds cut so the beeps still fall on the events; `videoOptions` picks the
// picture's encoding.
testsupport::ToolRun writeFlashAndBeep(const std::string &path, double soundDelay,
                                       const std::vector<std::string> &videoOptions,
                                       const std::string &pictureFilter = "") {
  const std::string picture = "color=c=black:s=64x36:r=" + std::to_string(kFramesPerSecond) +
                              ":d=" + seconds(kSourceSeconds) +
                              ",drawbox=c=white:t=fill:enable='" + during(0) + "'" +
                              pictureFilter;
  const std::string sound = "sine=f=1000:r=48000:d=" + seconds(kSourceSeconds - soundDelay) +
                            ",volume=0:enable='not(" + during(soundDelay) + ")'";
  std::vector<std::string> arguments = {"-v",    "error",  "-nostdin", "-y",
                                        "-f",    "lavfi",  "-i",       picture,
                                        "-itsoffset", seconds(soundDelay), "-f", "lavfi",
                                        "-i",    sound,    "-c:a",     "aac"};
  arguments.insert(arguments.end(), videoOptions.begin(), videoOptions.end());
  arguments.push_back(path);
  return testsupport::runTool(testsupport::recordingTools()->ffmpeg, arguments);
}

// When each flash begins in `path`, by ffprobe's luma statistics of its decoded frames.
std::vector<double> flashTimes(const std::string &path) {
  const testsupport::ToolRun probe = testsupport::runTool(
      testsupport::recordingTools()->ffprobe,
      {"-v", "error", "-f", "lavfi", "-i", "movie=" + path + ",signalstats", "-show_entries",
       "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
  std::vector<double> times;
  bool lit = false;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos)
      continue;
    const bool bright = std::stod(line.substr(comma + 1)) > 128;
    if (bright && !lit)
      times.push_back(std::stod(line.substr(0, comma)));
    lit = bright;
  }
  return times;
}

// When each beep begins in the first audio stream of `path`.
std::vector<double> beepTimes(const fixtures::DecodedSound &sound) {
  std::vector<double> times;
  const auto quiet = static_cast<std::size_t>(0.1 * sound.sampleRate);
  std::size_t last = 0;
  bool heard = false;
  for (std::size_t i = 0; i < sound.samples.size(); ++i) {
    if (std::fabs(sound.samples[i]) < 0.05f)
      continue;
    if (!heard || i - last > quiet)
      times.push_back(static_cast<double>(i) / sound.sampleRate);
    heard = true;
    last = i;
  }
  return times;
}

// The length of each stream of `path` by ffprobe's account, video then audio.
std::vector<double> streamLengths(const std::string &path) {
  std::vector<double> lengths;
  for (const char *stream : {"v:0", "a:0"}) {
    const testsupport::ToolRun probe = testsupport::runTool(
        testsupport::recordingTools()->ffprobe,
        {"-v", "error", "-select_streams", stream, "-show_entries", "stream=duration", "-of",
         "csv=p=0", path});
    lengths.push_back(probe.out.empty() ? -1 : std::stod(probe.out));
  }
  return lengths;
}

TEST(ClipTimelineTests, SoundAndPictureStayTogetherInEveryClip) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  fixtures::TemporaryFolder folder;
  const std::vector<std::string> reordered = {"-c:v", "libx264", "-bf", "3", "-pix_fmt",
                                              "yuv420p"};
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
        writeFlashAndBeep(source, c.soundDelay, c.video, c.pictureFilter);
    ASSERT_EQ(written.status, 0) << written.err;
    // The source itself: each flash and its beep where they were made.
    ASSERT_EQ(flashTimes(source).size(), std::size(kEvents));

    const std::string clip = folder.file("clip-" + number + ".mp4");
    cutter.cut(source, c.ranges, clip);
    std::vector<double> expected;
    double length = 0;
    for (const TimeRange &range : c.ranges) {
      for (const double at : kEvents)
        if (at >= range.start && at < range.end)
          expected.push_back(length + at - range.start);
      length += range.end - range.start;
    }
    const std::vector<double> flashes = flashTimes(clip);
    const std::vector<double> beeps = beepTimes(fixtures::decodeSound(clip));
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
