#pragma once

#include <string>
#include <vector>

#include "AudioFixtures/Recordings.hpp"

// A video for tests of where sound and picture fall in a clip: a black picture that flashes white
// and a 1 kHz beep, both at known times, written by ffmpeg; and readers of when each flash and
// beep begins in a file, by ffprobe's and libavcodec's account.
namespace vkl::testsupport {

// The flashes and beeps, on the file's timeline, and how long each lasts.
inline constexpr double kFlashTimes[] = {2.0, 4.0};
inline constexpr double kFlashSeconds = 0.04;
inline constexpr int kFlashFramesPerSecond = 25;
inline constexpr double kFlashSourceSeconds = 6.0;

// Writes the video at `path` (kFlashSourceSeconds long, 64 × 36 at kFlashFramesPerSecond): the
// sound delayed by `soundDelay` seconds on the file's timeline, as `-itsoffset` delays it, and
// made so that its beeps still fall on the flashes; `videoOptions` pick the picture's encoding,
// `pictureFilter` (from its comma on) changes the picture before it. The sound is AAC. Gives
// ffmpeg's run.
ToolRun writeFlashAndBeep(const std::string &path, double soundDelay,
                          const std::vector<std::string> &videoOptions,
                          const std::string &pictureFilter = "");

// When each flash begins in `path`, in seconds of its picture, by ffprobe's luma statistics of
// the decoded frames. The path must be plain enough for a filter description (no commas,
// colons or quotes).
std::vector<double> flashTimes(const std::string &path);
// When each beep begins in the first audio stream of `path`.
std::vector<double> beepTimes(const std::string &path);

} // namespace vkl::testsupport
