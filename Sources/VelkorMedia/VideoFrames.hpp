#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// One still taken from a video: upright 8-bit sRGB pixels, four bytes a pixel (red, green, blue
// and an opaque fourth byte), top row first, and the time the frame is shown at.
struct VideoFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  double time = 0; // seconds from the start of the video: the frame's own time, not the asked one
};

// A video opened to take still frames at chosen times. One decoder over the first video track
// (cover art is no video), kept between requests so that frames asked in increasing order decode
// the file forward instead of seeking for each. Not for several threads at once; two instances
// over one file are independent.
class VideoFrames {
public:
  // Times are asked and tolerances kept at 1/600 s.
  static constexpr int timescale = 600;

  // Opens `path`. With `maxSide`, frames are scaled to fit a square of that side, keeping their
  // proportions and never enlarged; without it they come at full size. `tolerance` (seconds) is
  // how far before and after an asked time a returned frame may lie; 0 asks for the frame shown
  // at that time. Throws RunError "<path> has no video track this machine can read." for a file
  // that cannot be read as media, has no video track, or a video track no decoder here reads.
  VideoFrames(const std::string &path, std::optional<double> maxSide, double tolerance);
  ~VideoFrames();
  VideoFrames(VideoFrames &&) noexcept;
  VideoFrames &operator=(VideoFrames &&) noexcept;

  // The video's length in seconds, unrounded: the container's, else its longest track's.
  double duration() const;

  // The frame for `seconds`, taken as a time at 1/600 s: with a tolerance, the first frame
  // within ±tolerance of it (else the frame shown at it); with none, the frame shown at it.
  // Before the first frame that is the first frame, after the last the last. Seeks to the
  // keyframe at or before (time − tolerance) when decoding on would be slower or cannot reach
  // it. Throws RunError "could not read a frame of <path>." when no frame decodes.
  VideoFrame frame(double seconds);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace vkl
