#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {
class AudioIOError;
class SaylaError;
class StreamingReader;
} // namespace vkl

namespace vkl::sayla {

// Where the transcription pipeline pulls its mono samples at the model rate from, so a long
// recording never has to be held in memory at once. One user at a time; a source is not rewound.
class AudioStream {
public:
  virtual ~AudioStream() = default;

  // How many samples the source delivers in all, when known (for a file: an estimate).
  virtual std::optional<std::int64_t> totalSamples() const = 0;

  // Appends the next samples to `samples` and returns how many it appended: about `count` (a
  // file source may append more, up to the end of the chunk it converts); 0 once the source is
  // used up, and again on every later call. Throws SaylaError.invalidAudio; after an error the
  // source is not usable.
  virtual std::int64_t read(std::int64_t count, std::vector<float> &samples) = 0;
};

// Samples already in memory.
class ArrayAudioStream final : public AudioStream {
public:
  explicit ArrayAudioStream(std::vector<float> samples);

  std::optional<std::int64_t> totalSamples() const override;
  // min(count, samples left) samples, or 0 when that is below 1.
  std::int64_t read(std::int64_t count, std::vector<float> &samples) override;

private:
  std::vector<float> samples_;
  std::int64_t position_ = 0;
};

// A recording read and converted chunk by chunk to mono (channels averaged) 32-bit samples at
// the requested rate. The reader's converter keeps its state across chunks and is drained once,
// at the decoder's end of stream, so the chunk that reaches the end carries the converter's tail.
// The file's length is only an estimate: it gives totalSamples, never the end of the audio.
class FileAudioStream final : public AudioStream {
public:
  // The chunk length the facade reads with.
  static constexpr double kDefaultChunkSeconds = 10;

  // Opens `path`. Throws SaylaError.invalidAudio: path + ": " + the reader's error when it
  // cannot be opened, path + " decoded to no audio" when it holds no audio frames or the
  // conversion to `sampleRate` cannot be set up.
  FileAudioStream(const std::string &path, double sampleRate,
                  double chunkSeconds = kDefaultChunkSeconds);
  ~FileAudioStream() override;
  FileAudioStream(const FileAudioStream &) = delete;
  FileAudioStream &operator=(const FileAudioStream &) = delete;

  // Int(sampleRate × estimated file frames ÷ file rate); absent when the container gives no
  // estimate.
  std::optional<std::int64_t> totalSamples() const override;
  // Whole chunks until at least `count` samples are appended or the audio ends; the read that
  // reaches the end also returns the converter's tail. A count below 1 reads nothing. Throws
  // SaylaError.invalidAudio "cannot allocate a read buffer", "cannot allocate a convert buffer",
  // or the failed step: "read failed: ", "convert failed: " or "drain failed: " + the error.
  std::int64_t read(std::int64_t count, std::vector<float> &samples) override;

private:
  // One chunk appended; 0 at the end of the audio.
  std::int64_t appendChunk(std::vector<float> &samples);

  std::unique_ptr<StreamingReader> reader_;
  std::int64_t chunkFrames_ = 0;
  std::optional<std::int64_t> totalSamples_;
  // The first chunk, read at opening to learn whether the file has audio.
  std::vector<float> probed_;
  bool finished_ = false;
};

// How FileAudioStream words a failure of its reader: the step that failed ("read failed: ",
// "convert failed: ", "drain failed: ") with the underlying error's text, and "cannot allocate a
// read buffer" for the reader's allocation failures. Always SaylaError.invalidAudio.
SaylaError fileReadFailure(const AudioIOError &error);

} // namespace vkl::sayla
