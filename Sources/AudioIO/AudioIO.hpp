#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioIO/AudioFileFormat.hpp"
#include "AudioIO/AudioIOError.hpp"

namespace vkl {

// Decoding recordings to 32-bit float samples and writing them to audio files. Every function
// may run on any number of threads at once; each decode has its own file, buffers and temporary
// file.
namespace AudioIO {

// The mono mix of the audio of a local file (any file ffmpeg::openLocalMediaFile reads, the
// audio of a video included, its audio stream chosen there) at `sampleRate` Hz: the channels'
// sum, scaled once for the whole file so that it has the power of the loudest channel (channels
// that carry the same sound give it at its own level, a voice in one channel keeps its level)
// without passing full scale where no channel does. Reads to the decoder's end of stream,
// skipping packets the decoder cannot decode; the encoder's priming and padding are left out, so
// the length is the file's presented duration. Sample i lies at i / `sampleRate` seconds of the
// file's timeline: a sound that starts after its picture starts with that much silence. A file
// without an audio stream or decodable audio frames gives no samples.
// Throws AudioIOError::decodeFailed: "cannot build converter" for an unusable rate or count,
// "cannot build buffers", or FFmpeg's or the system's text for anything else.
std::vector<float> decode(const std::string &path, double sampleRate);
// The same for a recording held in memory, decoded from a temporary file "vkl-audio-" + UUID
// that is removed afterwards; a failure to write that file is thrown unchanged
// (std::system_error).
std::vector<float> decode(const std::vector<std::uint8_t> &bytes, double sampleRate);
// Every channel of the file, one array each, at `sampleRate` Hz; without audio frames that many
// empty arrays (one without an audio stream). Throws as `decode`.
std::vector<std::vector<float>> decodeChannels(const std::string &path, double sampleRate);
std::vector<std::vector<float>> decodeChannels(const std::vector<std::uint8_t> &bytes,
                                               double sampleRate);

// Writes interleaved samples in the format named by the path's extension, else `defaultFormat`:
// WAV through `writeWAV`, AAC (.m4a, .mp4, ADTS .aac) and 16-bit PCM (.caf, .aif, .aiff) through
// FFmpeg. An existing file is never replaced. Throws AudioIOError (and, for WAV, the system's
// error for a failed write).
void write(const std::vector<float> &samples, int sampleRate, int channels, const std::string &path,
           const AudioFileFormat &defaultFormat);

// A 16-bit WAV file of every sample (a trailing partial frame included), created exclusively.
// Throws AudioIOError::decodeFailed("cannot create " + path) when the file cannot be created,
// AudioIOError::unsupported when the data is too large for the header's sizes (checked before
// anything is created), and std::system_error when a write fails.
void writeWAV(const std::vector<float> &samples, int sampleRate, int channels,
              const std::string &path);

// The bytes `writeWAV` would write; the same as WAV::encode.
std::vector<std::uint8_t> encodeWAV(const std::vector<float> &samples, int sampleRate,
                                    int channels);

} // namespace AudioIO

} // namespace vkl
