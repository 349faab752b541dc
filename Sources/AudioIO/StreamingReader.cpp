#include "AudioIO/StreamingReader.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/Internal/Converter.hpp"
#include "AudioIO/Internal/MediaInput.hpp"
#include "AudioIO/Limits.hpp"
#include "AudioIO/RateText.hpp"

namespace vkl {

namespace {

constexpr std::int64_t kMaxChunkFrames = 0xFFFFFFFFll;

// Runs one step of a read, marking its failure with the step. Running out of memory passes
// through: the reader words that itself.
template <typename Step> auto runStage(StreamingReadStage stage, Step &&step) {
  try {
    return step();
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &error) {
    throw StreamingReadError(stage, error.what(), error.what());
  }
}

// The gain of the file's mono mix (ffmpeg::MonoMix), measured by reading the file through once at
// its own rate. A read that fails ends the measuring early: the reading proper reports that
// failure where it meets it.
float measuredMonoGain(const std::string &path) {
  ffmpeg::MonoMix mix;
  try {
    ffmpeg::MediaInput input(path);
    ffmpeg::Converter measure(1, input.sampleRate(), &mix);
    std::vector<std::vector<float>> scratch(1);
    while (const AVFrame *frame = input.nextFrame()) {
      measure.push(*frame, scratch);
      scratch.front().clear();
    }
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &) {
  }
  return mix.gain();
}

} // namespace

StreamingReadError::StreamingReadError(StreamingReadStage stage, std::string message,
                                       std::string cause)
    : AudioIOError(AudioIOErrorCase::decodeFailed, std::move(message)), stage_(stage),
      cause_(std::move(cause)) {}

StreamingReader::StreamingReader(const std::string &path, double sampleRate,
                                 std::optional<int> channels)
    : sourceEOF_(std::make_shared<EOFFlag>()) {
  try {
    file_ = std::make_unique<ffmpeg::MediaInput>(path);
  } catch (const ffmpeg::Error &error) {
    throw AudioIOError::decodeFailed("open " + path + ": " + error.what());
  }
  const int sourceChannels = file_->hasAudio() ? file_->channels() : 1;
  sourceSampleRate_ = file_->sampleRate();
  totalSourceFrames_ = file_->estimatedFrames();
  channelCount_ = std::max(channels.value_or(sourceChannels), 1);
  if (!isAcceptedSampleRate(sampleRate) || channelCount_ > maxChannelCount) {
    throw AudioIOError::decodeFailed("cannot build " + rateText(sampleRate) + " Hz " +
                                     std::to_string(channelCount_) + "ch format");
  }
  target_ = AudioFormat{sampleRate, channelCount_};
  pending_.resize(static_cast<std::size_t>(channelCount_));
  if (!file_->hasAudio()) {
    finished_ = true; // no audio stream: no frames
    return;
  }
  const bool direct = sampleRate == sourceSampleRate_ && channelCount_ == sourceChannels &&
                      file_->sampleFormat() == AV_SAMPLE_FMT_FLTP;
  if (!direct) {
    if (!isAcceptedSampleRate(sourceSampleRate_)) {
      throw AudioIOError::decodeFailed("cannot convert " + file_->formatDescription() + " to " +
                                       std::to_string(channelCount_) + "ch " +
                                       rateText(sampleRate) + " Hz");
    }
    if (channelCount_ == 1 && sourceChannels > 1) {
      // The mix's gain is one for the whole file, so the file is measured before the first chunk.
      monoGain_ = measuredMonoGain(path);
      sums_ = std::make_unique<ffmpeg::MonoMix>();
    }
    converter_ = std::make_unique<ffmpeg::Converter>(
        channelCount_, static_cast<int>(std::lround(sampleRate)), sums_.get());
  }
}

StreamingReader::~StreamingReader() = default;

std::int64_t StreamingReader::sourceFramePosition() const { return file_->framesDecoded(); }

std::size_t StreamingReader::pendingFrames() const {
  return pending_.front().size() - pendingOffset_;
}

void StreamingReader::fill(std::size_t wanted) {
  // Hand-outs leave consumed frames at the front; drop them before adding more.
  if (pendingOffset_ > 0) {
    for (auto &channel : pending_) {
      channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(pendingOffset_));
    }
    pendingOffset_ = 0;
  }
  while (!sourceEOF_->reached && pendingFrames() < wanted) {
    const AVFrame *frame = nullptr;
    try {
      frame = runStage(StreamingReadStage::read, [&] { return file_->nextFrame(); });
    } catch (const StreamingReadError &error) {
      if (converter_) {
        throw;
      }
      throw StreamingReadError(StreamingReadStage::read, "read: " + error.cause(), error.cause());
    }
    if (frame == nullptr) {
      sourceEOF_->reached = true;
      if (converter_) {
        runStage(StreamingReadStage::drain, [&] { converter_->flush(pending_); });
      }
      break;
    }
    if (!converter_ &&
        (frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != channelCount_ ||
         frame->sample_rate != static_cast<int>(target_.sampleRate))) {
      // The stream changed its format mid-way: convert from here on.
      converter_ = std::make_unique<ffmpeg::Converter>(
          channelCount_, static_cast<int>(std::lround(target_.sampleRate)), sums_.get());
    }
    if (converter_) {
      runStage(StreamingReadStage::convert, [&] { converter_->push(*frame, pending_); });
    } else {
      for (int c = 0; c < channelCount_; ++c) {
        const auto *plane = reinterpret_cast<const float *>(frame->extended_data[c]);
        pending_[static_cast<std::size_t>(c)].insert(pending_[static_cast<std::size_t>(c)].end(),
                                                     plane, plane + frame->nb_samples);
      }
    }
  }
}

std::optional<std::vector<std::vector<float>>>
StreamingReader::nextChannels(std::int64_t maxFrames) {
  if (finished_) {
    return std::nullopt;
  }
  if (maxFrames < 0 || maxFrames > kMaxChunkFrames) {
    throw AudioIOError::decodeFailed("cannot allocate a " + std::to_string(maxFrames) +
                                     "-frame buffer");
  }
  if (maxFrames == 0) {
    return std::nullopt;
  }
  const bool converting = converter_ != nullptr;
  try {
    fill(static_cast<std::size_t>(maxFrames));
  } catch (const AudioIOError &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw AudioIOError::decodeFailed("cannot allocate a " + std::to_string(maxFrames) +
                                     "-frame buffer");
  } catch (const std::exception &error) {
    // All that is left is the read's own bookkeeping: it counts as the read step.
    throw StreamingReadError(StreamingReadStage::read, error.what(), error.what());
  }
  const std::size_t n = std::min(pendingFrames(), static_cast<std::size_t>(maxFrames));
  if (n == 0) {
    finished_ = true;
    return std::nullopt;
  }
  std::vector<std::vector<float>> chunk(static_cast<std::size_t>(channelCount_));
  for (std::size_t c = 0; c < chunk.size(); ++c) {
    const auto begin = pending_[c].begin() + static_cast<std::ptrdiff_t>(pendingOffset_);
    chunk[c].assign(begin, begin + static_cast<std::ptrdiff_t>(n));
  }
  if (monoGain_ != 1.0f) {
    for (float &x : chunk.front()) {
      x *= monoGain_;
    }
  }
  pendingOffset_ += n;
  // A converter reports its end of stream with the last frames it hands over.
  if (converting && sourceEOF_->reached && pendingFrames() == 0) {
    finished_ = true;
  }
  return chunk;
}

std::optional<std::vector<float>> StreamingReader::next(std::int64_t maxFrames) {
  auto channels = nextChannels(maxFrames);
  if (!channels || channels->empty()) {
    return std::nullopt;
  }
  return std::move(channels->front());
}

} // namespace vkl
