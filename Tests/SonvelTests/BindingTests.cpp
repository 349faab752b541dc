/*
 * Drives the speech model through its C functions, as a caller in another language would: a handle
 * from sonvel_create, then vkl_run with a request and options packed as bytes. `request` and
 * `optionsOf` pack those two byte buffers, `run` makes the call, unpacks the payload into a Reply
 * and frees the native buffer, and Handle destroys the model when a test ends. The table of cases
 * ties the packed fields to what comes back. The last test goes through a download from a local
 * hub before it runs the model.
 */
#include "AudioFixtures/Tones.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "LocalHub/LocalHub.hpp"
#include "NativeBindings/velkor_native.h"
#include "Sonvel/SonvelBinding.hpp"
#include "TinySonvelFixture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vkl {
namespace {

using test::DefaultHubScope;
using test::LocalHub;
using CInterface = sonveltest::TinySonvelModels;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The bits of the plain quiet NaN double: exponent all ones and the top fraction bit set. A NaN
// never equals itself, so a measurement that was not made has to be checked through its bit
// pattern.
constexpr std::uint64_t kAbsent = 0x7FF8000000000000ull;

// The unpacked answer, its fields in the order the payload holds them. Loudness and peak stay raw
// bits so that a NaN can be compared exactly; `std::bit_cast` turns them into doubles where a
// number is expected.
struct Reply {
  std::vector<float> first;
  double sampleRate = 0;
  double durationSec = 0;
  double processingSec = 0;
  std::uint64_t loudnessBits = 0;
  std::uint64_t peakBits = 0;
  std::vector<std::vector<float>> extra;
};

// Packs the first channel, the rate, the number of further channels and then those channels. Two
// channels give a count of 1; no channels give an empty first array and a count of 0. Without
// `withCount` the bytes stop after the rate, and further channels are left out with the count.
std::vector<std::uint8_t> request(const std::vector<std::vector<float>> &channels, double rate,
                                  bool withCount = true) {
  FFIWriter writer;
  writer.f32Array(channels.empty() ? std::vector<float>{} : channels.front());
  writer.f64(rate);
  if (withCount) {
    writer.u32(channels.empty() ? 0 : std::int64_t(channels.size() - 1));
    for (size_t c = 1; c < channels.size(); ++c)
      writer.f32Array(channels[c]);
  }
  return writer.bytes;
}

// Packs the fields back to back, 8 bytes each and with no count, so the length of the options
// alone tells how many were given.
std::vector<std::uint8_t> optionsOf(const std::vector<double> &fields) {
  FFIWriter writer;
  for (double f : fields)
    writer.f64(f);
  return writer.bytes;
}

// vkl_run with the payload read back; none for a NULL result.
std::optional<Reply> run(void *handle, const std::vector<std::uint8_t> &input,
                         const std::vector<std::uint8_t> &options) {
  char *buffer = vkl_run(handle, input.data(), std::int32_t(input.size()), options.data(),
                         std::int32_t(options.size()), nullptr, nullptr);
  if (buffer == nullptr)
    return std::nullopt;
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer);
  // The first four bytes give the payload's length, highest byte first: 0, 0, 1, 2 means 258. They
  // do not count themselves, hence the + 4 for the reader.
  const std::uint32_t length = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                               std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
  FFIReader reader = FFIReader::lengthPrefixed({bytes, size_t(length) + 4});
  vkl_buffer_free(buffer);
  Reply reply;
  reply.first = reader.f32Array();
  reply.sampleRate = reader.f64();
  reply.durationSec = reader.f64();
  reply.processingSec = reader.f64();
  reply.loudnessBits = reader.u64();
  reply.peakBits = reader.u64();
  const std::int64_t extra = reader.u32();
  for (std::int64_t i = 0; i < extra; ++i)
    reply.extra.push_back(reader.f32Array());
  // Bytes left over would mean that this reader and the library disagree on the layout.
  EXPECT_EQ(reader.remaining(), 0u);
  return reply;
}

// Owns one native model and destroys it at the end of the scope, also when an ASSERT leaves the
// test early. Copying is deleted because two owners would destroy the same handle twice.
class Handle {
public:
  explicit Handle(void *handle) : handle_(handle) {}
  ~Handle() { vkl_destroy(handle_); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  void *get() const { return handle_; }

private:
  void *handle_;
};

// A name that differs by one capital or a trailing space gives NULL, as does a NULL name. Given
// the folder of an existing snapshot, the new handle counts as downloaded without a download call.
TEST_F(CInterface, CreateNamesTheModelExactly) {
  EXPECT_EQ(SonvelBinding::shared().id(), "sonvel");
  EXPECT_EQ(sonvel_create("Sonvel", nullptr, nullptr), nullptr);
  EXPECT_EQ(sonvel_create(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(sonvel_create("sonvel ", nullptr, nullptr), nullptr);
  const Handle handle(sonvel_create("sonvel", nullptr, snapshotFolder().c_str()));
  ASSERT_NE(handle.get(), nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle.get()), 1);
}

TEST_F(CInterface, RequestsAndOptions) {
  const Handle handle(sonvel_create("sonvel", nullptr, snapshotFolder().c_str()));
  const std::vector<float> left = fixtures::tone(440, 1.0, 48000, 0.3f);
  const std::vector<float> right = fixtures::tone(660, 1.0, 48000, 0.2f);
  const std::vector<float> shortRight(right.begin(), right.end() - 1);
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    const char *name;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> options;
    bool answers;
    double sampleRate;
    size_t extraChannels;
    bool measured;
  };
  // The second field is the target loudness, then come the peak ceiling, maximum gain, output
  // rate, mono flag and channel balance. A NaN target turns measuring off and a NaN mono flag
  // mixes down just as 1 does, but a NaN maximum gain or an infinite rate fails the call.
  const Case cases[] = {
      {"defaults mix two channels down", request({left, right}, 48000), {}, true, 48000, 0, true},
      {"NaN target keeps both channels unmeasured", request({left, right}, 48000),
       optionsOf({1.0, kNaN, -1.5, 9, 48000, 0}), true, 48000, 1, false},
      {"four leading fields", request({left, right}, 48000), optionsOf({1.0, -19, -1.5, 9}), true,
       48000, 0, true},
      {"8 bytes: mastering on at 0 LUFS", request({left}, 48000), optionsOf({0.4}), true, 48000, 0,
       true},
      {"rate field 0 means 48000", request({left}, 48000), optionsOf({1, -19, -1.5, 9, 0}), true,
       48000, 0, true},
      {"delivery at 16000", request({left}, 48000), optionsOf({1, kNaN, -1.5, 9, 16000}), true,
       16000, 0, false},
      {"mono flag 1", request({left, right}, 48000), optionsOf({1, kNaN, -1.5, 9, 48000, 1}), true,
       48000, 0, false},
      {"mono flag NaN", request({left, right}, 48000), optionsOf({1, kNaN, -1.5, 9, 48000, kNaN}),
       true, 48000, 0, false},
      {"channel balance", request({left, right}, 48000),
       optionsOf({1, -19, -1.5, 9, 48000, 0, -23}), true, 48000, 1, true},
      {"no channel count", request({left}, 48000, false), {}, true, 48000, 0, true},
      {"a short second channel", request({left, shortRight}, 48000), {}, false, 0, 0, false},
      {"rate 0", request({left}, 0), {}, false, 0, 0, false},
      {"rate NaN", request({left}, kNaN), {}, false, 0, 0, false},
      {"empty first channel", request({{}, right}, 48000), {}, false, 0, 0, false},
      {"NaN maximum gain", request({left}, 48000), optionsOf({1, -19, -1.5, kNaN}), false, 0, 0,
       false},
      {"infinite output rate", request({left}, 48000), optionsOf({1, -19, -1.5, 9, inf}), false, 0,
       0, false},
      {"input rate above 1 MHz", request({left}, 2e6), {}, false, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Reply> reply = run(handle.get(), c.input, c.options);
    ASSERT_EQ(reply.has_value(), c.answers);
    if (!reply)
      continue;
    EXPECT_EQ(reply->sampleRate, c.sampleRate);
    EXPECT_EQ(reply->extra.size(), c.extraChannels);
    // The input lasts one second, so the answer has as many samples as its rate: 16,000 when
    // delivered at 16000.
    EXPECT_EQ(reply->first.size(), size_t(c.sampleRate));
    EXPECT_EQ(reply->durationSec, 1.0);
    EXPECT_GE(reply->processingSec, 0);
    if (c.measured) {
      EXPECT_TRUE(std::isfinite(std::bit_cast<double>(reply->loudnessBits)));
      EXPECT_TRUE(std::isfinite(std::bit_cast<double>(reply->peakBits)));
    } else {
      EXPECT_EQ(reply->loudnessBits, kAbsent);
      EXPECT_EQ(reply->peakBits, kAbsent);
    }
  }
}

TEST_F(CInterface, EightByteOptionsReadTheRestAsZero) {
  // Mastering on at 0 LUFS with a 0 dB maximum gain and a 0 dBTP ceiling: a −20 LUFS tone is
  // measured but not raised.
  const Handle handle(sonvel_create("sonvel", nullptr, snapshotFolder().c_str()));
  std::vector<float> tone = fixtures::tone(1000, 1.0, 48000, 0.1f);
  // A NaN target leaves mastering out, which makes this answer the yardstick for the mastered one.
  const std::optional<Reply> plain =
      run(handle.get(), request({tone}, 48000), optionsOf({1, kNaN, 0, 0}));
  const std::optional<Reply> reply = run(handle.get(), request({tone}, 48000), optionsOf({0.4}));
  ASSERT_TRUE(plain && reply);
  EXPECT_TRUE(std::isfinite(std::bit_cast<double>(reply->loudnessBits)));
  double worst = 0;
  for (size_t i = 0; i < tone.size(); ++i)
    worst = std::max(worst, double(std::fabs(reply->first[i] - plain->first[i])));
  // A gain of just 1 dB would move the 0.1 peaks by about 0.012, far beyond this limit.
  EXPECT_LT(worst, 1e-5);
}

TEST_F(CInterface, EndToEndFromTheHub) {
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/sonvel", "v0.3.0", snapshotFolder());
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  // A cache root and no snapshot folder, the reverse of the other tests, so the model is absent
  // until the download has put it in the cache.
  const Handle handle(sonvel_create("sonvel", cacheRoot.c_str(), nullptr));
  ASSERT_NE(handle.get(), nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle.get()), 0);
  EXPECT_EQ(vkl_download(handle.get()), 0);
  EXPECT_EQ(vkl_is_downloaded(handle.get()), 1);
  const std::vector<float> tone = fixtures::tone(440, 0.5, 48000, 0.3f);
  const std::optional<Reply> reply = run(handle.get(), request({tone}, 48000), {});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first.size(), tone.size());
  EXPECT_EQ(reply->durationSec, 0.5);
}

} // namespace
} // namespace vkl
