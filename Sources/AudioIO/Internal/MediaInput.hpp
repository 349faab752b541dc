#pragma once

#include <cstdint>
#include <string>

#include "AudioIO/Internal/FFmpeg.hpp"

namespace vkl::ffmpeg {

// One local media file opened for its best audio stream, decoded frame by frame to the decoder's
// end of stream. Only the named file is read: FFmpeg gets our descriptor, the protocol whitelist
// is "file" and every nested open (playlists, references) is refused.
class MediaInput {
public:
  // Throws Error with the system's or FFmpeg's text.
  explicit MediaInput(const std::string &path);
  ~MediaInput();
  MediaInput(const MediaInput &) = delete;
  MediaInput &operator=(const MediaInput &) = delete;

  bool hasAudio() const { return codec_ != nullptr; }
  int sampleRate() const;
  int channels() const;
  AVSampleFormat sampleFormat() const;
  const AVChannelLayout &channelLayout() const;
  // The container's estimate of the length in source frames (0 when it has none). It sizes
  // buffers and reports progress; it never decides where the audio ends.
  std::int64_t estimatedFrames() const;
  // "2 ch, 44100 Hz, fltp": the decoder's output format.
  std::string formatDescription() const;

  // The next decoded frame, valid until the next call; nullptr at the end of the stream.
  // Packets the decoder rejects as invalid are skipped, as players do. Throws Error.
  const AVFrame *nextFrame();
  // Source frames decoded so far.
  std::int64_t framesDecoded() const { return framesDecoded_; }

private:
  bool receive();

  UniqueFd file_;
  IOPtr io_;
  InputPtr format_;
  CodecPtr codec_;
  FramePtr frame_;
  PacketPtr packet_;
  int stream_ = -1;
  bool demuxerDone_ = false;
  bool decoderDone_ = false;
  std::int64_t framesDecoded_ = 0;
};

} // namespace vkl::ffmpeg
