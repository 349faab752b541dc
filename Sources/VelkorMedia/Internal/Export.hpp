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
