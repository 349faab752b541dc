/*
 * Splits interleaved float samples into one plane per channel and hands them to the FFmpeg encoder
 * block by block. The constructor checks the format and opens the file, each write passes through
 * one reused block buffer, and finishing completes the file. Holding `file_` marks the writer as
 * open: once `finish` has taken it, a further write throws and a further finish returns at once.
 */
#include "AudioIO/StreamingWriter.hpp"

#include <algorithm>

#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/Internal/Encoder.hpp"
#include "AudioIO/Limits.hpp"

namespace vkl {

StreamingWriter::StreamingWriter(const std::string &path, int sampleRate, int channels,
                                 std::optional<AudioFileFormat> format)
    : channels_(channels) {
  const AudioFileFormat chosen = format.value_or(
      AudioFileFormat::inferred(pathExtension(path)).value_or(AudioFileFormat::wav()));
  // Checked before the file is opened, so a refused channel count or rate leaves no file behind.
  if (channels < 1 || channels > maxChannelCount ||
      !isAcceptedSampleRate(static_cast<double>(sampleRate))) {
    throw AudioIOError::unsupported("cannot describe " + std::to_string(channels) + "ch @ " +
                                    std::to_string(sampleRate) + " Hz");
  }
  source_ = AudioFormat{static_cast<double>(sampleRate), channels};
  try {
    file_ = ffmpeg::EncodedFile::open(path, chosen, sampleRate, channels);
  } catch (const ffmpeg::Error &error) {
    throw AudioIOError::unsupported("cannot open " + path + " for writing: " + error.what());
  }
}

StreamingWriter::~StreamingWriter() {
  try {
    finish();
  } catch (const AudioIOError &) {
    // Released without finish(): nobody is left to tell.
  }
}

void StreamingWriter::write(std::span<const float> samples) {
  if (!file_) {
    throw AudioIOError::unsupported("writer already finished");
  }
  const auto c = static_cast<std::size_t>(std::max(channels_, 1));
  const std::size_t frames = samples.size() / c;
  const auto block = static_cast<std::size_t>(blockFrames_);
  // With the default block, 150000 frames go out as 65536, 65536 and 18928.
  for (std::size_t offset = 0; offset < frames; offset += block) {
    const std::size_t n = std::min(block, frames - offset);
    if (!buffer_ || buffer_->front().size() < n) {
      try {
        // Planes get the full block size even when the first write is short, so later blocks fit
        // without another allocation.
        buffer_.emplace(c, std::vector<float>(block));
      } catch (const std::bad_alloc &) {
        throw AudioIOError::unsupported("cannot allocate write buffer");
      }
    }
    auto &planes = *buffer_;
    std::vector<const float *> pointers(c);
    for (std::size_t k = 0; k < c; ++k) {
      float *plane = planes[k].data();
      // In stereo, channel 1 of a block at offset 65536 starts at sample 131073 and continues at
      // every second sample.
      const float *in = samples.data() + offset * c + k;
      for (std::size_t j = 0; j < n; ++j) {
        plane[j] = in[j * c];
      }
      pointers[k] = plane;
    }
    try {
      file_->write(pointers.data(), static_cast<std::int64_t>(n));
    } catch (const ffmpeg::Error &error) {
      throw AudioIOError::unsupported(std::string("write failed: ") + error.what());
    }
  }
}

void StreamingWriter::write(const std::vector<float> &samples) {
  write(std::span<const float>(samples));
}

void StreamingWriter::finish() {
  if (!file_) {
    return;
  }
  // Taken out of the member first, so that a failure below still leaves the writer finished and
  // the destructor does not try again.
  std::unique_ptr<ffmpeg::EncodedFile> file = std::move(file_);
  buffer_.reset();
  try {
    file->finish();
  } catch (const ffmpeg::Error &error) {
    throw AudioIOError::unsupported(std::string("write failed: ") + error.what());
  }
}

} // namespace vkl
