/*
 * Drives the C exports of the language detector with raw bytes and checks the bytes that come
 * back. The helpers encode samples and rate into a request, run it on a handle and decode the
 * reply into a WireResult. A handle comes from tonkel_create, serves several runs and ends with
 * vkl_destroy, while each reply buffer is released separately with vkl_buffer_free. A NULL reply
 * means that the request was refused.
 */
#include "Tonkel/TonkelBinding.hpp"

#include "AudioFixtures/Tones.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "NativeBindings/velkor_native.h"
#include "TinyModel.hpp"
#include "Tonkel/Tonkel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

namespace vkl::test {
namespace {

using testsupport::TinyTonkel;

// Probabilities are compared exactly: the reply carries all 64 bits of the double, so nothing is
// rounded on the way.
struct WireCandidate {
  std::string language;
  double probability;
  bool operator==(const WireCandidate &) const = default;
};
struct WireResult {
  std::vector<WireCandidate> candidates;
  double windows = 0;
  double reliable = 0;
  // Length of the payload without its 4-byte prefix.
  std::size_t payloadBytes = 0;
};

// Runs one raw request through the C exports; nothing when the call gave NULL.
std::optional<WireResult> runRaw(void *handle, const std::vector<std::uint8_t> &request,
                                 const std::vector<std::uint8_t> &options) {
  // Without options the call passes a null pointer and size 0, which selects the default window
  // count.
  char *buffer = vkl_run(handle, request.data(), static_cast<std::int32_t>(request.size()),
                         options.empty() ? nullptr : options.data(),
                         static_cast<std::int32_t>(options.size()), nullptr, nullptr);
  if (!buffer)
    return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, buffer, 4);
  // The prefix is big-endian and the swap assumes a little-endian host: 34 arrives as 00 00 00 22
  // and would otherwise read as 0x22000000.
  length = __builtin_bswap32(length);
  FFIReader reader = FFIReader::lengthPrefixed(
      std::span(reinterpret_cast<const std::uint8_t *>(buffer), length + 4));
  vkl_buffer_free(buffer);
  WireResult result;
  result.payloadBytes = length;
  // The order is fixed: the count, a name and a probability for each candidate, then windows and
  // reliability. Both closing values are doubles, although the first is a count.
  const std::int64_t count = reader.u32();
  for (std::int64_t i = 0; i < count; ++i) {
    WireCandidate candidate;
    candidate.language = reader.string();
    candidate.probability = std::bit_cast<double>(reader.u64());
    result.candidates.push_back(candidate);
  }
  result.windows = std::bit_cast<double>(reader.u64());
  result.reliable = std::bit_cast<double>(reader.u64());
  EXPECT_TRUE(reader.isAtEnd()) << "nothing follows the reliability";
  return result;
}

// The samples come first, behind a 4-byte count, and the rate last as 8 bytes. The malformed
// requests below depend on this order.
std::vector<std::uint8_t> request(const std::vector<float> &samples, double rate) {
  FFIWriter writer;
  writer.f32Array(samples);
  writer.f64(rate);
  return writer.bytes;
}

std::vector<std::uint8_t> windowsOption(double windows) {
  FFIWriter writer;
  writer.f64(windows);
  return writer.bytes;
}

TEST(TonkelCInterfaceTests, CreateTakesOnlyItsOwnID) {
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  const Case cases[] = {
      {"its id", "tonkel", true},        {"another audio model", "sonvel", false},
      {"another case", "Tonkel", false}, {"NULL", nullptr, false},
      {"not UTF-8", "\xFF\xFE", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = tonkel_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    // The rejected ids bring a NULL handle to this call.
    vkl_destroy(handle);
  }
  EXPECT_EQ(TonkelBinding::shared().id(), "tonkel");
}

TEST(TonkelCInterfaceTests, ReadsTheWindowOption) {
  const TinyModel tiny;
  void *handle = tonkel_create("tonkel", nullptr, tiny.folder().c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  const std::vector<float> fiveSeconds = fixtures::noise(5, 16000, 0.3f); // 13 candidates
  const std::vector<float> twoSeconds(fiveSeconds.begin(), fiveSeconds.begin() + 32000); // 4
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    std::vector<std::uint8_t> options;
    const std::vector<float> *samples;
    double windows;
  };
  // Values that truncate to less than 1 fall back to 3, and so do NaN, infinity and 1e19, which
  // exceeds the largest signed 64-bit value of about 9.22e18. 9.2e18 still fits and is then
  // limited to the 13 candidates. The four bytes of the last row are the first half of 7.0, so
  // filling up the missing half with zeros would give 7 windows instead of 3.
  const Case cases[] = {
      {"no options", {}, &fiveSeconds, 3},
      {"0.0", windowsOption(0.0), &fiveSeconds, 3},
      {"-2.0", windowsOption(-2.0), &fiveSeconds, 3},
      {"0.9", windowsOption(0.9), &fiveSeconds, 3},
      {"2.9 truncates to 2", windowsOption(2.9), &fiveSeconds, 2},
      {"7.0", windowsOption(7.0), &fiveSeconds, 7},
      {"7.0 over four candidates", windowsOption(7.0), &twoSeconds, 4},
      {"NaN", windowsOption(std::numeric_limits<double>::quiet_NaN()), &fiveSeconds, 3},
      {"infinity", windowsOption(inf), &fiveSeconds, 3},
      {"beyond 64 bits", windowsOption(1e19), &fiveSeconds, 3},
      {"just inside 64 bits takes every candidate", windowsOption(9.2e18), &fiveSeconds, 13},
      {"a short option reads as 0", {0x40, 0x1C, 0, 0}, &fiveSeconds, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WireResult> result = runRaw(handle, request(*c.samples, 16000), c.options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->windows, c.windows);
  }
  vkl_destroy(handle);
}

TEST(TonkelCInterfaceTests, AnswersNULLForRequestsItCannotServe) {
  const TinyModel tiny;
  void *handle = tonkel_create("tonkel", nullptr, tiny.folder().c_str());
  const std::vector<float> second(16000, 0.1f);
  std::vector<std::uint8_t> claimsMore = request(second, 16000);
  // Byte 3 is the lowest of the big-endian count: 16000 is 0x3E80 and becomes 0x3E81 without a
  // carry. The additional float takes 4 of the rate's 8 bytes, which leaves too few for a rate.
  claimsMore[3] += 1; // a count one float beyond the buffer
  std::vector<std::uint8_t> noRate = request(second, 16000);
  // Cuts off exactly the 8-byte rate; the count and the samples stay intact.
  noRate.resize(noRate.size() - 8);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
  };
  // The last two rates are finite and positive yet refused, so a rate must also lie within limits,
  // as 16000 and 22050 do.
  const Case cases[] = {
      {"no bytes", {}},
      {"no samples", request({}, 16000)},
      {"a count longer than the buffer", claimsMore},
      {"no rate", noRate},
      {"rate 0", request(second, 0)},
      {"a negative rate", request(second, -16000)},
      {"a NaN rate", request(second, std::numeric_limits<double>::quiet_NaN())},
      {"an infinite rate", request(second, std::numeric_limits<double>::infinity())},
      {"2 MHz", request(second, 2e6)},
      {"half a hertz", request(second, 0.5)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runRaw(handle, c.bytes, {}));
  }
  EXPECT_TRUE(runRaw(handle, request(second, 16000), {})) << "the handle still serves";
  vkl_destroy(handle);
}

TEST(TonkelCInterfaceTests, WritesTheFacadeDetection) {
  const TinyModel tiny;
  void *handle = tonkel_create("tonkel", nullptr, tiny.folder().c_str());
  // A second instance on the same model folder, so the expected values do not pass through the C
  // exports.
  Tonkel facade(tiny.folder().string());
  for (const double frequency : {TinyTonkel::lowToneHz, TinyTonkel::highToneHz}) {
    SCOPED_TRACE(frequency);
    const std::vector<float> samples = fixtures::tone(frequency, 3, 22050);
    const std::optional<WireResult> result = runRaw(handle, request(samples, 22050), {});
    ASSERT_TRUE(result);
    // The 3 equals the window count that the handle uses when no options are sent. Both sides must
    // use the same number for the results to be comparable.
    const Tonkel::Detection expected = facade.identify(samples, 22050, 3);
    std::vector<WireCandidate> candidates;
    for (const auto &c : expected.candidates)
      candidates.push_back({c.language, c.probability});
    EXPECT_EQ(result->candidates, candidates);
    EXPECT_EQ(result->windows, 3.0);
    EXPECT_EQ(result->reliable, 1.0);
  }
  vkl_destroy(handle);

  // One language: 4 + (4 + 2) + 8 + 8 + 8 bytes, and a single candidate of 1 is reliable.
  TinyTonkel single;
  // Must be set before the model is built from this description on the next line.
  single.languages = {"en"};
  const TinyModel one(single);
  void *oneHandle = tonkel_create("tonkel", nullptr, one.folder().c_str());
  const std::optional<WireResult> result =
      runRaw(oneHandle, request(std::vector<float>(8000, 0.0f), 16000), {});
  ASSERT_TRUE(result);
  // The summands stand for the count, the length and text of "en", its probability, the windows
  // and the reliability. The 4-byte prefix is not included.
  EXPECT_EQ(result->payloadBytes, 34u);
  EXPECT_EQ(result->candidates, (std::vector<WireCandidate>{{"en", 1.0}}));
  EXPECT_EQ(result->reliable, 1.0);
  vkl_destroy(oneHandle);
}

} // namespace
} // namespace vkl::test
