#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "AudioIO/Internal/FFmpeg.hpp"

namespace vkl::ffmpeg {

// One local media file opened for its audio stream (the one openLocalMediaFile's rules choose),
// decoded frame by frame to the decoder's end of stream. Only the named file is read: FFmpeg gets
// our descriptor, the protocol whitelist is "file" and every nested open (playlists, references)
// is refused.
//
// The frames lie on the file's timeline: a sound that starts after the timeline's start (after
// its picture) is preceded by that much silence, in the decoder's format, so sample i of a decode
// is at i / rate seconds of the file, where the media cutter cuts it. The silence goes out only
// once the decoder has made a frame: a file without decodable audio gives no frames at all.
//
// The frames hold what the file presents: FFmpeg drops the encoder's priming and padding that the
// packets mark (skip-samples side data, which the demuxers derive from edit lists, the codec's
// initial padding and encoder headers), and where the container states the presented length
// itself (the MPEG-4 family's edit lists and media durations) the frames end there, so a codec's
// last, padded frame does not run past it. Elsewhere a header's length is only an estimate.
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
  // The container's estimate of the length in source frames, the leading silence included (0 when
  // it has none). It sizes buffers and reports progress; it never decides where the audio ends.
  std::int64_t estimatedFrames() const;
  // The source frames of silence before the first decoded one.
  std::int64_t leadingSilence() const { return leadingSilence_; }
  // "2 ch, 44100 Hz, fltp": the decoder's output format.
  std::string formatDescription() const;

  // The next frame, valid until the next call; nullptr at the end of the stream, and at once for
  // a file without audio. Packets the decoder cannot decode are skipped, as FFmpeg's tools skip
  // them (isSkippableDecodeError). Throws Error.
  const AVFrame *nextFrame();
  // Source frames decoded so far, the leading silence not counted.
  std::int64_t framesDecoded() const { return framesDecoded_; }

private:
  const AVFrame *nextDecoded();
  const AVFrame *nextSilence();
  bool receive();
  // Shortens the received frame to the presented length; false when nothing of it is presented.
  bool presents();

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
  // The stream's first time, and its presented length in its time base when the container states
  // it exactly.
  std::int64_t origin_ = 0;
  std::optional<std::int64_t> presentedLength_;
  // Where the next frame starts, in samples from the origin, for frames without a time.
  std::int64_t nextSample_ = 0;
  // The silence before the sound, in source frames: in all, and still to go out; the first
  // decoded frame waits in `held_` meanwhile.
  std::int64_t leadingSilence_ = 0;
  std::int64_t silenceLeft_ = 0;
  FramePtr held_;
};

} // namespace vkl::ffmpeg
