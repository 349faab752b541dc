#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::burntests {

// One decoded picture of a clip: its time and its 8-bit 4:2:0 planes, rows packed.
struct Picture {
  double seconds = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> blue;
  std::vector<std::uint8_t> red;

  int y(int x, int row) const { return luma[static_cast<std::size_t>(row) * width + x]; }
};

// Every picture of the first video stream, in display order. Throws std::runtime_error.
std::vector<Picture> readPictures(const std::string &path);

// Whether the file holds an audio stream. Throws std::runtime_error.
bool hasAudio(const std::string &path);

// The four-letter major brand of the file's leading "ftyp" box, or "" without one.
std::string majorBrand(const std::string &path);

// The settings text libx264 leaves in the stream ("x264 - core … options: …"), or "".
std::string encoderSettings(const std::string &path);

// ffprobe's answer to one entry (e.g. "format=duration"), or none when ffprobe is missing.
std::optional<std::string> ffprobe(const std::string &path, const std::string &entries,
                                   const std::string &streams = "");

} // namespace vkl::burntests
