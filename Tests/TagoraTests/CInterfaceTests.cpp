/*
 * Exercises the C exports as a foreign caller would: create a handle, send length-prefixed bytes,
 * decode the returned buffer, free it and destroy the handle. run packs a text into a request and
 * runRaw decodes the reply into a WireResult, so the tests compare plain values. The expected
 * values come from the C++ facade opened on the same folder, along with a few fixed positions and
 * counts. The last test swaps the process-wide cache home and default hub for local ones and lets
 * the model be downloaded.
 */
#include "Tagora/TagoraBinding.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "LocalHub/LocalHub.hpp"
#include "NativeBindings/velkor_native.h"
#include "Tagora/Tagora.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace vkl::test {
namespace {

using testsupport::TinyTagora;

struct WireTopic {
  std::string slug, name;
  double score;
  bool operator==(const WireTopic &) const = default;
};
struct WireResult {
  double threshold = 0;
  std::vector<WireTopic> topics;
};

// Runs one raw request through the C exports; nothing when the call gave NULL.
std::optional<WireResult> runRaw(void *handle, const std::vector<std::uint8_t> &request) {
  char *buffer = vkl_run(handle, request.data(), static_cast<std::int32_t>(request.size()), nullptr,
                         0, nullptr, nullptr);
  if (!buffer)
    return std::nullopt;
  // The first four bytes hold the payload length in big-endian order, without counting themselves.
  // On a little-endian host 00 00 00 0C loads as 0x0C000000 and the swap gives 12, hence a span of
  // 16 bytes.
  std::uint32_t length = 0;
  std::memcpy(&length, buffer, 4);
  length = __builtin_bswap32(length);
  FFIReader reader = FFIReader::lengthPrefixed(
      std::span(reinterpret_cast<const std::uint8_t *>(buffer), length + 4));
  vkl_buffer_free(buffer);
  WireResult result;
  // Doubles travel as their 64-bit pattern, so the comparisons with the facade's scores can be
  // exact. The layout is threshold, count, then slug, name and score for each topic.
  result.threshold = std::bit_cast<double>(reader.u64());
  const std::int64_t count = reader.u32();
  for (std::int64_t i = 0; i < count; ++i) {
    WireTopic topic;
    topic.slug = reader.string();
    topic.name = reader.string();
    topic.score = std::bit_cast<double>(reader.u64());
    result.topics.push_back(topic);
  }
  // Bytes left over would mean a count smaller than the number of topics written.
  EXPECT_TRUE(reader.isAtEnd()) << "the count matches the topics that follow";
  return result;
}

std::optional<WireResult> run(void *handle, const std::string &text) {
  FFIWriter request;
  request.string(text);
  return runRaw(handle, request.bytes);
}

// The C result that `scores` and `names` make: every slug, sorted, named or not.
std::vector<WireTopic> expectedTopics(const std::map<std::string, double> &scores,
                                      const std::map<std::string, std::string> &names) {
  // std::map iterates in key order, which is what makes the expected slugs sorted. A slug without
  // a name stands in for its own name.
  std::vector<WireTopic> topics;
  for (const auto &[slug, score] : scores)
    topics.push_back({slug, names.contains(slug) ? names.at(slug) : slug, score});
  return topics;
}

TEST(TagoraCInterfaceTests, CreateTakesOnlyItsOwnID) {
  struct Case {
    const char *name;
    const char *id;
    bool created;
  };
  // The match has to be exact: case and a trailing space count, and neither NULL nor invalid UTF-8
  // may be taken for the id.
  const Case cases[] = {
      {"its id", "tagora", true},        {"another model", "blotti", false},
      {"another case", "Tagora", false}, {"NULL", nullptr, false},
      {"not UTF-8", "\xFF\xFE", false},  {"a longer id", "tagora ", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = tagora_create(c.id, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    // Runs for the refused ids as well, where the handle is NULL.
    vkl_destroy(handle);
  }
  EXPECT_EQ(TagoraBinding::shared().id(), "tagora");
}

TEST(TagoraCInterfaceTests, GivesEverySlugSortedWithTheFacadeScores) {
  // The configuration lists the slugs out of order, and "music" has no name.
  TinyTagora spec;
  // Sorted, these become business, music, science, sports, technology, which is why index 1 is
  // "music" and index 2 "science" below.
  spec.slugs = {"technology", "sports", "music", "business", "science"};
  spec.names.erase("music");
  const TinyModel tiny(spec, TinyTagora::english());
  void *handle = tagora_create("tagora", nullptr, tiny.folder().c_str());
  ASSERT_NE(handle, nullptr);
  // The given folder already holds the model, and this test sets up no hub, so the download has to
  // succeed with nothing to fetch.
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  EXPECT_EQ(vkl_download(handle), 0);

  // Opened on the same folder, the facade supplies the reference scores and names for the C
  // results.
  Tagora facade(TagoraVariant::multilingual, tiny.folder().string());
  const std::map<std::string, std::string> names = facade.tagged("").names;
  for (const char *text : {"football match", "", "Software, market & physics"}) {
    SCOPED_TRACE(text);
    const std::optional<WireResult> result = run(handle, text);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->threshold, 0.5) << "the multilingual variant, always";
    EXPECT_EQ(result->topics, expectedTopics(facade.scores(text), names));
    ASSERT_EQ(result->topics.size(), 5u);
    // Fixed positions check the order independently of expectedTopics.
    EXPECT_EQ(result->topics[2].slug, "science");
    EXPECT_EQ(result->topics[1].name, "music");
  }

  // A request too short for its string reads as the empty text; the options are ignored.
  const std::optional<WireResult> empty = run(handle, "");
  ASSERT_TRUE(empty);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> request;
  };
  // The second request announces nine bytes and brings two; the third stops in the middle of its
  // four-byte count.
  const Case cases[] = {
      {"no bytes", {}},
      {"a count longer than the bytes", {0, 0, 0, 9, 'a', 'b'}},
      {"half a count", {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WireResult> result = runRaw(handle, c.request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->topics, empty->topics);
  }
  FFIWriter request;
  request.string("football");
  // Arbitrary bytes: the call must still give a result, whose content is not examined here.
  const std::vector<std::uint8_t> options = {1, 2, 3};
  char *buffer =
      vkl_run(handle, request.bytes.data(), static_cast<std::int32_t>(request.bytes.size()),
              options.data(), static_cast<std::int32_t>(options.size()), nullptr, nullptr);
  ASSERT_NE(buffer, nullptr);
  vkl_buffer_free(buffer);
  vkl_destroy(handle);
}

TEST(TagoraCInterfaceTests, CountsTheTopicsItWrites) {
  TinyTagora spec;
  // Three entries but two distinct slugs. The reply must count 2, the topics left after merging,
  // and not the length of the list.
  spec.slugs = {"sports", "music", "sports"};
  const TinyModel tiny(spec);
  void *handle = tagora_create("tagora", nullptr, tiny.folder().c_str());
  const std::optional<WireResult> result = run(handle, "football");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->topics.size(), 2u);
  EXPECT_EQ(result->topics[0].slug, "music");
  EXPECT_EQ(result->topics[1].slug, "sports");
  vkl_destroy(handle);
}

TEST(TagoraCInterfaceTests, AFailedLoadGivesNULLAndIsTriedAgain) {
  TinyModel tiny;
  const std::filesystem::path taxonomy = tiny.folder() / "taxonomy.json";
  // Moved aside rather than deleted, so the same file can be put back for the second attempt.
  std::filesystem::rename(taxonomy, tiny.folder() / "taxonomy.moved");
  void *handle = tagora_create("tagora", nullptr, tiny.folder().c_str());
  ASSERT_NE(handle, nullptr) << "create does not look at the folders";
  EXPECT_EQ(vkl_is_downloaded(handle), 0);
  EXPECT_FALSE(run(handle, "football"));

  std::filesystem::rename(tiny.folder() / "taxonomy.moved", taxonomy);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  // Uses the handle that has just failed: the failure must not be remembered, and no new handle is
  // needed once the file is back.
  EXPECT_TRUE(run(handle, "football"));
  vkl_destroy(handle);

  // A model that loads but cannot predict gives NULL too.
  TinyTagora short_;
  short_.extraOutputs = -1;
  const TinyModel broken(short_);
  void *shortHandle = tagora_create("tagora", nullptr, broken.folder().c_str());
  EXPECT_FALSE(run(shortHandle, "football"));
  vkl_destroy(shortHandle);
}

// Points XDG_CACHE_HOME at a folder for one scope.
class CacheHomeScope {
public:
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // survive the change. The environment belongs to the whole process, so such scopes must not
  // overlap on different threads.
  explicit CacheHomeScope(const std::string &folder) {
    if (const char *saved = std::getenv("XDG_CACHE_HOME"))
      saved_ = saved;
    ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
  }
  ~CacheHomeScope() {
    // An empty optional means the variable was not set at all, so it is removed again rather than
    // left as an empty string.
    if (saved_)
      ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
  }

private:
  std::optional<std::string> saved_;
};

TEST(TagoraCInterfaceTests, NullPathsUseTheDefaultCacheRoot) {
  // Declared first and so destroyed last, after the hub and the cache scope that point into it.
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyTagora(scratch / "model");
  LocalHub hub((scratch / "hub").string());
  // The repository name and revision return as folder names in the snapshot path checked below, so
  // they have to change together.
  hub.addFolder("velkor-labs/tagora", "v2.2.0", (scratch / "model").string());
  DefaultHubScope useHub(hub);
  CacheHomeScope cacheHome((scratch / "caches").string());

  void *handle = tagora_create("tagora", nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  // The fresh cache is empty, so the handle goes from not downloaded, through a download from the
  // local hub, to downloaded.
  EXPECT_EQ(vkl_is_downloaded(handle), 0);
  EXPECT_EQ(vkl_download(handle), 0);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  // Spells out the cache layout under XDG_CACHE_HOME: "velkor-models", then owner, model and
  // revision.
  const std::filesystem::path snapshot =
      scratch / "caches" / "velkor-models" / "velkor-labs" / "tagora" / "v2.2.0";
  EXPECT_TRUE(std::filesystem::exists(snapshot / "taxonomy.json"));
  EXPECT_TRUE(std::filesystem::exists(snapshot / "tagora.mlmodelc" / "model.mil"));
  const std::optional<WireResult> result = run(handle, "football");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->topics.size(), 5u);
  vkl_destroy(handle);
}

} // namespace
} // namespace vkl::test
