#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioIO/AudioFileFormat.hpp"
#include "AudioIO/StreamingReader.hpp"

namespace vkl {

namespace ffmpeg {
class EncodedFile;
} // namespace ffmpeg

// Writes a long recording block by block through FFmpeg (WAV included). The file is created
// exclusively: an existing path is never replaced. Not synchronised: one caller at a time.
class StreamingWriter {
public:
  // The largest block handed to the encoder at once, in frames.
  static constexpr int defaultBlockFrames = 65536;

  // `format` defaults to the one the path's extension names, else WAV. Throws
  // AudioIOError::unsupported: "cannot describe " + channels + "ch @ " + rate + " Hz", or
  // "cannot open " + path + " for writing: " + error.
  StreamingWriter(const std::string &path, int sampleRate, int channels,
                  std::optional<AudioFileFormat> format = std::nullopt);
  // Completes the file if `finish()` was not called.
  ~StreamingWriter();
  StreamingWriter(const StreamingWriter &) = delete;
  StreamingWriter &operator=(const StreamingWriter &) = delete;

  // Appends interleaved samples (a trailing partial frame is dropped). Throws
  // AudioIOError::unsupported: "writer already finished", "cannot allocate write buffer", or
  // "write failed: " + error; blocks before a failing one stay written.
  void write(std::span<const float> samples);
  void write(const std::vector<float> &samples);
  // Completes and closes the file; later calls do nothing. Throws AudioIOError::unsupported
  // ("write failed: " + error) when completing the file fails; the writer is finished anyway.
  void finish();

  int blockFrames() const { return blockFrames_; }

private:
  std::unique_ptr<ffmpeg::EncodedFile> file_;
  AudioFormat source_;
  int channels_ = 0;
  int blockFrames_ = defaultBlockFrames;
  // The block buffer, one plane per channel: made on first use and reused.
  std::optional<std::vector<std::vector<float>>> buffer_;
};

} // namespace vkl
