/*
 * Drives the emoji model through its C functions, with a tiny generated model in a scratch folder.
 * A test encodes the text and options as bytes, passes them to vkl_run with a handle from
 * pikto_create, and gets back one buffer holding a big-endian u32 payload length and then the
 * payload. The helpers copy the payload out, free the buffer and decode the suggestions. A NULL
 * buffer stands for a failed run, and handles are released with vkl_destroy.
 */
#include "Pikto/PiktoBinding.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "NativeBindings/velkor_native.h"
#include "PiktoModels/PiktoModels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>

namespace vkl::test {
namespace {

using testsupport::TinyPikto;

// UTF-8 bytes of U+1F44D. Tests append the four bytes of a tone modifier to it to build the
// expected toned label.
const std::string kThumbsUp = "\xF0\x9F\x91\x8D";

struct WireSuggestion {
  std::string emoji;
  double confidence;
};

// The payload of a result buffer, or nothing for NULL. Frees the buffer.
std::optional<std::vector<std::uint8_t>> payload(char *buffer) {
  if (!buffer)
    return std::nullopt;
  // memcpy reads the length without assuming the buffer is aligned for a u32. The swap then turns
  // big-endian into the order of a little-endian host: bytes 0 0 0 17 become 17.
  std::uint32_t length = 0;
  std::memcpy(&length, buffer, 4);
  length = __builtin_bswap32(length);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer) + 4;
  std::vector<std::uint8_t> out(bytes, bytes + length);
  // The payload has been copied into out by now. The pointer into the buffer must not be used
  // after this call.
  vkl_buffer_free(buffer);
  return out;
}

std::optional<std::vector<std::uint8_t>> runRaw(void *handle, const std::string &text,
                                                const std::vector<std::uint8_t> &options) {
  FFIWriter request;
  request.string(text);
  return payload(vkl_run(handle, request.bytes.data(),
                         static_cast<std::int32_t>(request.bytes.size()), options.data(),
                         static_cast<std::int32_t>(options.size()), nullptr, nullptr));
}

// Decodes a u32 count followed by a string and eight confidence bytes per suggestion. An absent
// payload stays absent, so callers can tell a failed run from one that answered with zero
// suggestions.
std::optional<std::vector<WireSuggestion>> run(void *handle, const std::string &text,
                                               const std::vector<std::uint8_t> &options) {
  const auto bytes = runRaw(handle, text, options);
  if (!bytes)
    return std::nullopt;
  FFIReader reader(*bytes);
  std::vector<WireSuggestion> out;
  const std::int64_t count = reader.u32();
  for (std::int64_t i = 0; i < count; ++i) {
    WireSuggestion s;
    s.emoji = reader.string();
    s.confidence = std::bit_cast<double>(reader.u64());
    out.push_back(s);
  }
  // Bytes left over would mean that the count or a field width disagrees with what the library
  // wrote.
  EXPECT_TRUE(reader.isAtEnd());
  return out;
}

// Encodes each field as a u32, the limit first and the tone second, so options({8, 3}) is eight
// bytes. The fields are int64 so that a value such as 0xFFFFFFFF can be listed without narrowing.
std::vector<std::uint8_t> options(std::initializer_list<std::int64_t> fields) {
  FFIWriter writer;
  for (std::int64_t f : fields)
    writer.u32(f);
  return writer.bytes;
}

// Gives each test a handle over a freshly written tiny model. TearDown runs before the members are
// destroyed, so the handle is gone before scratch_ is.
class PiktoCInterfaceTests : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::writeTinyPikto(scratch_.path());
    handle_ = pikto_create("pikto", nullptr, scratch_.path().c_str());
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { vkl_destroy(handle_); }

  modelwriter::ScratchFolder scratch_;
  void *handle_ = nullptr;
};

TEST_F(PiktoCInterfaceTests, CreateTakesOnlyItsOwnID) {
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  const Case cases[] = {
      {"its id", "pikto", true},        {"another model", "blotti", false},
      {"another case", "Pikto", false}, {"NULL", nullptr, false},
      {"not UTF-8", "\xFF\xFE", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = pikto_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    // Refused ids leave the handle NULL here, so this loop also relies on vkl_destroy accepting
    // NULL.
    vkl_destroy(handle);
  }
  EXPECT_EQ(PiktoBinding::shared().id(), "pikto");
  // The fixture's handle reads a local folder that already holds the files, so it counts as
  // downloaded and a download reports success with 0.
  EXPECT_EQ(vkl_is_downloaded(handle_), 1);
  EXPECT_EQ(vkl_download(handle_), 0);
}

TEST_F(PiktoCInterfaceTests, OptionsChooseTheLimitAndTone) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> options;
    std::size_t count;
    std::string great; // the toned label of "great" when it is among the suggestions
  };
  // Options are optional from the end: no bytes mean limit 3 and no tone, four bytes set the limit
  // alone. Tones outside the known numbers fall back to the default instead of failing the run,
  // and three bytes are too few for a u32, so that limit reads as 0.
  const Case cases[] = {
      {"no options: up to 3, no tone", {}, 3, kThumbsUp},
      {"a limit alone: no tone", options({5}), 5, kThumbsUp},
      {"a limit and a tone", options({8, 3}), 8, kThumbsUp + "\xF0\x9F\x8F\xBD"},
      {"tone 6 means default", options({8, 6}), 8, kThumbsUp},
      {"a huge tone means default", options({8, 0xFFFFFFFF}), 8, kThumbsUp},
      {"limit 0 gives count 0", options({0, 1}), 0, ""},
      {"a short limit field reads as 0", {0, 0, 1}, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(handle_, "great", c.options);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(result->front().emoji, c.great) << "the tiny model ranks 👍 first for it";
      for (std::size_t i = 1; i < result->size(); ++i)
        EXPECT_LE((*result)[i].confidence, (*result)[i - 1].confidence);
    }
  }
  // The literal is split because a hex escape takes every hex digit that follows it: in one piece,
  // the e and a of "eat" would become part of the escape.
  const auto repaired = run(handle_,
                            "gr\xFF"
                            "eat",
                            {});
  ASSERT_TRUE(repaired) << "invalid UTF-8 is repaired, not refused";
  EXPECT_EQ(repaired->size(), 3u);
}

TEST_F(PiktoCInterfaceTests, WritesConfidencesAsDoubleBits) {
  // Two labels and no weights: each gets exactly 0.5.
  modelwriter::ScratchFolder even;
  TinyPikto tiny;
  tiny.labels = {"A", "B"};
  tiny.boosts.clear();
  tiny.bucketScale = 0;
  testsupport::writeTinyPikto(even.path(), tiny);
  void *handle = pikto_create("pikto", nullptr, even.path().c_str());
  ASSERT_NE(handle, nullptr);
  const auto bytes = runRaw(handle, "anything", options({1}));
  // Destroyed before the assertion, since a failing ASSERT returns from the test at once.
  vkl_destroy(handle);
  ASSERT_TRUE(bytes);
  // 17 bytes in all: 4 for the count, 4 for the string length, 1 for the letter and 8 for the
  // double. The limit of 1 keeps only "A", the earlier of two equal labels.
  const std::vector<std::uint8_t> expected = {0,    0,    0, 1,                // count
                                              0,    0,    0, 1, 'A',           // the emoji
                                              0x3F, 0xE0, 0, 0, 0,   0, 0, 0}; // 0.5
  EXPECT_EQ(*bytes, expected);
}

TEST(PiktoCInterfaceFailureTests, BlankTextNeedsNoModelAndAFailedLoadGivesNULL) {
  modelwriter::ScratchFolder empty;
  void *handle = pikto_create("pikto", nullptr, empty.path().c_str());
  ASSERT_NE(handle, nullptr) << "create does not check the folders";
  EXPECT_EQ(vkl_is_downloaded(handle), 0);
  const auto blank = runRaw(handle, "   ", {});
  ASSERT_TRUE(blank) << "spaces are answered without loading";
  EXPECT_EQ(*blank, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  const auto missing = payload(vkl_run(handle, nullptr, 0, nullptr, 0, nullptr, nullptr));
  ASSERT_TRUE(missing) << "a missing text reads as empty";
  EXPECT_EQ(*missing, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // A text with content needs the model, which the empty folder cannot supply, so the run returns
  // NULL.
  EXPECT_FALSE(runRaw(handle, "pizza", {}));
  vkl_destroy(handle);
}

TEST(PiktoCInterfaceHubTests, DownloadsIntoTheCacheRootItIsGiven) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyPikto(scratch / "model");
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/pikto", "v0.7.0", (scratch / "model").string());
  // Declared after the hub, so it is destroyed before the hub it refers to.
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  void *handle = pikto_create("pikto", cacheRoot.c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vkl_is_downloaded(handle), 0);
  EXPECT_EQ(hub.requestCount(), 0u) << "create downloads nothing";
  EXPECT_EQ(vkl_download(handle), 0);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  const auto found = run(handle, "pizza", options({2}));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(found->front().emoji, "\xF0\x9F\x8D\x95");
  vkl_destroy(handle);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(cacheRoot) / "velkor-models"))
      << "the snapshot went under the given cache root";
}

} // namespace
} // namespace vkl::test
