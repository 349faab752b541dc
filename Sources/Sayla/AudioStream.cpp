#include "Sayla/AudioStream.hpp"

#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/StreamingReader.hpp"
#include "Sayla/SaylaError.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>

namespace vkl::sayla {
namespace {

bool beginsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The source's words for each step of the reader, in the order of StreamingReadStage.
constexpr const char *kStageFailures[] = {"read failed: ", "convert failed: ", "drain failed: "};
static_assert(std::size(kStageFailures) == streamingReadStageCount);

} // namespace

SaylaError fileReadFailure(const AudioIOError &error) {
  if (const auto *failed = dynamic_cast<const StreamingReadError *>(&error))
    return SaylaError::invalidAudio(kStageFailures[static_cast<std::size_t>(failed->stage())] +
                                    failed->cause());
  // Everything else the reader throws while reading is a buffer it could not allocate.
  return SaylaError::invalidAudio("cannot allocate a read buffer");
}

ArrayAudioStream::ArrayAudioStream(std::vector<float> samples) : samples_(std::move(samples)) {}

std::optional<std::int64_t> ArrayAudioStream::totalSamples() const {
  return static_cast<std::int64_t>(samples_.size());
}

std::int64_t ArrayAudioStream::read(std::int64_t count, std::vector<float> &samples) {
  const std::int64_t n = std::min(count, static_cast<std::int64_t>(samples_.size()) - position_);
  if (n < 1)
    return 0;
  samples.insert(samples.end(), samples_.begin() + position_, samples_.begin() + position_ + n);
  position_ += n;
  return n;
}

FileAudioStream::FileAudioStream(const std::string &path, double sampleRate, double chunkSeconds) {
  const std::string opening = "open " + path + ": ";
  try {
    reader_ = std::make_unique<StreamingReader>(path, sampleRate, 1);
  } catch (const AudioIOError &error) {
    // A file that opens but whose audio cannot be converted to the model's form has no audio
    // for the model.
    if (beginsWith(error.message(), opening))
      throw SaylaError::invalidAudio(path + ": " + error.message().substr(opening.size()));
    throw SaylaError::invalidAudio(path + " decoded to no audio");
  }
  const double chunk = chunkSeconds * sampleRate;
  chunkFrames_ = std::isfinite(chunk) && chunk >= 1 && chunk < 4.0e9
                     ? static_cast<std::int64_t>(chunk)
                     : static_cast<std::int64_t>(std::max(sampleRate, 1.0));
  const std::int64_t frames = reader_->totalSourceFrames();
  const double sourceRate = reader_->sourceSampleRate();
  if (frames > 0 && sourceRate > 0)
    totalSamples_ =
        static_cast<std::int64_t>(sampleRate * static_cast<double>(frames) / sourceRate);
  // A length in the header is only an estimate: the first chunk tells whether there is audio.
  if (appendChunk(probed_) == 0)
    throw SaylaError::invalidAudio(path + " decoded to no audio");
}

FileAudioStream::~FileAudioStream() = default;

std::optional<std::int64_t> FileAudioStream::totalSamples() const { return totalSamples_; }

std::int64_t FileAudioStream::appendChunk(std::vector<float> &samples) {
  std::optional<std::vector<float>> chunk;
  try {
    chunk = reader_->next(chunkFrames_);
  } catch (const AudioIOError &error) {
    throw fileReadFailure(error);
  }
  if (!chunk || chunk->empty()) {
    finished_ = true;
    return 0;
  }
  try {
    samples.insert(samples.end(), chunk->begin(), chunk->end());
  } catch (const std::bad_alloc &) {
    throw SaylaError::invalidAudio("cannot allocate a convert buffer");
  }
  return static_cast<std::int64_t>(chunk->size());
}

std::int64_t FileAudioStream::read(std::int64_t count, std::vector<float> &samples) {
  if (count < 1)
    return 0;
  std::int64_t sum = 0;
  if (!probed_.empty()) {
    // The probe counts as the first chunk.
    sum = static_cast<std::int64_t>(probed_.size());
    samples.insert(samples.end(), probed_.begin(), probed_.end());
    probed_.clear();
    probed_.shrink_to_fit();
  }
  while (!finished_ && sum < count)
    sum += appendChunk(samples);
  return sum;
}

} // namespace vkl::sayla
