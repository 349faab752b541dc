#include "VelkorMedia/VideoFrames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "VelkorCLI/RunError.hpp"

namespace vkl {
namespace {

using fixtures::TemporaryFolder;
using fixtures::VideoFixture;

constexpr int kFramesPerSecond = 30;
constexpr int kIndexBits = 8;

// The fixture paints a frame's index as eight stripes, bit 7 first; read them back along a
// line of the upright frame: left to right, top to bottom or bottom to top.
enum class Along { rightwards, downwards, upwards };

int paintedIndex(const VideoFrame &frame, Along along) {
  int index = 0;
  for (int bit = 0; bit < kIndexBits; ++bit) {
    int x = frame.width / 2;
    int y = frame.height / 2;
    const int across = along == Along::rightwards ? frame.width : frame.height;
    const int at = (2 * bit + 1) * across / (2 * kIndexBits);
    if (along == Along::rightwards)
      x = at;
    else if (along == Along::downwards)
      y = at;
    else
      y = frame.height - 1 - at;
    const std::uint8_t green = frame.rgba[(static_cast<std::size_t>(y) * frame.width + x) * 4 + 1];
    index = index * 2 + (green > 128 ? 1 : 0);
  }
  return index;
}

std::string writeVideo(const TemporaryFolder &folder, const std::string &name, int width,
                       int height, int rotation = 0, bool bFrames = false) {
  VideoFixture video;
  video.width = width;
  video.height = height;
  video.rotationDegrees = rotation;
  video.bFrames = bFrames;
  video.sound = false;
  video.seconds = 4;
  video.framesPerSecond = kFramesPerSecond;
  const std::string path = folder.file(name);
  fixtures::writeTestVideo(path, video);
  return path;
}

TEST(VideoFramesTests, FramesFitTheSideAndAreNeverEnlarged) {
  TemporaryFolder folder;
  const std::string wide = writeVideo(folder, "wide.mp4", 320, 180);
  struct Case {
    const char *name;
    std::optional<double> maxSide;
    int width, height;
  };
  const Case cases[] = {
      {"scaled down", 64, 64, 36},
      {"a larger side keeps the size", 1280, 320, 180},
      {"no side: full size", std::nullopt, 320, 180},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VideoFrames frames(wide, c.maxSide, 0.25);
    const VideoFrame frame = frames.frame(1);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    EXPECT_EQ(frame.rgba.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    EXPECT_NEAR(frames.duration(), 4.0, 0.05);
  }
}

TEST(VideoFramesTests, TurnedVideosGiveUprightFrames) {
  TemporaryFolder folder;
  struct Case {
    const char *name;
    int rotation; // the fixture's display matrix, counter-clockwise degrees
    int width, height;
    Along along; // how the index stripes run in the upright frame
  };
  // A portrait video stored landscape: the matrix turns it a quarter clockwise, so the stripes,
  // columns in the stored picture, become rows with the first bit on top.
  const Case cases[] = {
      {"straight", 0, 64, 36, Along::rightwards},
      {"a quarter clockwise", -90, 36, 64, Along::downwards},
      {"a quarter counter-clockwise", 90, 36, 64, Along::upwards},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeVideo(
        folder, "turned" + std::to_string(c.rotation + 180) + ".mp4", 64, 36, c.rotation);
    for (const std::optional<double> side : {std::optional<double>(), std::optional<double>(32)}) {
      SCOPED_TRACE(side ? "scaled" : "full size");
      VideoFrames frames(path, side, 0);
      const VideoFrame frame = frames.frame(2.0);
      const double scale = side ? 32.0 / 64.0 : 1.0;
      EXPECT_EQ(frame.width, static_cast<int>(std::lround(c.width * scale)));
      EXPECT_EQ(frame.height, static_cast<int>(std::lround(c.height * scale)));
      EXPECT_EQ(paintedIndex(frame, c.along), 2 * kFramesPerSecond);
    }
  }
}

TEST(VideoFramesTests, NoToleranceGivesTheFrameShownAtTheTime) {
  TemporaryFolder folder;
  // Asked out of order on purpose: forwards within a run, backwards, past the end, at zero.
  const double times[] = {1.0, 1.02, 1.5, 1.51, 3.3, 0.7, 0.0, 2.999, 3.98, 9.0, 0.04, 2.0};
  for (const bool bFrames : {false, true}) {
    SCOPED_TRACE(bFrames ? "with B-frames" : "without B-frames");
    const std::string path = writeVideo(folder, bFrames ? "b.mp4" : "p.mp4", 64, 36, 0, bFrames);
    VideoFrames kept(path, 64, 0);
    for (const double t : times) {
      SCOPED_TRACE(t);
      // Frame k is shown from k/30 s until the next; the last one until the end.
      const int expected = std::min(static_cast<int>(std::floor(std::llround(t * 600) / 20.0)),
                                    4 * kFramesPerSecond - 1);
      const VideoFrame frame = kept.frame(t);
      EXPECT_EQ(paintedIndex(frame, Along::rightwards), expected);
      EXPECT_NEAR(frame.time, expected / 30.0, 1e-9);
      VideoFrames fresh(path, 64, 0);
      EXPECT_EQ(paintedIndex(fresh.frame(t), Along::rightwards), expected);
    }
  }
}

TEST(VideoFramesTests, AToleranceGivesAFrameWithinIt) {
  TemporaryFolder folder;
  const std::string path = writeVideo(folder, "t.mp4", 64, 36, 0, true);
  VideoFrames frames(path, 1280, 0.25);
  for (double t = 0.5; t < 4; t += 0.3) {
    SCOPED_TRACE(t);
    const VideoFrame frame = frames.frame(t);
    EXPECT_LE(std::fabs(frame.time - t), 0.25 + 1e-9);
    // The time given is the frame's own.
    EXPECT_EQ(paintedIndex(frame, Along::rightwards), std::lround(frame.time * 30));
  }
  // Asking the time a frame reported, exactly, gives that frame back.
  const VideoFrame sampled = frames.frame(2.2);
  VideoFrames exact(path, std::nullopt, 0);
  EXPECT_EQ(paintedIndex(exact.frame(sampled.time), Along::rightwards),
            paintedIndex(sampled, Along::rightwards));
}

TEST(VideoFramesTests, FilesWithoutAReadableVideoTrackAreRefused) {
  TemporaryFolder folder;
  const std::string sound = folder.file("talk.m4a");
  fixtures::writeTestAudio(sound, 1.0);
  const std::string cover = folder.file("song.mp3");
  fixtures::writeTestAudio(cover, 1.0, 44100, true);
  const std::string text = folder.file("notes.mp4");
  std::ofstream(text) << "not a video";
  for (const std::string &path : {sound, cover, text, folder.file("missing.mp4")}) {
    SCOPED_TRACE(path);
    try {
      VideoFrames frames(path, 1280, 0.25);
      ADD_FAILURE() << "opened";
    } catch (const RunError &error) {
      EXPECT_EQ(std::string(error.what()), path + " has no video track this machine can read.");
    }
  }
}

} // namespace
} // namespace vkl
