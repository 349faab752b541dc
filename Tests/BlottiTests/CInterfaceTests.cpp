/*
 * Drives the model through its C interface as a foreign caller would: create a handle, run a
 * request of encoded bytes, decode the returned buffer, free buffer and handle. The fixture keeps
 * one handle over a tiny model folder for the length of a test. Its helpers spell out the byte
 * layout of options and results, so a change of that layout must be made here too. Failures show
 * as NULL, which run() turns into an empty optional.
 */
#include "Blotti/BlottiBinding.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "NativeBindings/velkor_native.h"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace vkl::test {
namespace {

struct WireItem {
  std::string label, original, placeholder;
  double confidence;
  std::int64_t start, end;
  bool operator==(const WireItem &) const = default;
};
struct WireResult {
  std::string redacted;
  std::vector<WireItem> items;
};

class BlottiCInterfaceTests : public ::testing::Test {
protected:
  void SetUp() override {
    handle_ = blotti_create("blotti", nullptr, tiny_.folder().c_str());
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { vkl_destroy(handle_); }

  // Runs one request; nothing when the call gave NULL.
  std::optional<WireResult> run(const std::string &text, const std::vector<std::uint8_t> &options) {
    FFIWriter request;
    request.string(text);
    char *buffer =
        vkl_run(handle_, request.bytes.data(), static_cast<std::int32_t>(request.bytes.size()),
                options.data(), static_cast<std::int32_t>(options.size()), nullptr, nullptr);
    if (!buffer)
      return std::nullopt;
    // The buffer starts with a big-endian count of the bytes that follow. memcpy avoids a
    // misaligned read, and the swap suits a little-endian host. The count leaves out its own four
    // bytes, hence length + 4 below.
    std::uint32_t length = 0;
    std::memcpy(&length, buffer, 4);
    length = __builtin_bswap32(length);
    FFIReader reader = FFIReader::lengthPrefixed(
        std::span(reinterpret_cast<const std::uint8_t *>(buffer), length + 4));
    vkl_buffer_free(buffer);
    WireResult result;
    result.redacted = reader.string();
    // The order of reads is the wire format: a count, then per item three strings, the confidence
    // as the bit pattern of a double, and two offsets. The check for the end afterwards catches
    // surplus bytes.
    const std::int64_t count = reader.u32();
    for (std::int64_t i = 0; i < count; ++i) {
      WireItem item;
      item.label = reader.string();
      item.original = reader.string();
      item.placeholder = reader.string();
      item.confidence = std::bit_cast<double>(reader.u64());
      item.start = reader.u32();
      item.end = reader.u32();
      result.items.push_back(item);
    }
    EXPECT_TRUE(reader.isAtEnd());
    return result;
  }

  // With withList false the bytes end after the confidence, which is a different input from a list
  // of length zero; the tests send both.
  static std::vector<std::uint8_t> options(double confidence, const std::vector<std::string> &names,
                                           bool withList = true) {
    FFIWriter writer;
    writer.f64(confidence);
    if (withList) {
      writer.u32(static_cast<std::int64_t>(names.size()));
      for (const std::string &name : names)
        writer.string(name);
    }
    return writer.bytes;
  }

  TinyModel tiny_;
  void *handle_ = nullptr;
};

TEST_F(BlottiCInterfaceTests, CreateTakesOnlyItsOwnID) {
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  // The id must match exactly, case included; null and invalid UTF-8 give NULL too. The loop
  // destroys those handles as well, so vkl_destroy has to accept NULL.
  const Case cases[] = {
      {"its id", "blotti", true},        {"another model", "sayla", false},
      {"another case", "Blotti", false}, {"NULL", nullptr, false},
      {"not UTF-8", "\xFF\xFE", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = blotti_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    vkl_destroy(handle);
  }
  EXPECT_EQ(BlottiBinding::shared().id(), "blotti");
  EXPECT_EQ(vkl_is_downloaded(handle_), 1);
  EXPECT_EQ(vkl_download(handle_), 0);
}

TEST_F(BlottiCInterfaceTests, OffsetsCountUTF16Units) {
  // "😀 Jane wrote to https://x.org/😀 and jane@x.org": the emoji count two units each.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string text = emoji + " Jane wrote to https://x.org/" + emoji + " and jane@x.org";
  const auto result = run(text, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->redacted, emoji + " [GIVEN_NAME_1] wrote to [URL_1] and [EMAIL_1]");
  ASSERT_EQ(result->items.size(), 3u);
  // The emoji takes units 0 and 1 and the space unit 2, so Jane covers 3 to 7, end excluded.
  EXPECT_EQ(result->items[0], (WireItem{"GIVEN_NAME", "Jane", "[GIVEN_NAME_1]", 1.0, 3, 7}));
  const WireItem &url = result->items[1];
  EXPECT_EQ(url.original, "https://x.org/" + emoji);
  // Jane ends at 7 and " wrote to " takes 10 units, so the URL starts at 17. Its 16 units end at
  // 33, and the email, five units later, covers 38 to 48.
  EXPECT_EQ(url.start, 17);
  EXPECT_EQ(url.end - url.start, 16) << "14 characters and one of two units";
  const WireItem &email = result->items[2];
  EXPECT_EQ(email.label, "EMAIL");
  EXPECT_EQ(email.start, url.end + 5);
  EXPECT_EQ(email.end, email.start + 10);
}

TEST_F(BlottiCInterfaceTests, OptionsChooseTheConfidenceAndLabels) {
  const std::string text = "Jane wrote to jane@x.org";
  struct Case {
    const char *name;
    std::vector<std::uint8_t> options;
    std::string redacted;
  };
  // A missing list and an empty list both mean the default labels, but a list of unknown names
  // keeps nothing instead of falling back to them. Names are case-sensitive, so "email" is
  // unknown.
  const Case cases[] = {
      {"no options: 0.6 and the default set", {}, "[GIVEN_NAME_1] wrote to [EMAIL_1]"},
      {"only the double keeps the default set", options(0.6, {}, false),
       "[GIVEN_NAME_1] wrote to [EMAIL_1]"},
      {"an empty list is the default set", options(0.6, {}), "[GIVEN_NAME_1] wrote to [EMAIL_1]"},
      {"a known and an unknown name", options(0.6, {"EMAIL", "NOPE"}), "Jane wrote to [EMAIL_1]"},
      {"only unknown names keep nothing", options(0.6, {"NOPE", "email"}), text},
      {"a confidence above 1 is 1", options(7.0, {"GIVEN_NAME"}), text},
      {"NaN is 0.6", options(std::nan(""), {"GIVEN_NAME"}), "[GIVEN_NAME_1] wrote to jane@x.org"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(text, c.options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->redacted, c.redacted);
  }
  const auto plain = run("nothing here", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->redacted, "nothing here");
  EXPECT_TRUE(plain->items.empty());
}

TEST(BlottiCInterfaceFailureTests, AFailedLoadGivesNULL) {
  // The fixture's handle has a complete model folder, so this test makes its own over an empty
  // one. The missing files show as NULL from vkl_run, and the handle must still be destroyed
  // afterwards.
  modelwriter::ScratchFolder empty;
  void *handle = blotti_create("blotti", nullptr, empty.path().c_str());
  ASSERT_NE(handle, nullptr) << "create does not check the folders";
  EXPECT_EQ(vkl_is_downloaded(handle), 0);
  FFIWriter request;
  request.string("Jane");
  EXPECT_EQ(vkl_run(handle, request.bytes.data(), static_cast<std::int32_t>(request.bytes.size()),
                    nullptr, 0, nullptr, nullptr),
            nullptr);
  vkl_destroy(handle);
}

} // namespace
} // namespace vkl::test
