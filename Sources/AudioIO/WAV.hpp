#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioIO/PCM.hpp"

namespace vkl {

enum class WAVErrorCase { unsupported, notRIFF, truncated };
inline constexpr std::size_t wavErrorCaseCount = 3;

const char *textValue(WAVErrorCase errorCase);

// The error of the WAV reader. `what()` is the printed form: notRIFF, truncated, or
// unsupported("PCM 12-bit").
class WAVError : public std::runtime_error {
public:
  explicit WAVError(WAVErrorCase errorCase, std::string message = {});
  WAVErrorCase errorCase() const noexcept { return errorCase_; }
  // The payload of `unsupported`; empty for the other cases.
  const std::string &message() const noexcept { return message_; }

private:
  WAVErrorCase errorCase_;
  std::string message_;
};

// The library's own RIFF/WAVE reader and 16-bit writer. Pure functions; any thread may call them.
namespace WAV {

// The largest sample count whose sizes fit the header's 32-bit fields (36 + 2n <= 2^32 - 1).
inline constexpr std::uint64_t maxSampleCount = (0xFFFFFFFFull - 36) / 2;

// The 44 header bytes of a 16-bit PCM file of `sampleCount` samples (all channels counted).
// Throws AudioIOError::unsupported when `sampleCount` exceeds `maxSampleCount`: the size fields
// could not describe the data.
std::vector<std::uint8_t> header(std::int64_t sampleCount, std::int64_t sampleRate,
                                 std::int64_t channels);

// Appends each sample as a 16-bit little-endian integer: round(max(x, -1) * 32767) below 1,
// else 32767 (NaN included).
void appendPCM16(std::span<const float> samples, std::vector<std::uint8_t> &bytes);

// The 16-bit conversion of one sample.
std::int16_t pcm16(float sample);

// A whole file: the header followed by every sample, a trailing partial frame included.
// Throws AudioIOError::unsupported beyond `maxSampleCount` samples.
std::vector<std::uint8_t> encode(std::span<const float> samples, std::int64_t sampleRate,
                                 std::int64_t channels);

// Reads 8/16/24/32-bit integer and 32/64-bit float PCM (plain or extensible). Throws WAVError;
// a header rate above 1 MHz is unsupported("sample rate " + rate).
PCM decode(std::span<const std::uint8_t> bytes);

} // namespace WAV

} // namespace vkl
