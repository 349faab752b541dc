#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioIO/LocalMediaFile.hpp"
#include "VelkorMedia/MediaCutter.hpp"

namespace vkl::media {

// Files are opened and their streams chosen by AudioIO's rules (ffmpeg::openLocalMediaFile,
// audioStreamOf, videoStreamOf), the same as every decode's.

// The stream's display matrix, when it has one.
std::optional<std::array<std::int32_t, 9>> displayMatrix(const AVStream &stream);
// The file's length in seconds: the container's, else its longest stream's.
double durationSeconds(const AVFormatContext &format);

// Where the samples of each decoded sound frame go in one part of a cut, so that the part's sound
// lies on the source's timeline: silence stands in where the source has no sound (before a sound
// that starts late, in a gap), sound the part already holds is not taken twice, and frame times
// that stray from the running count by less than a fiftieth of a second (times rounded to the
// container's clock, a millisecond in Matroska) count as running on, as a click at every frame
// would be worse. A fiftieth of a second is below a frame of 50 frames a second, so the sound
// stays within a frame of its picture. Counts are in samples of the source from its timeline's
// start. Not synchronised.
class PartSound {
public:
  // What to do with one frame.
  struct Take {
    bool pastEnd = false;     // the frame starts at or after the part's end: the part is done
    std::int64_t silence = 0; // samples of silence to add first
    std::int64_t from = 0;    // the first of the frame's samples to add
    std::int64_t count = 0;   // how many of them
  };

  // Starts a part holding samples [first, last).
  void start(std::int64_t first, std::int64_t last);
  // For a frame of `count` samples at `rate` Hz stamped at sample `stamped` (none: it runs on
  // from the frame before). The caller adds what it says.
  Take take(std::optional<std::int64_t> stamped, std::int64_t count, int rate);
  // The samples from what the part holds to its end.
  std::int64_t rest() const { return last_ - filled_; }

private:
  std::int64_t last_ = 0;
  std::int64_t filled_ = 0; // the part holds [first, filled_)
  std::int64_t next_ = 0;   // where the frame before ended
  bool runningOn_ = false;  // whether `next_` tells where the next frame begins
};

// No encoder or muxer could be set up for an output.
class StartFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One stream of the output: the source stream it comes from and the parts of it that it keeps,
// placed end to end from time zero.
struct TrackPlan {
  std::string path;
  int stream = -1;
  std::vector<MediaComposition::Part> parts;
  std::optional<std::array<std::int32_t, 9>> displayMatrix;
  // The parts keep the whole stream: a copy then takes every packet as it is (reordered frames,
  // the encoder's priming and all), its times moved only by the source's start.
  bool wholeStream = false;
  // Re-encoded sound lasts each part to its end, silence standing in where the source's sound
  // ends first, as a picture does with its last frame.
  bool lastsItsParts = false;
};

struct ExportPlan {
  MediaFileType type = MediaFileType::mpeg4;
  std::vector<TrackPlan> tracks;
};

// Copy a stream's packets where the result stays frame-exact, or re-encode every stream.
enum class Passthrough { whereExact, never };

// Writes `plan` through `fd` (a new, empty, seekable file). Throws StartFailure when no muxer or
// encoder can be set up, ffmpeg::Error when reading, encoding or writing fails.
void writePlan(const ExportPlan &plan, Passthrough passthrough, int fd);

} // namespace vkl::media
