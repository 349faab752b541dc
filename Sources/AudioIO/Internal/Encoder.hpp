#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AudioIO/AudioFileFormat.hpp"
#include "AudioIO/Internal/FFmpeg.hpp"

namespace vkl::ffmpeg {

// The FFmpeg muxer for a path and format: by extension ("m4a" -> ipod, "mp4", "aac" -> adts,
// "caf", "aif"/"aiff" -> aiff, "wav"/"wave"), else by format (AAC in .m4a, PCM in CAF, WAV).
const char *muxerFor(const std::string &path, const AudioFileFormat &format);

// An audio file being written: created exclusively (an existing path is never replaced), encoded
// and muxed by FFmpeg into our own descriptor. Input is planar 32-bit float.
class EncodedFile {
public:
  // Creates `path` and opens an encoder with `format.settings`, then with the fallback settings
  // when the first are refused. Throws Error with the text of the last failure; a file this call
  // created is removed again then.
  static std::unique_ptr<EncodedFile> open(const std::string &path, const AudioFileFormat &format,
                                           int sampleRate, int channels);
  ~EncodedFile();
  EncodedFile(const EncodedFile &) = delete;
  EncodedFile &operator=(const EncodedFile &) = delete;

  // Encodes `frames` frames, one plane per channel. Throws Error.
  void write(const float *const *planes, std::int64_t frames);
  // Drains the encoder, writes the trailer and closes the file. Throws Error; a second call does
  // nothing.
  void finish();

  // The encoder and muxer state, defined beside the code that uses it.
  struct Session;
  EncodedFile(UniqueFd file, std::unique_ptr<Session> session);

private:
  void emit(int frames);

  UniqueFd file_;
  std::unique_ptr<Session> session_;
  bool finished_ = false;
};

} // namespace vkl::ffmpeg
