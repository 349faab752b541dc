#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vkl::fixtures {

// What FFmpeg reports about the first audio stream of a file.
struct AudioProbe {
  std::string container; // the demuxer's short names, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::string codec;     // "aac", "pcm_s16le", ...
  int sampleRate = 0;
  int channels = 0;
  std::int64_t bitRate = 0;
  bool hasVideo = false;
};

// Throws std::runtime_error when the file cannot be opened or has no audio stream.
AudioProbe probeAudio(const std::string &path);

// An MP4 file with a small MPEG-4 video stream and an AAC audio stream of `mono` (one channel at
// `sampleRate`), written with libavformat and libavcodec directly.
void writeVideoWithAudio(const std::string &path, const std::vector<float> &mono, int sampleRate);

// An MP4 file holding only a video stream of `seconds` length.
void writeVideoOnly(const std::string &path, double seconds);

} // namespace vkl::fixtures
