/*
 * Builds WAV files in memory, byte by byte, including ones whose size fields or padding are
 * deliberately wrong. Chunk builders fill a body, and riffWave() joins the chunks in the given
 * order and adds ids, sizes and padding. It checks nothing, so a caller can leave out, repeat or
 * reorder chunks.
 */
#include "AudioFixtures/WAVBytes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vkl::fixtures {

namespace {

// Writes the low byte first and drops bits above 16: 0x1234 becomes 34 12.
void put16(std::vector<std::uint8_t> &out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Copies values in the machine's own byte order, which matches WAV on little-endian machines.
template <typename T> std::vector<std::uint8_t> rawBytes(const std::vector<T> &values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

} // namespace

std::vector<std::uint8_t> riffWave(const std::vector<RIFFChunk> &chunks) {
  std::vector<std::uint8_t> body;
  body.insert(body.end(), {'W', 'A', 'V', 'E'});
  for (const auto &chunk : chunks) {
    // The id is written as it stands, so it needs exactly four characters, like "fmt " with its
    // space.
    body.insert(body.end(), chunk.id.begin(), chunk.id.end());
    put32(body, chunk.declaredSize.value_or(static_cast<std::uint32_t>(chunk.body.size())));
    body.insert(body.end(), chunk.body.begin(), chunk.body.end());
    // The pad byte is not part of the chunk's own size but does count in the RIFF size: a 3-byte
    // body declares 3 and takes up 4.
    if (chunk.pad && chunk.body.size() % 2 == 1) {
      body.push_back(0);
    }
  }
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
  // Covers "WAVE" and the chunks, not the eight bytes of "RIFF" and the size itself.
  put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

RIFFChunk fmtChunk(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                   std::uint16_t bitsPerSample) {
  RIFFChunk chunk{"fmt ", {}};
  // Bytes per frame, with sample bits rounded up to whole bytes: stereo at 20 bits takes 2 * 3 =
  // 6.
  const std::uint32_t align = channels * ((bitsPerSample + 7u) / 8u);
  put16(chunk.body, formatTag);
  put16(chunk.body, channels);
  put32(chunk.body, sampleRate);
  put32(chunk.body, sampleRate * align);
  put16(chunk.body, align);
  put16(chunk.body, bitsPerSample);
  return chunk;
}

RIFFChunk extensibleFmtChunk(std::uint16_t subFormatTag, std::uint16_t channels,
                             std::uint32_t sampleRate, std::uint16_t bitsPerSample) {
  RIFFChunk chunk = fmtChunk(0xFFFE, channels, sampleRate, bitsPerSample);
  // The 22 counts the bytes after this field: 2 + 4 + 16. With the field and the basic 16 that
  // makes 40.
  put16(chunk.body, 22);            // extension size
  put16(chunk.body, bitsPerSample); // valid bits
  put32(chunk.body, 0);             // channel mask
  put16(chunk.body, subFormatTag);  // the sub-format GUID begins with the tag
  const std::uint8_t guidRest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  chunk.body.insert(chunk.body.end(), guidRest, guidRest + 14);
  return chunk;
}

RIFFChunk dataChunk(std::vector<std::uint8_t> bytes) { return RIFFChunk{"data", std::move(bytes)}; }

std::vector<std::uint8_t> int16Bytes(const std::vector<std::int16_t> &samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    put16(out, static_cast<std::uint16_t>(s));
  }
  return out;
}

std::vector<std::uint8_t> float32Bytes(const std::vector<float> &samples) {
  return rawBytes(samples);
}

std::vector<std::uint8_t> float64Bytes(const std::vector<double> &samples) {
  return rawBytes(samples);
}

std::vector<std::uint8_t> pcm16WAV(const std::vector<float> &samples, int sampleRate,
                                   int channels) {
  std::vector<std::int16_t> ints;
  ints.reserve(samples.size());
  for (float x : samples) {
    // Clamped before the cast, so loud samples stay at the limit instead of wrapping: 1.5 gives
    // 32767, and 0.5 gives 16384.
    ints.push_back(static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
  }
  return riffWave({fmtChunk(1, static_cast<std::uint16_t>(channels),
                            static_cast<std::uint32_t>(sampleRate), 16),
                   dataChunk(int16Bytes(ints))});
}

} // namespace vkl::fixtures
