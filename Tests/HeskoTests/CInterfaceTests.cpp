/*
 * Drives the detector through its C functions, the way a caller in another language would.
 * Requests and options are packed into bytes with FFIWriter, passed to vkl_run with a handle from
 * hesko_create, and the returned buffer is unpacked into plain records before it is freed. A tiny
 * model folder on disk stands behind the handle, so the tests cover the wire layout, the defaults
 * for options and the refusal of unusable input. Every handle is given back with vkl_destroy.
 */
#include "Hesko/HeskoBinding.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "Hesko/Hesko.hpp"
#include "HeskoModels/HeskoModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "NativeBindings/velkor_native.h"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

namespace vkl::test {
namespace {

struct WireFiller {
  double start, end, confidence;
  std::string type;
  bool operator==(const WireFiller &) const = default;
};
// A decoded answer. The raw payload is kept beside the parsed fields so that a test can check the
// bytes themselves.
struct WireResult {
  double audioDuration = 0;
  std::vector<WireFiller> fillers;
  std::vector<std::uint8_t> payload;
};

std::optional<WireResult> runRaw(void *handle, const std::vector<std::uint8_t> &request,
                                 const std::vector<std::uint8_t> &options) {
  // Empty options are passed as a null pointer with length 0, which is how a caller asks for the
  // defaults.
  char *buffer = vkl_run(handle, request.data(), static_cast<std::int32_t>(request.size()),
                         options.empty() ? nullptr : options.data(),
                         static_cast<std::int32_t>(options.size()), nullptr, nullptr);
  // A null buffer is the only sign of a refused or failed run, and there is nothing to free in
  // that case.
  if (!buffer)
    return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, buffer, 4);
  // The length prefix is big-endian and is swapped for a little-endian host: the bytes 00 00 00 0C
  // load as 0x0C000000 and become 12. The prefix does not count its own 4 bytes.
  length = __builtin_bswap32(length);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer);
  WireResult result;
  // The payload is copied out first, since the buffer is gone after vkl_buffer_free.
  result.payload.assign(bytes + 4, bytes + 4 + length);
  vkl_buffer_free(buffer);
  FFIReader reader(result.payload);
  // Doubles travel as their 64 bits. The reads must follow the order of the layout: duration,
  // count, then start, end, confidence and type for each filler.
  result.audioDuration = std::bit_cast<double>(reader.u64());
  const std::int64_t count = reader.u32();
  for (std::int64_t i = 0; i < count; ++i) {
    WireFiller filler;
    filler.start = std::bit_cast<double>(reader.u64());
    filler.end = std::bit_cast<double>(reader.u64());
    filler.confidence = std::bit_cast<double>(reader.u64());
    filler.type = reader.string();
    result.fillers.push_back(filler);
  }
  // Bytes left over would mean that the writer and this reader disagree about the layout.
  EXPECT_TRUE(reader.isAtEnd());
  return result;
}

// Packs the samples first and the rate last; the test for a missing rate relies on the rate being
// the final 8 bytes.
std::vector<std::uint8_t> request(const std::vector<float> &samples, double rate) {
  FFIWriter writer;
  writer.f32Array(samples);
  writer.f64(rate);
  return writer.bytes;
}

std::vector<std::uint8_t> options(double minConfidence, double minDurationSec,
                                  std::int64_t includeTypes) {
  FFIWriter writer;
  writer.f64(minConfidence);
  writer.f64(minDurationSec);
  writer.u32(includeTypes);
  return writer.bytes;
}

// Hum bursts at 1 s (0.2 s long, confidence ≈ 1) and 3 s (0.5 s) in 5 s of silence at 16 kHz.
std::vector<float> bursts() {
  std::vector<float> samples(80000, 0.0f);
  // The lengths are chosen around the minimum durations tested below: 0.2 s passes 0.12 s but not
  // 0.3 s, while 0.5 s passes both.
  const std::vector<float> shortHum = fixtures::tone(120, 0.2, 16000, 0.4f);
  const std::vector<float> longHum = fixtures::tone(120, 0.5, 16000, 0.4f);
  std::copy(shortHum.begin(), shortHum.end(), samples.begin() + 16000);
  std::copy(longHum.begin(), longHum.end(), samples.begin() + 48000);
  return samples;
}

struct TinyFolder {
  modelwriter::ScratchFolder scratch;
  TinyFolder() {
    testsupport::writeTinyHesko(scratch / "hesko" / "hesko.mlmodelc");
    // These two bytes are not a usable model. The folder still counts as downloaded, and fillers
    // found with it have an empty type.
    fixtures::writeFile((scratch / "hesko" / "HeskoLabel.mlmodel").string(), {'n', 'o'});
  }
  std::string folder() const { return (scratch / "hesko").string(); }
};

TEST(HeskoCInterfaceTests, CreateTakesOnlyItsOwnID) {
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  // 0xC3 opens a two-byte UTF-8 sequence that never continues, so the string is malformed, not
  // merely unknown.
  const Case cases[] = {
      {"its id", "hesko", true},
      {"another audio model", "sonvel", false},
      {"NULL", nullptr, false},
      {"not UTF-8", "\xC3", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = hesko_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    // This also runs for the refused IDs, so vkl_destroy has to accept a null handle.
    vkl_destroy(handle);
  }
  EXPECT_EQ(HeskoBinding::shared().id(), "hesko");
}

TEST(HeskoCInterfaceTests, WritesTheDurationAndTheFillers) {
  const TinyFolder tiny;
  void *handle = hesko_create("hesko", nullptr, tiny.folder().c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);

  const std::optional<WireResult> second =
      runRaw(handle, request(std::vector<float>(16000, 0.0f), 16000.0), {});
  ASSERT_TRUE(second);
  // 8 bytes of duration and 4 of count are the smallest possible answer; the check protects the
  // slice of the first 8 bytes below.
  ASSERT_GE(second->payload.size(), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(second->payload.begin(), second->payload.begin() + 8),
            (std::vector<std::uint8_t>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}))
      << "the double 1.0";
  EXPECT_TRUE(second->fillers.empty());

  // NaN in an option stands for "use the default", which lets a caller set one value and leave the
  // other.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<std::uint8_t> options;
    std::size_t fillers;
  };
  const Case cases[] = {
      {"no options: the defaults", {}, 2},
      {"NaN confidence, 0.3 s, no types", options(nan, 0.3, 0), 1},
      {"NaN duration means 0.12 s", options(0.5, nan, 0), 2},
      {"a confidence above every span", options(1.5, nan, 1), 0},
      {"only a confidence: duration 0 and no types", FFIWriter{}.bytes, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WireResult> result = runRaw(handle, request(bursts(), 16000), c.options);
    ASSERT_TRUE(result);
    EXPECT_DOUBLE_EQ(result->audioDuration, 5.0);
    EXPECT_EQ(result->fillers.size(), c.fillers);
    for (const WireFiller &filler : result->fillers)
      EXPECT_EQ(filler.type, "") << "no type is written as the empty string";
  }
  vkl_destroy(handle);
}

TEST(HeskoCInterfaceTests, RoundsTheRateAndRefusesRatesItCannotUse) {
  const TinyFolder tiny;
  void *handle = hesko_create("hesko", nullptr, tiny.folder().c_str());
  const std::vector<float> samples(44100, 0.0f);
  // Rounded to 44,100 the duration is exactly 1. Dividing by 44,099.6 would give about 1.000009,
  // which the comparison would reject.
  const std::optional<WireResult> rounded = runRaw(handle, request(samples, 44099.6), {});
  ASSERT_TRUE(rounded);
  EXPECT_DOUBLE_EQ(rounded->audioDuration, 1.0) << "analysed as 44,100 Hz";

  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> noRate = request(samples, 16000);
  // Cuts off the 8 bytes of the rate, leaving a request that ends right after its samples.
  noRate.resize(noRate.size() - 8);
  const Case cases[] = {
      {"no samples", request({}, 16000)},
      {"no rate", noRate},
      {"rate 0", request(samples, 0)},
      {"0.4 would round to 0", request(samples, 0.4)},
      {"a negative rate", request(samples, -16000)},
      {"NaN", request(samples, std::numeric_limits<double>::quiet_NaN())},
      {"infinity", request(samples, inf)},
      {"2 MHz", request(samples, 2e6)},
      {"1 Hz for a million samples passes 2^31", request(std::vector<float>(1'000'000), 1)},
  };
  // All cases share one handle, so a refused request must not stop the following ones from being
  // answered.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runRaw(handle, c.bytes, {}));
  }
  vkl_destroy(handle);
}

} // namespace
} // namespace vkl::test
