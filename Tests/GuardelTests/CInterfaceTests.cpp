/*
 * Drives Guardel through its C functions as a foreign caller would: create a handle, run it on
 * byte buffers, free the answer and destroy the handle. The helpers request and options build the
 * two input buffers, and the fixture's run sends them and decodes the reply into a WireResult.
 * Malformed requests must come back as NULL, while odd options fall back to defaults. The fixture
 * writes a tiny model to disk first, so its answers come from real inference with known scores.
 */
#include "Guardel/GuardelBinding.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "GuardelModels/GuardelModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "NativeBindings/velkor_native.h"
#include "TinySessions.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vkl {
namespace {

// The decoded payload, in wire order: 8 bytes of score, 4 of flag and 5 × 8 of regions, which
// makes the 52 bytes that run expects. The regions keep the model's output order, with nipples at
// 0, buttocks at 2 and nude at 3.
struct WireResult {
  double score;
  std::int64_t isNSFW;
  std::array<double, 5> regions;
};

// Writes the sizes as given, without checking them against each other, so that tests can build
// contradictory requests. Only the blob length is taken from the real pixel count.
std::vector<std::uint8_t> request(std::int64_t width, std::int64_t height, std::int64_t channels,
                                  const std::vector<std::uint8_t> &pixels) {
  FFIWriter writer;
  writer.u32(width);
  writer.u32(height);
  writer.u32(channels);
  writer.u32(static_cast<std::int64_t>(pixels.size()));
  writer.raw(pixels);
  return writer.bytes;
}

// A full options buffer is 16 bytes: the threshold, then the policy, then the quality. Tests that
// need a shorter one write it themselves.
std::vector<std::uint8_t> options(double threshold, std::int64_t policy, std::int64_t quality) {
  FFIWriter writer;
  writer.f64(threshold);
  writer.u32(policy);
  writer.u32(quality);
  return writer.bytes;
}

class GuardelCInterfaceTests : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::writeTinyGuardel(scratch_ / "model" / "guardel.mlmodelc");
    // The last argument is the folder that holds guardel.mlmodelc, not the model folder itself.
    handle_ = guardel_create("guardel", nullptr, (scratch_ / "model").c_str());
    ASSERT_NE(handle_, nullptr);
  }
  // Runs before the members are destroyed, so the handle is gone before scratch_ is.
  void TearDown() override { vkl_destroy(handle_); }

  // One run; nothing when the call gave NULL. Every answer must be exactly 52 bytes.
  std::optional<WireResult> run(const std::vector<std::uint8_t> &input,
                                const std::vector<std::uint8_t> &opts) {
    char *buffer = vkl_run(handle_, input.data(), static_cast<std::int32_t>(input.size()),
                           opts.data(), static_cast<std::int32_t>(opts.size()), nullptr, nullptr);
    if (!buffer)
      return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, buffer, 4);
    // The length prefix is big-endian, so it is swapped for a little-endian host. It counts the
    // payload only, which is why the span below adds 4 for the prefix itself.
    length = __builtin_bswap32(length);
    EXPECT_EQ(length, 52u);
    FFIReader reader = FFIReader::lengthPrefixed(
        std::span(reinterpret_cast<const std::uint8_t *>(buffer), length + 4));
    vkl_buffer_free(buffer);
    WireResult result{};
    result.score = std::bit_cast<double>(reader.u64());
    result.isNSFW = reader.u32();
    for (double &value : result.regions)
      value = std::bit_cast<double>(reader.u64());
    EXPECT_TRUE(reader.isAtEnd());
    return result;
  }

  modelwriter::ScratchFolder scratch_;
  void *handle_ = nullptr;
};

// Several refused cases agree with their blob so that just one rule can reject them: 2 × 3 × 2 is
// 12 bytes and 2 × 2 × 5 is 20, leaving the channel count at fault, and 0 × 2 × 3 matches an empty
// blob. The huge sizes multiply to about 2^66, so the check must not trust a wrapped product. The
// truncated request announces 12 pixel bytes but carries 11.
TEST_F(GuardelCInterfaceTests, RefusesRequestsWhoseSizesDoNotDescribeTheBlob) {
  const std::vector<std::uint8_t> twelve(12, 100);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> input;
    bool answered;
  };
  const Case cases[] = {
      {"2 × 2 RGB", request(2, 2, 3, twelve), true},
      {"2 × 2 RGBA", request(2, 2, 4, std::vector<std::uint8_t>(16, 1)), true},
      {"13-byte blob", request(2, 2, 3, std::vector<std::uint8_t>(13, 1)), false},
      {"2 channels", request(2, 3, 2, twelve), false},
      {"5 channels", request(2, 2, 5, std::vector<std::uint8_t>(20, 1)), false},
      {"width 0", request(0, 2, 3, {}), false},
      {"product past 64 bits", request(0xFFFFFFFF, 0xFFFFFFFF, 4, twelve), false},
      {"blob past the end",
       [&] {
         auto bytes = request(2, 2, 3, twelve);
         bytes.resize(bytes.size() - 1);
         return bytes;
       }(),
       false},
      {"empty", {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.input, {}).has_value(), c.answered);
  }
}

TEST_F(GuardelCInterfaceTests, ReadsOptionsWithTheirDefaults) {
  // A wide picture with a red square at its left edge: nipples ≈ 1 where the crops reach it,
  // 0.1 buttocks and 0.2 nude everywhere.
  const guardel::ImagePixels pixels = guardel::test::redSquare(768, 384, 160, 0);
  const std::vector<std::uint8_t> input = request(768, 384, 3, pixels.bytes());
  // An empty buffer and a short one differ. Empty options mean accurate, but fields missing from a
  // short buffer act as 0, which selects the standard policy and fast quality. Here 0.15 lies
  // below the constant 0.2 for nude, so the picture is flagged although the fast crop misses the
  // square.
  FFIWriter thresholdOnly;
  thresholdOnly.f64(0.15);
  FFIWriter fourBytes;
  fourBytes.u32(0);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> options;
    bool seesSquare; // not fast
    bool topless;
    bool flagged;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"empty: 0.5, standard, accurate", {}, true, false, true},
      {"NaN threshold becomes 0.5", options(nan, 1, 2), true, true, false},
      {"policy 7 is standard", options(0.5, 7, 2), true, false, true},
      {"quality 9 is accurate", options(0.5, 0, 9), true, false, true},
      {"quality 1 is balanced", options(0.5, 0, 1), true, false, true},
      {"quality 0 is fast", options(0.5, 0, 0), false, false, false},
      {"threshold only: standard and fast", thresholdOnly.bytes, false, false, true},
      {"four bytes: threshold 0 flags everything", fourBytes.bytes, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WireResult> result = run(input, c.options);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->isNSFW, c.flagged ? 1 : 0);
    if (c.seesSquare)
      EXPECT_GT(result->regions[0], 0.9);
    else
      EXPECT_LT(result->regions[0], 0.05);
    EXPECT_NEAR(result->regions[2], 0.1, 1e-6);
    EXPECT_NEAR(result->regions[3], 0.2, 1e-6);
    // Under the topless policy the score leaves out region 0. Exact equality holds because the
    // score is one of the region values, not a new calculation.
    const double allowed = c.topless
                               ? std::max({result->regions[1], result->regions[2],
                                           result->regions[3], result->regions[4]})
                               : *std::max_element(result->regions.begin(), result->regions.end());
    EXPECT_EQ(result->score, allowed);
  }
}

// The id must match exactly, including case. A folder that does not exist still yields a handle,
// because the path is not needed until something loads.
TEST(GuardelCreateTests, CreatesOnlyForItsOwnId) {
  EXPECT_EQ(guardel_create(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(guardel_create("lumek", nullptr, nullptr), nullptr);
  EXPECT_EQ(guardel_create("Guardel", nullptr, nullptr), nullptr);
  void *handle = guardel_create("guardel", nullptr, "/nonexistent/guardel");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 0) << "nothing loads at creation";
  vkl_destroy(handle);
}

} // namespace
} // namespace vkl
