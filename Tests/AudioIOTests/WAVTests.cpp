/*
 * Fixes the byte-level behaviour of the WAV encoder and decoder. Encoding is checked against
 * literal headers and samples, at the rounding edges and at the largest size the 32-bit fields can
 * state. Decoding is checked on files assembled chunk by chunk, first valid ones in several sample
 * formats and chunk orders, then malformed ones with the exact error each must raise. A final
 * round trip joins the two sides and allows for their different scales. Nothing touches the disk;
 * all the files are byte vectors in memory.
 */
#include "AudioIO/WAV.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/AudioIOError.hpp"

namespace vkl {
namespace {

using fixtures::dataChunk;
using fixtures::fmtChunk;
using fixtures::RIFFChunk;
using fixtures::riffWave;

// Reads a little-endian 32-bit field. The top byte is widened to unsigned before its shift, since
// a byte of 0x80 or more would otherwise reach the sign bit of int. There is no bounds check: the
// caller must have at least at + 4 bytes.
std::uint32_t le32(const std::vector<std::uint8_t> &b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t le16(const std::vector<std::uint8_t> &b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

TEST(WAVTests, EncodesTheGoldenHeaderAndSamples) {
  // Encoding no samples yields the bare 44-byte header, so the whole of it can be compared byte
  // for byte.
  const std::vector<std::uint8_t> empty = WAV::encode(std::vector<float>{}, 16000, 1);
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
      ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3E, 0,   0,   0,   0x7D,
      0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
  EXPECT_EQ(empty, expected);

  // The values cover both ends of the range, a rounding case (0.5 * 32767 = 16383.5, stored as
  // 16384) and NaN, which is stored as 32767.
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()};
  const std::vector<std::uint8_t> bytes = WAV::encode(samples, 48000, 2);
  ASSERT_EQ(bytes.size(), 44u + 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()),
            (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0x00, 0x40, 0xFF, 0x7F}));
  // The size at offset 4 leaves out the first 8 bytes of the file, so it is the remaining 36
  // header bytes plus 8 bytes of data.
  EXPECT_EQ(le32(bytes, 4), 36u + 8u);
  EXPECT_EQ(le16(bytes, 22), 2u);
  EXPECT_EQ(le32(bytes, 24), 48000u);
  // The byte rate is rate * channels * 2 bytes, here 192,000; the frame size below it is 2
  // channels * 2 bytes = 4.
  EXPECT_EQ(le32(bytes, 28), 48000u * 2 * 2);
  EXPECT_EQ(le16(bytes, 32), 4u);
  EXPECT_EQ(le32(bytes, 40), 8u);

  // A trailing partial frame is written like any other sample.
  const std::vector<std::uint8_t> odd = WAV::encode(std::vector<float>{0, 0, 0, 0, 0.25f}, 8000, 2);
  // Five samples take 10 bytes, although a stereo frame is 4 bytes, so the encoder neither pads
  // nor drops the odd sample: 44 + 10 = 54.
  EXPECT_EQ(le32(odd, 40), 10u);
  EXPECT_EQ(odd.size(), 54u);
}

TEST(WAVTests, ConvertsSamplesTo16BitsByTheRoundingRule) {
  struct Case {
    const char *name;
    float in;
    std::int16_t out;
  };
  // Input is limited to -1..1, scaled by 32767 and rounded with halves going away from zero:
  // 1/65534 * 32767 = 0.5 becomes 1. The scale is symmetric, so even minus infinity gives -32767
  // and not -32768. NaN needs its own case because it fails ordinary comparisons.
  const Case cases[] = {
      {"one", 1.0f, 32767},
      {"above one", 7.5f, 32767},
      {"infinity", std::numeric_limits<float>::infinity(), 32767},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 32767},
      {"minus one", -1.0f, -32767},
      {"below minus one", -3.0f, -32767},
      {"minus infinity", -std::numeric_limits<float>::infinity(), -32767},
      {"half rounds away from zero", 0.5f, 16384},
      {"minus half rounds away from zero", -0.5f, -16384},
      {"zero", 0.0f, 0},
      {"small", 1.0f / 65534.0f, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WAV::pcm16(c.in), c.out);
    // The byte already in the vector shows that appendPCM16 adds to the end and leaves earlier
    // content alone.
    std::vector<std::uint8_t> bytes = {0xAA};
    WAV::appendPCM16(std::vector<float>{c.in}, bytes);
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0xAA);
    // Rebuilds the sample low byte first; the cast restores the sign, as 0x01 and 0x80 make
    // 0x8001, which is -32767.
    EXPECT_EQ(static_cast<std::int16_t>(bytes[1] | (bytes[2] << 8)), c.out);
  }
}

TEST(WAVTests, RefusesDataTheHeaderSizesCannotDescribe) {
  // The largest count still fits: 36 + 2n == 2^32 - 1 rounded down to an even data size.
  const std::vector<std::uint8_t> largest =
      WAV::header(static_cast<std::int64_t>(WAV::maxSampleCount), 44100, 2);
  // The header alone is built, so this limit is tested without allocating 4 GB. The size field
  // reaches 4,294,967,294, and the unsigned arithmetic here does not wrap.
  EXPECT_EQ(le32(largest, 4), 36u + 2u * static_cast<std::uint32_t>(WAV::maxSampleCount));
  EXPECT_EQ(le32(largest, 40), 2u * static_cast<std::uint32_t>(WAV::maxSampleCount));
  try {
    // One more sample would bring the size to 2^32, which a 32-bit field would store as 0, so the
    // header has to be refused.
    WAV::header(static_cast<std::int64_t>(WAV::maxSampleCount) + 1, 44100, 2);
    FAIL() << "expected a refusal";
  } catch (const AudioIOError &error) {
    EXPECT_EQ(error.errorCase(), AudioIOErrorCase::unsupported);
    // The message must name both other file types, so that a caller with too much audio learns
    // what to write instead.
    EXPECT_NE(error.message().find(".m4a"), std::string::npos);
    EXPECT_NE(error.message().find(".caf"), std::string::npos);
  }
}

TEST(WAVTests, DecodesEverySupportedSampleFormat) {
  struct Case {
    const char *name;
    RIFFChunk format;
    std::vector<std::uint8_t> data;
    std::vector<float> expected;
  };
  // Integers are divided by half their range: 8-bit data is unsigned around 128, so 0xFF gives 127
  // / 128 = 0.9921875, while the wider sizes are signed. Float data passes through unclamped, as
  // -2.5 shows, and 64-bit values are narrowed to float. In the last case three bytes hold one
  // 16-bit sample and the spare byte is ignored.
  const Case cases[] = {
      {"8-bit", fmtChunk(1, 1, 8000, 8), {0x00, 0x80, 0xFF}, {-1.0f, 0.0f, 0.9921875f}},
      {"16-bit",
       fmtChunk(1, 1, 8000, 16),
       fixtures::int16Bytes({-32768, 0, 16384, 32767}),
       {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
      {"24-bit",
       fmtChunk(1, 1, 8000, 24),
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40},
       {-1.0f, 8388607.0f / 8388608.0f, 0.5f}},
      {"32-bit",
       fmtChunk(1, 1, 8000, 32),
       {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40},
       {-1.0f, 0.5f}},
      {"32-bit float",
       fmtChunk(3, 1, 8000, 32),
       fixtures::float32Bytes({0.25f, -2.5f}),
       {0.25f, -2.5f}},
      {"64-bit float",
       fmtChunk(3, 1, 8000, 64),
       fixtures::float64Bytes({0.1, -0.75}),
       {static_cast<float>(0.1), -0.75f}},
      {"extensible 16-bit",
       fixtures::extensibleFmtChunk(1, 1, 8000, 16),
       fixtures::int16Bytes({16384}),
       {0.5f}},
      {"extensible float",
       fixtures::extensibleFmtChunk(3, 1, 8000, 32),
       fixtures::float32Bytes({-0.125f}),
       {-0.125f}},
      {"partial sample dropped", fmtChunk(1, 1, 8000, 16), {0x00, 0x40, 0x01}, {0.5f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const PCM pcm = WAV::decode(riffWave({c.format, dataChunk(c.data)}));
    // Exact comparison works because the integer scales are powers of two, which float represents
    // without error for these values.
    EXPECT_EQ(pcm.samples, c.expected);
    EXPECT_EQ(pcm.sampleRate, 8000.0);
    EXPECT_EQ(pcm.channels, 1);
  }
}

TEST(WAVTests, WalksChunksAsWrittenInTheWild) {
  const auto samples = fixtures::int16Bytes({16384, -16384});
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
    int channels;
  };
  // The decoder may not assume that fmt comes first: data met earlier has to be kept until the
  // format is known. A chunk of 3 bytes is followed by a pad byte that its size does not count.
  // Where data claims 1000 bytes but 4 are there, the 4 are used. With two data chunks the later
  // one wins, so the 0.25 from 8192 must not appear.
  const Case cases[] = {
      {"odd chunk with pad byte before fmt",
       riffWave({RIFFChunk{"LIST", {1, 2, 3}}, fmtChunk(1, 2, 8000, 16), dataChunk(samples)}),
       {0.5f, -0.5f},
       2},
      {"fmt after data",
       riffWave({dataChunk(samples), fmtChunk(1, 1, 8000, 16)}),
       {0.5f, -0.5f},
       1},
      {"data claims more than the file holds",
       riffWave({fmtChunk(1, 1, 8000, 16), RIFFChunk{"data", samples, 1000}}),
       {0.5f, -0.5f},
       1},
      {"a later data chunk replaces the earlier",
       riffWave(
           {fmtChunk(1, 1, 8000, 16), dataChunk(fixtures::int16Bytes({8192})), dataChunk(samples)}),
       {0.5f, -0.5f},
       1},
      {"a partial last frame dropped",
       riffWave({fmtChunk(1, 2, 8000, 16), dataChunk(fixtures::int16Bytes({16384, -16384, 8192}))}),
       {0.5f, -0.5f},
       2},
      {"empty data", riffWave({fmtChunk(1, 1, 8000, 16), dataChunk({})}), {}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const PCM pcm = WAV::decode(c.bytes);
    EXPECT_EQ(pcm.samples, c.expected);
    EXPECT_EQ(pcm.channels, c.channels);
  }
}

TEST(WAVTests, RefusesMalformedFilesWithTheirExactErrors) {
  const auto good = riffWave({fmtChunk(1, 1, 8000, 16), dataChunk(fixtures::int16Bytes({1, 2}))});
  // Returns a copy of the good file with one byte changed, so each case starts from the same valid
  // input.
  auto withByte = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    WAVErrorCase errorCase;
    const char *printed;
  };
  // Below 12 bytes the file is not recognised at all; from 12 on, a cut is reported as truncated.
  // Nineteen bytes end inside a chunk header, and thirty leave 10 of the 16 fmt bytes. A missing
  // fmt shows up as sample rate 0, not as truncated. Depths of 4 and 7 bits hold no whole byte and
  // are reported as 0 bits. The rate 4294967295 must print unsigned, not as -1. Cases with empty
  // data show that the format is checked even when there are no samples.
  const Case cases[] = {
      {"empty", {}, WAVErrorCase::notRIFF, "notRIFF"},
      {"eleven bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 11),
       WAVErrorCase::notRIFF, "notRIFF"},
      {"wrong magic", withByte(0, 'X'), WAVErrorCase::notRIFF, "notRIFF"},
      {"not WAVE", withByte(8, 'A'), WAVErrorCase::notRIFF, "notRIFF"},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 12),
       WAVErrorCase::truncated, "truncated"},
      {"nineteen bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 19),
       WAVErrorCase::truncated, "truncated"},
      {"fmt body cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 30),
       WAVErrorCase::truncated, "truncated"},
      {"no data chunk", riffWave({fmtChunk(1, 1, 8000, 16)}), WAVErrorCase::truncated, "truncated"},
      {"no fmt chunk", riffWave({dataChunk(fixtures::int16Bytes({1}))}), WAVErrorCase::unsupported,
       "unsupported(\"sample rate 0\")"},
      {"rate above 1 MHz", riffWave({fmtChunk(1, 1, 1000001, 16), dataChunk({})}),
       WAVErrorCase::unsupported, "unsupported(\"sample rate 1000001\")"},
      {"rate 2^32 - 1", riffWave({fmtChunk(1, 1, 0xFFFFFFFF, 16), dataChunk({})}),
       WAVErrorCase::unsupported, "unsupported(\"sample rate 4294967295\")"},
      {"12-bit PCM", riffWave({fmtChunk(1, 1, 8000, 12), dataChunk({1, 2})}),
       WAVErrorCase::unsupported, "unsupported(\"PCM 12-bit\")"},
      {"0 bits", riffWave({fmtChunk(1, 1, 8000, 0), dataChunk({1, 2})}), WAVErrorCase::unsupported,
       "unsupported(\"0 bits/sample\")"},
      {"4 bits", riffWave({fmtChunk(1, 1, 8000, 4), dataChunk({1, 2})}), WAVErrorCase::unsupported,
       "unsupported(\"0 bits/sample\")"},
      {"7 bits", riffWave({fmtChunk(1, 1, 8000, 7), dataChunk({})}), WAVErrorCase::unsupported,
       "unsupported(\"0 bits/sample\")"},
      {"16-bit float", riffWave({fmtChunk(3, 1, 8000, 16), dataChunk({})}),
       WAVErrorCase::unsupported, "unsupported(\"float 16-bit\")"},
      {"A-law", riffWave({fmtChunk(6, 1, 8000, 8), dataChunk({1})}), WAVErrorCase::unsupported,
       "unsupported(\"format tag 6\")"},
      {"extensible without its sub-format",
       riffWave({RIFFChunk{"fmt ",
                           std::vector<std::uint8_t>{0xFE, 0xFF, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0,
                                                     2, 0, 16, 0},
                           std::nullopt},
                 dataChunk({})}),
       WAVErrorCase::truncated, "truncated"},
      {"extensible in 18 bytes",
       riffWave({RIFFChunk{"fmt ",
                           std::vector<std::uint8_t>{0xFE, 0xFF, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0,
                                                     2, 0, 16, 0, 0, 0},
                           std::nullopt},
                 dataChunk(fixtures::int16Bytes({1, 2, 3, 4}))}),
       WAVErrorCase::truncated, "truncated"},
      {"fmt of size 0 before data",
       riffWave({RIFFChunk{"fmt ", {}, std::nullopt}, dataChunk(fixtures::int16Bytes({1, 2, 3, 4}))}),
       WAVErrorCase::truncated, "truncated"},
      {"fmt of 8 bytes",
       riffWave({RIFFChunk{"fmt ", {1, 0, 1, 0, 0x40, 0x1F, 0, 0}, std::nullopt},
                 dataChunk(fixtures::int16Bytes({1, 2, 3, 4}))}),
       WAVErrorCase::truncated, "truncated"},
      {"zero channels", riffWave({fmtChunk(1, 0, 8000, 16), dataChunk(fixtures::int16Bytes({1}))}),
       WAVErrorCase::unsupported, "unsupported(\"0 channels\")"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      WAV::decode(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const WAVError &error) {
      EXPECT_EQ(error.errorCase(), c.errorCase);
      // The printed text is compared too, since it carries the detail that the error case alone
      // does not, such as which rate or format tag was refused.
      EXPECT_STREQ(error.what(), c.printed);
    }
  }
}

TEST(WAVTests, RefusesHeadersNoReaderAccepts) {
  struct Case {
    const char *name;
    // Rate and channels are 64-bit so that values such as 65536 or -1 reach the check intact
    // instead of being cut to fit a header field.
    std::int64_t sampleRate;
    std::int64_t channels;
  };
  // The channel field has 16 bits and ends at 65535. In the last case rate and channels each fit
  // their fields, but 1000000 * 4000 * 2 bytes is 8e9 per second, more than 32 bits can hold.
  const Case cases[] = {
      {"zero channels", 16000, 0},
      {"negative channels", 16000, -1},
      {"more channels than the field holds", 16000, 65536},
      {"a rate of 0 Hz", 0, 1},
      {"a rate above 1 MHz", 1000001, 1},
      {"a byte rate past 32 bits", 1000000, 4000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A sample count of 0 rules out the size limit as the cause of the refusal.
      WAV::header(0, c.sampleRate, c.channels);
      ADD_FAILURE() << "wrote a header";
    } catch (const AudioIOError &error) {
      EXPECT_EQ(error.errorCase(), AudioIOErrorCase::unsupported);
    }
  }
}

TEST(WAVTests, ReadsBackWhatItWrites) {
  // Six samples in three channels make two whole frames, so the decoder has no partial frame to
  // drop.
  const std::vector<float> samples = {0.0f, 0.25f, -0.25f, 0.999f, -0.999f, 0.5f};
  const PCM pcm = WAV::decode(WAV::encode(samples, 22050, 3));
  EXPECT_EQ(pcm.channels, 3);
  EXPECT_EQ(pcm.sampleRate, 22050.0);
  ASSERT_EQ(pcm.samples.size(), samples.size());
  // Written as x * 32767 and read as n * 2^-15: the two scales differ by 1/32768 at full scale.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The worst error is half a rounding step plus the scale difference, about 1.5 / 32767, so the
    // tolerance of 2 / 32767 leaves a little room. For example, 0.999 is stored as 32734 and read
    // back as 0.99896.
    EXPECT_NEAR(pcm.samples[i], samples[i], 2.0 / 32767);
  }
}

} // namespace
} // namespace vkl
