/*
 * Decodes audio from a path or from bytes into per-channel float lists at a requested rate, and
 * writes interleaved samples to files. Bytes are first put in a temporary file, so both sources
 * share one decode loop that reserves room, pushes frames through a converter, flushes it and
 * applies a final gain. Writing picks a format from the path's extension: WAV is written here
 * directly, while the others are split into planes and passed to an encoder block by block.
 * Decoder and encoder failures are rethrown as AudioIOError.
 */
#include "AudioIO/AudioIO.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "AudioIO/Internal/Converter.hpp"
#include "AudioIO/Internal/Encoder.hpp"
#include "AudioIO/Internal/MediaInput.hpp"
#include "AudioIO/Internal/TemporaryFile.hpp"
#include "AudioIO/Limits.hpp"
#include "AudioIO/WAV.hpp"

namespace vkl::AudioIO {

namespace {

// Source frames per decoder pass of the platform this mirrors; it sizes the buffer check.
constexpr double kPassFrames = 524288;
// Spare frames added to the buffer check, the first reservation and each later request for room.
constexpr double kSlackFrames = 4096;
constexpr double kMaxBufferFrames = 4294967296.0; // 2^32
// The share of a stream's stated length reserved beyond it.
constexpr double kEstimateMargin = 1.0 / 32;
// What is reserved, all channels together, when a header claims more than memory can give.
constexpr std::int64_t kFallbackReservedSamples = std::int64_t{1} << 25;
// No channel grows past this many samples (the limit on resampled lengths).
constexpr std::size_t kMaxDecodedSamples = std::size_t{1} << 31;
// Counts samples of all channels together, so one chunk is at most 131072 bytes of 16-bit PCM.
constexpr std::size_t kWAVChunkSamples = 65536;
// Counts frames, so each channel's plane holds this many samples.
constexpr std::int64_t kBlockFrames = 65536;

// Makes room for the whole decode at once, from the stream's length and a margin for a length
// estimated from the bit rate: the arrays then never move and never hold twice the audio. A
// length beyond memory falls back to a capped reservation. Pages past what is decoded are
// never touched, so room to spare costs address space, not memory.
void reserveOnce(std::vector<std::vector<float>> &out, double expected) {
  // An expected length of 320000 becomes 320000 + 10000 + 4096 = 334096.
  const double wanted = expected + expected * kEstimateMargin + kSlackFrames;
  // The limit is applied while the value is still a double, because converting one beyond the
  // range of size_t is undefined.
  const auto samples = static_cast<std::size_t>(
      std::min(wanted, static_cast<double>(kMaxDecodedSamples) + kSlackFrames));
  try {
    for (auto &channel : out) {
      channel.reserve(samples);
    }
  } catch (const std::bad_alloc &) {
    for (auto &channel : out) {
      channel = {};
      // The cap is split between the channels: with two, each asks for at most 2^24 samples. The
      // division holds because decodeFile refuses fewer than one channel before it gets here.
      channel.reserve(
          std::min(samples, static_cast<std::size_t>(kFallbackReservedSamples) / out.size()));
    }
  }
}

// Room for `incoming` more samples per channel; where the stream's length fell short, grows by
// a quarter at a time rather than doubling.
void keepRoom(std::vector<std::vector<float>> &out, double incoming) {
  // For 1024 incoming samples needed is 5120. A full channel of 1000000 samples then grows by
  // 250000, while a short one grows by 10240, so small lists do not reallocate at each frame.
  const auto needed = static_cast<std::size_t>(std::ceil(incoming) + kSlackFrames);
  for (auto &channel : out) {
    if (channel.capacity() - channel.size() < needed) {
      channel.reserve(channel.size() + std::max(channel.size() / 4, 2 * needed));
    }
  }
}

std::vector<std::vector<float>> decodeFile(const std::string &path, double sampleRate,
                                           std::optional<int> channels) {
  try {
    ffmpeg::MediaInput input(path);
    // Input without audio counts as one channel, so by default the caller gets one empty list
    // rather than no lists.
    const int sourceChannels = input.hasAudio() ? input.channels() : 1;
    const int requested = channels.value_or(sourceChannels);
    // Settles the channel count and both rates before anything is allocated or divided by them.
    // The source rate is tested only if there is audio to have one.
    if (requested < 1 || requested > maxChannelCount || !isAcceptedSampleRate(sampleRate) ||
        (input.hasAudio() && !isAcceptedSampleRate(static_cast<double>(input.sampleRate())))) {
      throw AudioIOError::decodeFailed("cannot build converter");
    }
    std::vector<std::vector<float>> out(static_cast<std::size_t>(requested));
    if (!input.hasAudio()) {
      return out; // no audio: no frames
    }
    const double sourceRate = input.sampleRate();
    // Going from 16000 to 48000 Hz gives 3 × 524288 + 4096 = 1576960 frames. Downsampling counts
    // as a ratio of 1, so the source side sets the size there.
    const double outputFrames = std::max(sampleRate / sourceRate, 1.0) * kPassFrames + kSlackFrames;
    if (!std::isfinite(outputFrames) || outputFrames >= kMaxBufferFrames) {
      throw AudioIOError::decodeFailed("cannot build buffers");
    }
    // The estimate is in source frames and is scaled to the output rate: 480000 frames at 48000 Hz
    // become 160000 at 16000 Hz.
    reserveOnce(out,
                std::floor(sampleRate * static_cast<double>(input.estimatedFrames()) / sourceRate));
    // The converter receives this object's address, so it is declared first and is destroyed after
    // the converter.
    ffmpeg::MonoMix mix;
    ffmpeg::Converter converter(requested, static_cast<int>(std::lround(sampleRate)), &mix);
    while (const AVFrame *frame = input.nextFrame()) {
      // Room is made ahead of the push, using the frame's length at the output rate.
      keepRoom(out, frame->nb_samples * sampleRate / sourceRate);
      converter.push(*frame, out);
      // Tested after the push, so the list can pass the limit by what that push added before
      // decoding stops. This bounds streams whose stated length was too small.
      if (out.front().size() > kMaxDecodedSamples) {
        throw AudioIOError::decodeFailed("the decoded audio passes 2^31 samples per channel");
      }
    }
    // Asking for 0 incoming samples still secures the slack, which leaves space for what the flush
    // appends.
    keepRoom(out, 0);
    converter.flush(out);
    if (input.framesDecoded() == 0) {
      // Nothing decoded: a resampler's tail of silence is no audio either.
      for (auto &channel : out) {
        channel.clear();
      }
      return out;
    }
    // Read once the whole stream has been converted and flushed, and applied as one factor over
    // the first channel; further channels are not scaled.
    if (const float gain = mix.gain(); gain != 1.0f) {
      for (float &x : out.front()) {
        x *= gain;
      }
    }
    return out;
  } catch (const AudioIOError &) {
    // Errors already in the public type keep their own kind and message.
    throw;
  } catch (const std::exception &error) {
    // Other standard exceptions, running out of memory included, become a decode failure that
    // carries their text.
    throw AudioIOError::decodeFailed(error.what());
  }
}

// A path takes precedence over bytes, and an absent channel count keeps the source's own.
std::vector<std::vector<float>> decodeSource(const std::string *path,
                                             const std::vector<std::uint8_t> *bytes,
                                             double sampleRate, std::optional<int> channels) {
  if (path != nullptr) {
    return decodeFile(*path, sampleRate, channels);
  }
  if (bytes != nullptr) {
    // The object must outlive the decode that reads its path; the result is complete before the
    // object is destroyed.
    const TemporaryAudioFile file(*bytes);
    return decodeFile(file.path(), sampleRate, channels);
  }
  throw AudioIOError::decodeFailed("no path or bytes");
}

// Takes the list by value so that the first channel can be moved out instead of copied.
std::vector<float> firstChannel(std::vector<std::vector<float>> channels) {
  if (channels.empty()) {
    return {};
  }
  return std::move(channels.front());
}

void platformWrite(const std::vector<float> &samples, int sampleRate, int channels,
                   const std::string &path, const AudioFileFormat &format) {
  if (channels < 1 || channels > maxChannelCount ||
      !isAcceptedSampleRate(static_cast<double>(sampleRate))) {
    throw AudioIOError::unsupported("cannot describe " + std::to_string(channels) + "ch @ " +
                                    std::to_string(sampleRate) + " Hz");
  }
  std::unique_ptr<ffmpeg::EncodedFile> file;
  try {
    file = ffmpeg::EncodedFile::open(path, format, sampleRate, channels);
  } catch (const ffmpeg::Error &error) {
    throw AudioIOError::unsupported("cannot open " + path + " for writing: " + error.what());
  }
  std::vector<std::vector<float>> planes;
  try {
    planes.assign(static_cast<std::size_t>(channels), std::vector<float>(kBlockFrames));
  } catch (const std::bad_alloc &) {
    throw AudioIOError::unsupported("cannot allocate encode buffer");
  }
  // These pointers stay valid across blocks because the planes are refilled in place and never
  // resized.
  std::vector<const float *> pointers;
  for (const auto &plane : planes) {
    pointers.push_back(plane.data());
  }
  const auto c = static_cast<std::int64_t>(channels);
  // Integer division drops an incomplete last frame: 10 samples in 3 channels make 3 frames, and
  // the tenth sample is not written.
  const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / c;
  for (std::int64_t offset = 0; offset < frames; offset += kBlockFrames) {
    // 150000 frames go out as blocks of 65536, 65536 and 18928. The last fills just the front of
    // each plane, and n keeps the stale remainder from being written.
    const std::int64_t n = std::min(kBlockFrames, frames - offset);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = 0; k < c; ++k) {
        // Splits the interleaved input: with 2 channels, frame 5 of channel 1 comes from sample 5
        // × 2 + 1 = 11.
        planes[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] =
            samples[static_cast<std::size_t>((offset + j) * c + k)];
      }
    }
    try {
      file->write(pointers.data(), n);
    } catch (const ffmpeg::Error &error) {
      // The offset is the first frame of the failed block, not the exact frame of the failure.
      throw AudioIOError::unsupported("write failed at frame " + std::to_string(offset) + ": " +
                                      error.what());
    }
  }
  try {
    file->finish();
  } catch (const ffmpeg::Error &error) {
    // The trailer completes the file: losing it must not pass for success.
    throw AudioIOError::unsupported("write failed at frame " + std::to_string(frames) + ": " +
                                    error.what());
  }
}

} // namespace

std::vector<float> decode(const std::string &path, double sampleRate) {
  return firstChannel(decodeSource(&path, nullptr, sampleRate, 1));
}

std::vector<float> decode(const std::vector<std::uint8_t> &bytes, double sampleRate) {
  return firstChannel(decodeSource(nullptr, &bytes, sampleRate, 1));
}

// Passing no channel count is what separates this from decode, which asks for one channel.
std::vector<std::vector<float>> decodeChannels(const std::string &path, double sampleRate) {
  return decodeSource(&path, nullptr, sampleRate, std::nullopt);
}

std::vector<std::vector<float>> decodeChannels(const std::vector<std::uint8_t> &bytes,
                                               double sampleRate) {
  return decodeSource(nullptr, &bytes, sampleRate, std::nullopt);
}

void write(const std::vector<float> &samples, int sampleRate, int channels, const std::string &path,
           const AudioFileFormat &defaultFormat) {
  // A recognised extension overrides the format passed in; defaultFormat counts only for unknown
  // or absent extensions.
  const AudioFileFormat format =
      AudioFileFormat::inferred(pathExtension(path)).value_or(defaultFormat);
  if (format.formatCase == AudioFileFormat::Case::wav) {
    writeWAV(samples, sampleRate, channels, path);
  } else {
    platformWrite(samples, sampleRate, channels, path, format);
  }
}

void writeWAV(const std::vector<float> &samples, int sampleRate, int channels,
              const std::string &path) {
  // Built before the file is created, so an exception here leaves no empty file behind.
  const std::vector<std::uint8_t> header =
      WAV::header(static_cast<std::int64_t>(samples.size()), sampleRate, channels);
  // O_EXCL makes an existing path fail instead of being overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw AudioIOError::decodeFailed("cannot create " + path);
  }
  UniqueFd file(fd);
  // One write call may accept fewer bytes than asked, so this advances by the count taken until
  // none are left. A call interrupted by a signal is repeated, and other errors throw with the
  // path.
  auto writeAll = [&](const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), path);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  };
  writeAll(header.data(), header.size());
  std::vector<std::uint8_t> chunk;
  // Two bytes per sample, reserved once; clearing the chunk keeps this storage for the next round.
  chunk.reserve(2 * kWAVChunkSamples);
  // Converting piece by piece keeps a second full copy of the audio out of memory. A chunk may end
  // inside a frame, which does no harm since the bytes follow on in the file.
  for (std::size_t at = 0; at < samples.size(); at += kWAVChunkSamples) {
    const std::size_t n = std::min(kWAVChunkSamples, samples.size() - at);
    chunk.clear();
    WAV::appendPCM16(std::span<const float>(samples.data() + at, n), chunk);
    writeAll(chunk.data(), chunk.size());
  }
  file.close(); // a failure to close is ignored, as the writer's contract says
}

std::vector<std::uint8_t> encodeWAV(const std::vector<float> &samples, int sampleRate,
                                    int channels) {
  return WAV::encode(samples, sampleRate, channels);
}

} // namespace vkl::AudioIO
