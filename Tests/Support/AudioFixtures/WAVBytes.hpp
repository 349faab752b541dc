#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::fixtures {

// One RIFF chunk. `declaredSize` overrides the size field (a chunk that claims more or less than
// its body); an odd body gets its pad byte unless `pad` is false.
struct RIFFChunk {
  std::string id;
  std::vector<std::uint8_t> body;
  std::optional<std::uint32_t> declaredSize = std::nullopt;
  bool pad = true;
};

// "RIFF" + size + "WAVE" + the chunks in order.
std::vector<std::uint8_t> riffWave(const std::vector<RIFFChunk> &chunks);

// A 16-byte "fmt " chunk.
RIFFChunk fmtChunk(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                   std::uint16_t bitsPerSample);
// A 40-byte extensible "fmt " chunk (tag 0xFFFE) whose sub-format starts with `subFormatTag`.
RIFFChunk extensibleFmtChunk(std::uint16_t subFormatTag, std::uint16_t channels,
                             std::uint32_t sampleRate, std::uint16_t bitsPerSample);
RIFFChunk dataChunk(std::vector<std::uint8_t> bytes);

// Little-endian sample bytes.
std::vector<std::uint8_t> int16Bytes(const std::vector<std::int16_t> &samples);
std::vector<std::uint8_t> float32Bytes(const std::vector<float> &samples);
std::vector<std::uint8_t> float64Bytes(const std::vector<double> &samples);

// A plain 16-bit PCM WAV file of interleaved float samples (rounded, clamped to +-32767).
std::vector<std::uint8_t> pcm16WAV(const std::vector<float> &samples, int sampleRate, int channels);

} // namespace vkl::fixtures
