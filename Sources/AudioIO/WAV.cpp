/*
 * Converts between float samples and the bytes of a WAV file, wholly in memory. Encoding writes a
 * fixed 44-byte header and then 16-bit samples. Decoding walks the chunks, noting the format
 * fields and where the data lies, and converts samples only after the walk, so the two chunks may
 * come in either order. Multi-byte integers are assembled byte by byte in little-endian order. The
 * small read helpers do no bounds checks: their callers compare against the input length first.
 */
#include "AudioIO/WAV.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/Limits.hpp"

namespace vkl {

namespace {

constexpr std::array<const char *, wavErrorCaseCount> kCaseNames = {"unsupported", "notRIFF",
                                                                    "truncated"};
// `textValue` indexes the table by enumerator value, so the names must follow the order of the
// enum; this checks the count, not the order.
static_assert(kCaseNames.size() == static_cast<std::size_t>(WAVErrorCase::truncated) + 1);

constexpr std::size_t kHeaderBytes = 44;
constexpr std::uint16_t kTagPCM = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The fields of a format chunk that the reader uses, and those of the extensible form up to
// its sub-format tag.
constexpr std::uint64_t kFormatFieldBytes = 16;
constexpr std::uint64_t kExtensibleFormatBytes = 26;
// The channel count field has 16 bits.
constexpr std::int64_t kMaxChannels = 65535;

// Only `unsupported` prints its message; the other cases print their bare name and ignore it.
std::string describe(WAVErrorCase errorCase, const std::string &message) {
  if (errorCase == WAVErrorCase::unsupported) {
    return describeErrorCase(textValue(errorCase), message);
  }
  return textValue(errorCase);
}

// Low byte first: 0x1234 is stored as 34 12. Higher bits are dropped.
void put16(std::vector<std::uint8_t> &out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Keeps the low 32 bits only, so `header` checks its sizes before calling this.
void put32(std::vector<std::uint8_t> &out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The array type admits only four-character literals; the terminating zero is not written.
void putTag(std::vector<std::uint8_t> &out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to unsigned before the shift, since a high byte moved up by 24 could run
// into the sign bit of an int.
std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool hasTag(std::span<const std::uint8_t> b, std::size_t at, const char *tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

// Turns raw sample bytes into floats, with integers scaled by a power of two so that full negative
// scale becomes -1. The tag and width are checked together before anything is allocated. Channels
// stay interleaved, and leftover bytes short of a sample are ignored.
std::vector<float> decodeSamples(std::span<const std::uint8_t> data, std::uint16_t tag,
                                 std::uint16_t bits) {
  // Under 8 bits a sample has no whole byte: the message names that byte width, always 0.
  if (bits < 8) {
    throw WAVError(WAVErrorCase::unsupported, "0 bits/sample");
  }
  const std::size_t width = bits / 8;
  const bool known = (tag == kTagPCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                     (tag == kTagFloat && (bits == 32 || bits == 64));
  if (!known) {
    if (tag == kTagPCM) {
      throw WAVError(WAVErrorCase::unsupported, "PCM " + std::to_string(bits) + "-bit");
    }
    if (tag == kTagFloat) {
      throw WAVError(WAVErrorCase::unsupported, "float " + std::to_string(bits) + "-bit");
    }
    throw WAVError(WAVErrorCase::unsupported, "format tag " + std::to_string(tag));
  }
  // The count is bounded by the bytes present, so this allocation is too.
  const std::size_t count = data.size() / width;
  std::vector<float> samples(count);
  const std::uint8_t *p = data.data();
  for (std::size_t i = 0; i < count; ++i, p += width) {
    float value = 0;
    if (tag == kTagPCM) {
      switch (bits) {
      case 8:
        // 8-bit samples are unsigned with their midpoint at 128: 0 gives -1, 128 gives 0 and 255
        // gives 127/128.
        value = static_cast<float>(static_cast<int>(p[0]) - 128) * 0x1p-7f;
        break;
      case 16:
        value = static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) * 0x1p-15f;
        break;
      case 24: {
        std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        // Extends the sign from bit 23: bytes FF FF FF read as 0xFFFFFF, and subtracting 0x1000000
        // gives -1.
        if (v & 0x800000) {
          v -= 0x1000000;
        }
        value = static_cast<float>(v) * 0x1p-23f;
        break;
      }
      default: {
        std::uint32_t u =
            p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        value = static_cast<float>(static_cast<std::int32_t>(u)) * 0x1p-31f;
      }
      }
    } else if (bits == 32) {
      // Copied rather than read through a cast pointer, because the sample may sit at an unaligned
      // address. Float values keep their level, even beyond 1.
      std::memcpy(&value, p, 4);
    } else {
      double wide = 0;
      std::memcpy(&wide, p, 8);
      value = static_cast<float>(wide);
    }
    samples[i] = value;
  }
  return samples;
}

} // namespace

const char *textValue(WAVErrorCase errorCase) {
  return kCaseNames[static_cast<std::size_t>(errorCase)];
}

// The base class is built first, so `describe` reads the message before it is moved into the
// member.
WAVError::WAVError(WAVErrorCase errorCase, std::string message)
    : std::runtime_error(describe(errorCase, message)), errorCase_(errorCase),
      message_(std::move(message)) {}

namespace WAV {

std::vector<std::uint8_t> header(std::int64_t sampleCount, std::int64_t sampleRate,
                                 std::int64_t channels) {
  // A negative count is treated as zero and gives the header of an empty file.
  const auto n = static_cast<std::uint64_t>(sampleCount < 0 ? 0 : sampleCount);
  if (n > maxSampleCount) {
    throw AudioIOError::unsupported(
        std::to_string(n) +
        " samples do not fit a WAV file (its sizes stop at 4 GiB); write .m4a or .caf instead");
  }
  // A header no reader accepts is refused before any file is created from it, in the words of
  // the other writers.
  const bool describable =
      channels >= 1 && channels <= kMaxChannels &&
      isAcceptedSampleRate(static_cast<double>(sampleRate)) &&
      static_cast<std::uint64_t>(sampleRate) * static_cast<std::uint64_t>(channels) * 2 <=
          std::numeric_limits<std::uint32_t>::max();
  // The range checks run before the product, so no negative value reaches the unsigned casts. The
  // product is the byte rate, which has a 32-bit field: 48000 Hz stereo gives 192000.
  if (!describable) {
    throw AudioIOError::unsupported("cannot describe " + std::to_string(channels) + "ch @ " +
                                    std::to_string(sampleRate) + " Hz");
  }
  const auto rate = static_cast<std::uint64_t>(sampleRate);
  const auto ch = static_cast<std::uint64_t>(channels);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes);
  putTag(out, "RIFF");
  // This size counts everything after its own field: the other 36 header bytes plus two per
  // sample, so 1000 samples give 2036.
  put32(out, 36 + 2 * n);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, kTagPCM);
  put16(out, static_cast<std::uint32_t>(ch));
  put32(out, rate);
  put32(out, rate * ch * 2);
  put16(out, static_cast<std::uint32_t>(ch * 2));
  put16(out, 16);
  putTag(out, "data");
  put32(out, 2 * n);
  return out;
}

// The negated comparison also catches NaN, which would otherwise reach the integer cast. Scaling
// by 32767 on both sides makes -1 give -32767, and 0.5 gives 16384 because halves round away from
// zero.
std::int16_t pcm16(float sample) {
  if (!(sample < 1.0f)) {
    return 32767;
  }
  return static_cast<std::int16_t>(std::round(std::max(sample, -1.0f) * 32767.0f));
}

void appendPCM16(std::span<const float> samples, std::vector<std::uint8_t> &bytes) {
  const std::size_t start = bytes.size();
  bytes.resize(start + 2 * samples.size());
  // Taken after the resize, which may move the storage.
  std::uint8_t *out = bytes.data() + start;
  for (float x : samples) {
    const auto v = static_cast<std::uint16_t>(pcm16(x));
    *out++ = static_cast<std::uint8_t>(v);
    *out++ = static_cast<std::uint8_t>(v >> 8);
  }
}

std::vector<std::uint8_t> encode(std::span<const float> samples, std::int64_t sampleRate,
                                 std::int64_t channels) {
  // Building the header first refuses an oversized count or a bad format before room for the
  // samples is reserved.
  std::vector<std::uint8_t> bytes =
      header(static_cast<std::int64_t>(samples.size()), sampleRate, channels);
  bytes.reserve(kHeaderBytes + 2 * samples.size());
  appendPCM16(samples, bytes);
  return bytes;
}

// Needs one `data` chunk at least; unknown chunks are skipped, and if a chunk kind repeats, the
// last one counts.
PCM decode(std::span<const std::uint8_t> bytes) {
  const std::size_t length = bytes.size();
  if (length < 12 || !hasTag(bytes, 0, "RIFF") || !hasTag(bytes, 8, "WAVE")) {
    throw WAVError(WAVErrorCase::notRIFF);
  }
  // The 12-byte file header plus one 8-byte chunk header is the least that can be walked.
  if (length < 20) {
    throw WAVError(WAVErrorCase::truncated);
  }
  std::uint16_t tag = kTagPCM;
  std::uint16_t bits = 16;
  int channels = 1;
  std::uint32_t rate = 0;
  bool haveData = false;
  std::size_t dataOffset = 0;
  std::size_t dataSize = 0;

  // Positions are 64-bit so a chunk size near 4 GiB cannot wrap them.
  std::uint64_t position = 12;
  // The condition guarantees that the tag and size can be read and that `length - body` below
  // cannot go negative.
  while (position + 8 <= length) {
    const std::size_t at = static_cast<std::size_t>(position);
    const std::uint64_t size = read32(bytes, at + 4);
    const std::uint64_t body = position + 8;
    if (hasTag(bytes, at, "data")) {
      haveData = true;
      dataOffset = static_cast<std::size_t>(body);
      // A data chunk claiming more than is present is cut to what is there: with 1044 bytes and a
      // body at 44, at most 1000 are used.
      dataSize = static_cast<std::size_t>(std::min<std::uint64_t>(length - body, size));
    } else if (hasTag(bytes, at, "fmt ")) {
      // Fields are read only inside the chunk: a short one must not borrow the next chunk's bytes.
      if (size < kFormatFieldBytes || body + size > length) {
        throw WAVError(WAVErrorCase::truncated);
      }
      const std::size_t b = static_cast<std::size_t>(body);
      tag = read16(bytes, b);
      channels = read16(bytes, b + 2);
      rate = read32(bytes, b + 4);
      bits = read16(bytes, b + 14);
      if (tag == kTagExtensible) {
        if (size < kExtensibleFormatBytes) {
          throw WAVError(WAVErrorCase::truncated);
        }
        // The sub-format's first two bytes replace the tag, so later checks treat both forms
        // alike. They end at byte 26 of the chunk, hence the size check.
        tag = read16(bytes, b + 24);
      }
    }
    // Chunks are padded to even length: a body at 20 with size 5 puts the next chunk at 26.
    position = body + size + (size % 2);
  }
  if (!haveData) {
    throw WAVError(WAVErrorCase::truncated);
  }
  if (channels == 0) {
    throw WAVError(WAVErrorCase::unsupported, "0 channels");
  }
  if (!isAcceptedSampleRate(static_cast<double>(rate))) {
    throw WAVError(WAVErrorCase::unsupported, "sample rate " + std::to_string(rate));
  }
  // A partial last frame holds no sample of every channel: it is dropped.
  const std::size_t frameBytes = static_cast<std::size_t>(bits / 8) * channels;
  // Below 8 bits the frame size is 0, which must not be a divisor; `decodeSamples` then rejects
  // the width. For 16-bit stereo a frame is 4 bytes, so 10 bytes of data become 8.
  if (frameBytes > 0) {
    dataSize -= dataSize % frameBytes;
  }
  PCM pcm;
  pcm.samples = decodeSamples(bytes.subspan(dataOffset, dataSize), tag, bits);
  pcm.sampleRate = static_cast<double>(rate);
  pcm.channels = channels;
  return pcm;
}

} // namespace WAV

} // namespace vkl
