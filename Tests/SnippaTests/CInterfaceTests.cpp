/*
 * Drives the clip model through its C functions, as a foreign caller would. Sentences are written
 * into a byte payload, vkl_run answers with a length-prefixed buffer or NULL, and the payload is
 * read back into clips and compared with the expected ones. The fixture serves a tiny model from a
 * local hub, which it makes the default before it creates the handle. Creating a handle loads
 * nothing; the first run that needs the model fetches it, so the tests can watch the hub's request
 * count and the download state around a run.
 */
#include "Snippa/SnippaBinding.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "LocalHub/LocalHub.hpp"
#include "NativeBindings/velkor_native.h"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace vkl::test {
namespace {

// One clip as it travels: a u32 count of ids, the ids as u32, the text, then three doubles in this
// order. clipsOf must read the fields in exactly that sequence.
struct WireClip {
  std::vector<std::int64_t> ids;
  std::string text;
  double score, percentile, duration;
};

// The input payload is a u32 sentence count followed by the strings. An empty list thus still has
// four bytes, unlike the empty payload tested below.
std::vector<std::uint8_t> request(const std::vector<std::string> &sentences) {
  FFIWriter writer;
  writer.u32(static_cast<std::int64_t>(sentences.size()));
  for (const std::string &sentence : sentences)
    writer.string(sentence);
  return writer.bytes;
}

// The options payload is a single u32. Sending no bytes and sending 0 both mean that no limit is
// set.
std::vector<std::uint8_t> limit(std::int64_t value) {
  FFIWriter writer;
  writer.u32(value);
  return writer.bytes;
}

class SnippaCInterfaceTests : public ::testing::Test {
protected:
  SnippaCInterfaceTests()
      : hub_((scratch_ / "hub").string()), useHub_(hub_),
        handle_(snippa_create("snippa", (scratch_ / "cache").c_str(), nullptr)) {
    // This may come after the handle was created because creation does not contact the hub; the
    // folder only has to be there before the first run.
    hub_.addFolder("velkor-labs/snippa", "v0.1.0", tiny_.folder().string());
  }
  // The destructor body runs before the members are destroyed, so the handle goes while its hub
  // and folders still exist.
  ~SnippaCInterfaceTests() override { vkl_destroy(handle_); }

  // The payload of one request; nothing when the call gave NULL.
  std::optional<std::vector<std::uint8_t>> call(const std::vector<std::uint8_t> &input,
                                                const std::vector<std::uint8_t> &options) {
    char *buffer =
        vkl_run(handle_, input.data(), static_cast<std::int32_t>(input.size()), options.data(),
                static_cast<std::int32_t>(options.size()), nullptr, nullptr);
    if (!buffer)
      return std::nullopt;
    // The buffer starts with the payload length in big-endian order, so bytes 0, 0, 0, 4 mean 4
    // and must be swapped on a little-endian host. memcpy avoids reading an integer through a char
    // pointer.
    std::uint32_t length = 0;
    std::memcpy(&length, buffer, 4);
    length = __builtin_bswap32(length);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer) + 4;
    // The payload is copied out first, because the buffer is gone after vkl_buffer_free.
    std::vector<std::uint8_t> payload(bytes, bytes + length);
    vkl_buffer_free(buffer);
    return payload;
  }

  static std::vector<WireClip> clipsOf(const std::vector<std::uint8_t> &payload) {
    FFIReader reader(payload);
    std::vector<WireClip> clips;
    const std::int64_t count = reader.u32();
    for (std::int64_t i = 0; i < count; ++i) {
      WireClip clip;
      const std::int64_t ids = reader.u32();
      for (std::int64_t k = 0; k < ids; ++k)
        clip.ids.push_back(reader.u32());
      clip.text = reader.string();
      // Doubles cross as their 64-bit patterns, so they arrive without rounding.
      clip.score = std::bit_cast<double>(reader.u64());
      clip.percentile = std::bit_cast<double>(reader.u64());
      clip.duration = std::bit_cast<double>(reader.u64());
      clips.push_back(clip);
    }
    // Leftover bytes would mean that writer and reader disagree about the layout.
    EXPECT_TRUE(reader.isAtEnd());
    return clips;
  }

  // Members are initialised in this order, whatever the constructor's list says: the hub needs the
  // scratch folder, the scope needs the hub, and the handle comes last. Destruction runs in
  // reverse, so the scope ends before its hub.
  TinyClipFolder tiny_;
  modelwriter::ScratchFolder scratch_;
  LocalHub hub_;
  DefaultHubScope useHub_;
  void *handle_;
};

TEST_F(SnippaCInterfaceTests, CreateTakesOnlyItsOwnID) {
  ASSERT_NE(handle_, nullptr);
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  // The id is compared exactly, case included. NULL and invalid UTF-8 are refused with a NULL
  // handle, which vkl_destroy then has to accept in the loop below.
  const Case cases[] = {
      {"its id", "snippa", true},        {"another model", "blotti", false},
      {"another case", "Snippa", false}, {"NULL", nullptr, false},
      {"not UTF-8", "\xFF\xFE", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = snippa_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    vkl_destroy(handle);
  }
  EXPECT_EQ(SnippaBinding::shared().id(), "snippa");
  EXPECT_EQ(hub_.requestCount(), 0u);
}

TEST_F(SnippaCInterfaceTests, TheLimitOption) {
  const std::vector<ExpectedClip> expected = hotClips();
  struct Case {
    const char *name;
    std::vector<std::uint8_t> options;
    std::size_t count;
  };
  // The limit can only shorten the list: the budget allows four clips, so 3 cuts it and 4294967295
  // does not. That largest u32 must be read as a large number, not as -1.
  const Case cases[] = {
      {"no options: the budget", {}, 4},
      {"0: the budget", limit(0), 4},
      {"3: at most 3", limit(3), 3},
      {"the largest u32", limit(4294967295), 4},
  };
  EXPECT_EQ(vkl_is_downloaded(handle_), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = call(request(hotTranscript()), c.options);
    ASSERT_TRUE(payload);
    const std::vector<WireClip> clips = clipsOf(*payload);
    ASSERT_EQ(clips.size(), c.count);
    for (std::size_t i = 0; i < clips.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(clips[i].ids, expected[i].sentenceIDs);
      EXPECT_EQ(clips[i].text, expected[i].text);
      EXPECT_NEAR(clips[i].score, expected[i].score, 1e-5);
      // Percentiles run evenly from 1 down to 0 over the clips returned: 1, 0.5, 0 for three. A
      // count of 1 would divide 0 by 0 here, so the single clip is checked in the next test
      // instead.
      EXPECT_DOUBLE_EQ(clips[i].percentile, 1.0 - static_cast<double>(i) / (c.count - 1.0));
      EXPECT_DOUBLE_EQ(clips[i].duration, expected[i].estimatedDurationSec);
    }
  }
  EXPECT_EQ(vkl_is_downloaded(handle_), 1);
}

TEST_F(SnippaCInterfaceTests, ShortListsAndInvalidText) {
  EXPECT_EQ(call(request({}), {}), std::nullopt);
  EXPECT_EQ(call({}, {}), std::nullopt) << "an empty payload is an empty list";
  EXPECT_EQ(hub_.requestCount(), 0u) << "no sentence loads nothing";

  // Two sentences are too few for a clip. The answer is a buffer whose clip count is 0, which a
  // caller can tell from the NULL given for an empty list.
  EXPECT_EQ(call(request({"hot", "hot"}), {}), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // Sentence 3 as a lone invalid byte reads as U+FFFD, which costs as many tokens as a letter.
  std::vector<std::string> sentences = hotTranscript();
  sentences[3] = "\xFF";
  const auto payload = call(request(sentences), limit(1));
  ASSERT_TRUE(payload);
  const std::vector<WireClip> clips = clipsOf(*payload);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "hot hot hot hot \xEF\xBF\xBD e");
  // With one clip there is no spread to rank over, and the percentile is 1.
  EXPECT_EQ(clips[0].percentile, 1.0);
}

// Uses its own hub instead of the fixture, because the fixture publishes the model before a test
// begins and here the first load has to fail.
TEST(SnippaCInterfaceFailureTests, AFailedLoadGivesNULLAndIsTriedAgain) {
  const TinyClipFolder tiny;
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  DefaultHubScope useHub(hub);
  void *handle = snippa_create("snippa", (scratch / "cache").c_str(), nullptr);
  ASSERT_NE(handle, nullptr) << "create does not check the folders";
  const std::vector<std::uint8_t> input = request(hotTranscript());
  const auto run = [&] {
    char *buffer = vkl_run(handle, input.data(), static_cast<std::int32_t>(input.size()), nullptr,
                           0, nullptr, nullptr);
    const bool served = buffer != nullptr;
    // Also reached with NULL after a failed run, so freeing NULL must do nothing.
    vkl_buffer_free(buffer);
    return served;
  };
  EXPECT_FALSE(run());
  EXPECT_EQ(vkl_download(handle), -1);
  // The same handle is used again once the folder exists: a failed load must not be remembered as
  // final.
  hub.addFolder("velkor-labs/snippa", "v0.1.0", tiny.folder().string());
  EXPECT_TRUE(run());
  EXPECT_EQ(vkl_download(handle), 0);
  vkl_destroy(handle);
}

} // namespace
} // namespace vkl::test
