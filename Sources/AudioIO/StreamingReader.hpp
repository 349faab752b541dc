#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioIO/AudioIOError.hpp"

namespace vkl {

namespace ffmpeg {
class MediaInput;
class Converter;
class MonoMix;
} // namespace ffmpeg

// The end-of-source mark, shared by the reader and its conversion step.
struct EOFFlag {
  bool reached = false;
};

// A planar 32-bit float format: a rate and a channel count.
struct AudioFormat {
  double sampleRate = 0;
  int channels = 0;

  bool operator==(const AudioFormat &) const = default;
};

// The step of a streaming read: decoding the file, converting a decoded frame, or draining the
// converter at the end of the audio.
enum class StreamingReadStage { read, convert, drain };
inline constexpr std::size_t streamingReadStageCount = 3;

// A failed step of StreamingReader::nextChannels: an AudioIOError::decodeFailed with the message
// documented there, which also says which step failed and what the underlying error said, so a
// caller can word the failure per step.
class StreamingReadError : public AudioIOError {
public:
  StreamingReadError(StreamingReadStage stage, std::string message, std::string cause);

  StreamingReadStage stage() const noexcept { return stage_; }
  // The underlying error's own text, without the reader's wording.
  const std::string &cause() const noexcept { return cause_; }

private:
  StreamingReadStage stage_;
  std::string cause_;
};

// Reads a long recording chunk by chunk, converted to 32-bit float planes at a requested rate and
// channel count. Memory stays at about one chunk. It reads the file as AudioIO::decode does: the
// same stream, on the file's timeline, undecodable packets skipped. One channel from several is
// the same mono mix as AudioIO::decode gives, sample for sample; its level is one for the whole
// file, so such a reader reads the file through once when it opens. A file without an audio
// stream reads as no frames. Not synchronised: one caller at a time.
class StreamingReader {
public:
  // Opens `path` (any local file FFmpeg can decode). `channels` defaults to the source's count.
  // Throws AudioIOError::decodeFailed with "open " + path + ": " + error, "cannot build " + rate +
  // " Hz " + channels + "ch format", or "cannot convert " + source format + " to " + channels +
  // "ch " + rate + " Hz" (rates printed as "48000.0").
  StreamingReader(const std::string &path, double sampleRate,
                  std::optional<int> channels = std::nullopt);
  ~StreamingReader();
  StreamingReader(const StreamingReader &) = delete;
  StreamingReader &operator=(const StreamingReader &) = delete;

  // Up to `maxFrames` frames, one array per channel; none once the source is exhausted (and from
  // then on). `maxFrames` 0 returns none and changes nothing. Throws AudioIOError::decodeFailed:
  // "cannot allocate a " + maxFrames + "-frame buffer" outside 0 to 2^32 - 1 or when memory runs
  // out; a failed step as StreamingReadError: "read: " + error when decoding for a direct read,
  // the error's text when decoding for a conversion, converting or draining.
  std::optional<std::vector<std::vector<float>>> nextChannels(std::int64_t maxFrames);
  // The first channel of `nextChannels`, or none.
  std::optional<std::vector<float>> next(std::int64_t maxFrames);

  // The container's estimate of the length in source frames; the reader reads past it if the
  // audio goes on.
  std::int64_t totalSourceFrames() const { return totalSourceFrames_; }
  double sourceSampleRate() const { return sourceSampleRate_; }
  int channelCount() const { return channelCount_; }
  // Source frames read so far.
  std::int64_t sourceFramePosition() const;

private:
  std::size_t pendingFrames() const;
  void fill(std::size_t wanted);

  std::unique_ptr<ffmpeg::MediaInput> file_;
  AudioFormat target_;
  std::unique_ptr<ffmpeg::Converter> converter_;
  // The mono mix of several channels: the converter's sums, and the gain they are handed out at.
  std::unique_ptr<ffmpeg::MonoMix> sums_;
  float monoGain_ = 1.0f;
  std::shared_ptr<EOFFlag> sourceEOF_;
  bool finished_ = false;
  std::int64_t totalSourceFrames_ = 0;
  double sourceSampleRate_ = 0;
  int channelCount_ = 0;
  // Converted frames not yet handed out, from `pendingOffset_` on.
  std::vector<std::vector<float>> pending_;
  std::size_t pendingOffset_ = 0;
};

} // namespace vkl
