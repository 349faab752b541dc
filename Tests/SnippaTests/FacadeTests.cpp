/*
 * Runs the Snippa object from end to end on a tiny model, with a local hub standing in for the
 * download server. The tests cover the ways to get a model: download into a cache, a complete
 * folder, and assets already in memory. Request counts on the hub show when something was fetched,
 * and expectHotClips() checks that the clips come out the same whichever way was taken. Two tests
 * make a load fail first and then expect the same object to recover.
 */
#include "Snippa/Snippa.hpp"

#include "LocalHub/LocalHub.hpp"
#include "Snippa/SnippaError.hpp"
#include "TinyModel.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vkl::test {
namespace {

const std::string kRepo = "velkor-labs/snippa";
const std::string kRevision = "v0.1.0";

// Compares the clips with the first `count` entries of hotClips(), so a smaller limit must give
// the head of the same ranking. `count` must not exceed the length of that list. Percentiles fall
// evenly from 1 to 0: four clips get 1, 2/3, 1/3 and 0. A single clip gets 1, as the formula would
// divide by zero. The ASSERT leaves only this helper, and the calling test goes on.
void expectHotClips(const std::vector<Clip> &clips, std::size_t count) {
  const std::vector<ExpectedClip> expected = hotClips();
  ASSERT_EQ(clips.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clips[i].id, static_cast<std::int64_t>(i));
    EXPECT_EQ(clips[i].sentenceIDs, expected[i].sentenceIDs);
    EXPECT_EQ(clips[i].text, expected[i].text);
    EXPECT_NEAR(clips[i].score, expected[i].score, 1e-5);
    EXPECT_DOUBLE_EQ(clips[i].percentile,
                     count < 2 ? 1.0 : 1.0 - static_cast<double>(i) / (count - 1.0));
    EXPECT_DOUBLE_EQ(clips[i].estimatedDurationSec, expected[i].estimatedDurationSec);
  }
}

TEST(SnippaFacadeTests, Statics) {
  EXPECT_EQ(Snippa::defaultClipLimit, 10);
  EXPECT_EQ(Snippa::modelRepo(), kRepo);
  EXPECT_EQ(Snippa::modelRevision(), kRevision);
}

TEST(SnippaFacadeTests, ClipsFromTheLocalHub) {
  const TinyClipFolder tiny;
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  hub.addFolder(kRepo, kRevision, tiny.folder().string());
  // Has to be in place before the Snippa object is used, so that its requests go to this hub and
  // can be counted.
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  Snippa snippa(std::nullopt, cacheRoot, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(snippa.isDownloaded());
  EXPECT_EQ(hub.requestCount(), 0u) << "creating the model fetches nothing";

  // Sized before the threads start, so that each one writes its own element and the vector does
  // not move under them.
  std::vector<std::vector<Clip>> results(3);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the results are
    // complete before they are read. `k` is captured by value because the loop goes on changing
    // it.
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < results.size(); ++k)
      callers.emplace_back([&, k] { results[k] = snippa.clips(hotTranscript(), std::nullopt); });
  }
  for (const std::vector<Clip> &clips : results)
    expectHotClips(clips, 4);
  // One plain file and one inside the model folder, since the two are listed differently.
  for (const char *file : {"snippa_tokenizer.bin", "snippa.mlmodelc/model.mil"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(hub.requestCount(LocalHub::filePath(kRepo, kRevision, file)), 1u)
        << "concurrent callers share one download";
  }
  EXPECT_TRUE(snippa.isDownloaded());
  expectHotClips(snippa.clips(hotTranscript(), 2), 2);

  // Another object over the same cache finds everything there.
  hub.clearRequests();
  Snippa later(std::nullopt, cacheRoot, ComputeUnits::cpuOnly);
  EXPECT_TRUE(later.isDownloaded());
  std::vector<double> fractions;
  later.download([&](double f) { fractions.push_back(f); });
  // Calling back() on an empty vector is undefined, hence the ASSERT. Progress must end at exactly
  // 1 even when there is nothing to fetch.
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  later.waitUntilLoaded();
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST(SnippaFacadeTests, AFolderWithEveryFileIsUsedAsItIs) {
  const TinyClipFolder tiny;
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  // The hub stays empty, so a needless download would show up in its request count.
  DefaultHubScope useHub(hub);

  Snippa snippa(tiny.folder().string(), ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(snippa.isDownloaded());
  expectHotClips(snippa.clips(hotTranscript(), 3), 3);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST(SnippaFacadeTests, ReadyAssetsCountAsDownloaded) {
  const TinyClipFolder tiny;
  Snippa snippa(tiny.assets());
  EXPECT_TRUE(snippa.isDownloaded());
  expectHotClips(snippa.clips(hotTranscript(), std::nullopt), 4);
  // Two sentences are fewer than the three a clip needs, so the result is empty and not an error.
  EXPECT_TRUE(snippa.clips({"hot", "hot"}, std::nullopt).empty());
}

TEST(SnippaFacadeTests, AFailedLoadIsTriedAgain) {
  const TinyClipFolder tiny;
  modelwriter::ScratchFolder scratch;
  LocalHub hub((scratch / "hub").string());
  DefaultHubScope useHub(hub);
  Snippa snippa(std::nullopt, (scratch / "cache").string(), ComputeUnits::cpuAndNeuralEngine);

  EXPECT_ANY_THROW(snippa.clips(hotTranscript(), std::nullopt)) << "the hub has no such model";
  // Remembered so that the last check can tell a new attempt from a stored failure.
  const std::size_t asked = hub.requestCount();
  EXPECT_GT(asked, 0u);

  hub.addFolder(kRepo, kRevision, tiny.folder().string());
  expectHotClips(snippa.clips(hotTranscript(), std::nullopt), 4);
  EXPECT_GT(hub.requestCount(), asked);
}

TEST(SnippaFacadeTests, AWrongVocabularyFailsEveryLoadUntilMended) {
  const TinyClipFolder tiny;
  const std::filesystem::path vocabulary = tiny.folder() / "snippa_tokenizer.bin";
  std::vector<std::uint8_t> bytes = testsupport::vocabularyBytes(tiny.recipe.vocabulary);
  std::vector<std::uint8_t> broken = bytes;
  // One changed byte at the start is enough for the vocabulary to be refused, although the file
  // exists and has its full length.
  broken[0] = 'P';
  // The stream closes when the lambda returns, so the content is on disk before the next load
  // reads it. Truncating removes what was there before.
  const auto write = [&](const std::vector<std::uint8_t> &content) {
    std::ofstream out(vocabulary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
  };
  write(broken);

  Snippa snippa(tiny.folder().string(), ComputeUnits::cpuOnly);
  // The second round shows that the first failure leaves no half-loaded state that would pass for
  // success. An error of another type is not caught here and fails the test.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      snippa.waitUntilLoaded();
      ADD_FAILURE() << "no error";
    } catch (const SnippaError &error) {
      EXPECT_EQ(error.errorCase(), SnippaError::Case::modelNotFound);
    }
  }
  // The same Snippa object must now read the file again and work.
  write(bytes);
  expectHotClips(snippa.clips(hotTranscript(), 1), 1);
}

} // namespace
} // namespace vkl::test
