// Clips keep the look of their source: its colour description (primaries, transfer, matrix and
// range) and its bit depth and chroma, whether the cut copies the picture or encodes it again,
// so a player shows the clip's colours as it shows the source's.

#include "VelkorMedia/MediaCutter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Recordings.hpp"

namespace vkl {
namespace clip_colour_tests {
namespace {

// The picture's description as ffprobe reports it.
std::map<std::string, std::string> description(const std::string &path) {
  const testsupport::ToolRun probe =
      testsupport::runTool(testsupport::recordingTools()->ffprobe,
                           {"-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=pix_fmt,color_range,color_space,color_transfer,color_primaries",
                            "-of", "default=nw=1", path});
  std::map<std::string, std::string> fields;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);)
    if (const std::size_t equals = line.find('='); equals != std::string::npos)
      fields[line.substr(0, equals)] = line.substr(equals + 1);
  return fields;
}

// The colour of the middle pixel of the frame shown at `seconds`, as ffmpeg turns the picture
// into RGB by its tags.
std::vector<int> shownColour(const std::string &path, double seconds, const std::string &scratch) {
  const testsupport::ToolRun run = testsupport::runTool(
      testsupport::recordingTools()->ffmpeg,
      {"-v", "error", "-nostdin", "-y", "-ss", std::to_string(seconds), "-i", path, "-frames:v",
       "1", "-vf", "crop=2:2", "-pix_fmt", "rgb24", "-f", "rawvideo", scratch});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::uint8_t> bytes = fixtures::readFile(scratch);
  if (bytes.size() < 3)
    return {};
  return {bytes[0], bytes[1], bytes[2]};
}

TEST(ClipColourTests, AClipKeepsItsSourcesColoursAndDepth) {
  if (!testsupport::recordingTools())
    GTEST_SKIP() << testsupport::kNoRecordingTools;
  fixtures::TemporaryFolder folder;
  const std::vector<std::string> bt709 = {"-color_primaries", "bt709", "-color_trc", "bt709",
                                          "-colorspace",      "bt709"};
  struct Case {
    const char *name;
    std::string format; // the picture's pixel format
    std::string range;  // "tv" or "pc"
    std::string probed; // the pixel format ffprobe names (full-range 8-bit 4:2:0 is "yuvj420p")
    std::vector<std::string> encoding;
    std::vector<TimeRange> ranges;
  };
  const Case cases[] = {
      {"a phone's picture, encoded again", "yuv420p", "tv", "yuv420p", {"-bf", "2"}, {{0.5, 2.0}}},
      {"full range, encoded again", "yuv420p", "pc", "yuvj420p", {"-bf", "2"}, {{0.5, 2.0}}},
      {"10-bit 4:2:2, encoded again",
       "yuv422p10le",
       "tv",
       "yuv422p10le",
       {"-bf", "2"},
       {{0.5, 2.0}}},
      {"copied on keyframes", "yuv420p", "tv", "yuv420p", {"-bf", "0", "-g", "25"}, {{1.0, 2.0}}},
  };
  int made = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(++made);
    const std::string source = folder.file("source-" + number + ".mp4");
    // A green that BT.601 would show as another green: (0, 253, 0) in BT.709.
    std::vector<std::string> arguments = {
        "-v",           "error",
        "-nostdin",     "-y",
        "-f",           "lavfi",
        "-i",           "color=c=0x00FD00:s=64x36:r=25:d=3",
        "-vf",          "scale=out_color_matrix=bt709:out_range=" + c.range + ",format=" + c.format,
        "-color_range", c.range,
        "-c:v",         "libx264"};
    arguments.insert(arguments.end(), bt709.begin(), bt709.end());
    arguments.insert(arguments.end(), c.encoding.begin(), c.encoding.end());
    arguments.push_back(source);
    const testsupport::ToolRun written =
        testsupport::runTool(testsupport::recordingTools()->ffmpeg, arguments);
    ASSERT_EQ(written.status, 0) << written.err;
    const std::map<std::string, std::string> described = description(source);
    ASSERT_EQ(described.at("color_primaries"), "bt709");
    ASSERT_EQ(described.at("pix_fmt"), c.probed);

    const std::string clip = folder.file("clip-" + number + ".mp4");
    AVFoundationCutter().cut(source, c.ranges, clip);
    EXPECT_EQ(description(clip), described);
    const std::vector<int> before = shownColour(source, 1.2, folder.file("before.rgb"));
    const std::vector<int> after = shownColour(clip, 0.5, folder.file("after.rgb"));
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(after[i], before[i], 3) << "channel " << i;
  }
}

} // namespace
} // namespace clip_colour_tests
} // namespace vkl
