/*
 * Exercises the Tagora façade from construction to ranked topics. Scripted classifier output pins
 * the ranking, threshold and naming rules without depending on model weights, while small model
 * files on disk and a local hub cover the variants, lazy loading, retry after a failure, and the
 * download into a cache. A façade loads its files on first use, so tests that move files do so
 * before the first call on a new object. The hub test shares one cache folder among three objects,
 * and its steps build on each other.
 */
#include "Tagora/Tagora.hpp"

#include "LocalHub/LocalHub.hpp"
#include "Tagora/TagoraError.hpp"
#include "Tagora/TagoraModel.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace vkl::test {
namespace {

using testsupport::TinyTagora;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A façade over the tiny model's files whose classifier answers `values` (slug order business,
// music, science, sports, technology).
Tagora scripted(const TinyModel &tiny, std::vector<float> values,
                std::optional<std::string> taxonomy = std::nullopt) {
  // The tokenizer, embedding and configuration stay those of the tiny model; the session's answer
  // is fixed, so the text passed to classify does not affect the scores.
  tagora::ModelAssets assets = tiny.assets(ScriptedSession::returning(std::move(values)));
  if (taxonomy)
    assets.taxonomyJSON = *taxonomy;
  return Tagora(std::move(assets));
}

std::vector<std::string> slugsOf(const std::vector<Topic> &topics) {
  std::vector<std::string> slugs;
  for (const Topic &topic : topics)
    slugs.push_back(topic.slug);
  return slugs;
}

TEST(TagoraFacadeTests, ClassifiesByScoreTopKAndThreshold) {
  const TinyModel tiny; // threshold 0.5
  // In slug order this gives business 0.2, music 0.9, science 0.6, sports 0.4 and technology 0.
  const std::vector<float> spread = {0.2f, 0.9f, 0.6f, 0.4f, 0.0f};
  struct Case {
    const char *name;
    std::vector<float> scores;
    int topK;
    std::optional<double> threshold;
    std::vector<std::string> slugs;
  };
  // The rules together: sort by descending score, then by slug, with NaN last; cut to topK; drop
  // what is below the threshold; if that leaves nothing, keep the first of the cut list. With
  // spread, topK 5 and threshold 0.95 no score passes, so music at 0.9 is returned alone. With
  // topK 0 the cut list is itself empty, so there is no topic to fall back on.
  const Case cases[] = {
      {"topK 0 gives nothing", spread, 0, 0.0, {}},
      {"a negative topK counts as 0", spread, -2, 0.0, {}},
      {"no threshold given: the configuration's 0.5",
       spread,
       5,
       std::nullopt,
       {"music", "science"}},
      {"a threshold above every score keeps the best", spread, 5, 0.95, {"music"}},
      {"threshold 0 keeps every score of 0 or more",
       spread,
       5,
       0.0,
       {"music", "science", "sports", "business", "technology"}},
      {"topK cuts before the threshold", spread, 2, 0.0, {"music", "science"}},
      {"a score equal to the threshold is kept", spread, 5, 0.6, {"music", "science"}},
      {"equal scores in ascending slug order",
       {0.5f, 0.7f, 0.5f, 0.7f, 0.5f},
       5,
       0.0,
       {"music", "sports", "business", "science", "technology"}},
      {"NaN sorts last and is below every threshold",
       {0.1f, std::nanf(""), 0.3f, std::nanf(""), 0.2f},
       5,
       -1.0,
       {"science", "technology", "business"}},
      {"a NaN best topic is still the first kept",
       {std::nanf(""), std::nanf(""), 0, 0, 0},
       1,
       0.5,
       {"science"}},
      {"only NaN: the best is kept", std::vector<float>(5, std::nanf("")), 3, 0.0, {"business"}},
      {"negative scores under threshold 0",
       {-0.5f, -0.2f, 0.1f, -0.1f, -0.3f},
       5,
       0.0,
       {"science"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new façade for each row, since the session's answer is fixed when it is built.
    Tagora tagora = scripted(tiny, c.scores);
    EXPECT_EQ(slugsOf(tagora.classify("anything", c.topK, c.threshold)), c.slugs);
  }

  Tagora tagora = scripted(tiny, spread);
  // The comparison covers slug, display name and score, which the rows above leave out by looking
  // at slugs alone.
  EXPECT_EQ(tagora.classify("x", 2, 0.0),
            (std::vector<Topic>{{"music", "Music", 0.9f}, {"science", "Science", 0.6f}}));
}

TEST(TagoraFacadeTests, NamesAnUnnamedSlugBySlug) {
  const TinyModel tiny;
  // The taxonomy names music but not business, and adds a slug the configuration lacks. Business
  // therefore shows its slug as its name, and elsewhere cannot appear among the topics because no
  // score belongs to it.
  Tagora tagora = scripted(tiny, {0.9f, 0.8f, 0.1f, 0.1f, 0.1f}, R"({"topics": [{"slug": "music",
               "name": "Music & Audio"}, {"slug": "elsewhere", "name": "Not a configured slug"}]})");
  EXPECT_EQ(tagora.classify("x", 2, 0.0),
            (std::vector<Topic>{{"business", "business", 0.9f}, {"music", "Music & Audio", 0.8f}}));
  // The names come back as the taxonomy gives them: elsewhere is present, and business gets no
  // entry, so a caller of tagged has to supply the fallback to the slug itself. The scores are
  // unfiltered, five of them, whatever the threshold.
  const Tagora::Tagged tagged = tagora.tagged("x");
  EXPECT_EQ(tagged.threshold, 0.5);
  EXPECT_EQ(tagged.names, (std::map<std::string, std::string>{
                              {"elsewhere", "Not a configured slug"}, {"music", "Music & Audio"}}));
  EXPECT_EQ(tagged.scores.size(), 5u);
  EXPECT_EQ(tagged.scores, tagora.scores("x"));
}

TEST(TagoraFacadeTests, DescribesItsVariantsAndDeclaration) {
  EXPECT_EQ(Tagora::modelRepo(), "velkor-labs/tagora");
  EXPECT_EQ(Tagora::modelRevision(), "v2.2.0");
  const TagoraModel &model = TagoraModel::shared();
  EXPECT_EQ(model.id(), "tagora");
  EXPECT_EQ(model.product(), "Tagora");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(),
            "Multilingual on-device content topic tagging across a 36-topic taxonomy.");
  EXPECT_EQ(model.osFloor(), OSFloor::packageFloor);
  EXPECT_TRUE(model.runtimeFiles().empty());
  EXPECT_EQ(model.artifact(), "tagora.mlmodelc");
  EXPECT_EQ(model.artifactFor(ModelPlatform::linux), "tagora.tflite");
  EXPECT_EQ(TagoraModel::sidecars(), TagoraVariant(TagoraVariant::multilingual).sidecars());

  // The order matters, because the lists are compared element by element.
  const std::vector<std::string> sidecars = {"tagora_tokenizer.bin", "tagora_embedding.i8",
                                             "tagora_embedding.json", "tagora_config.json",
                                             "taxonomy.json"};
  struct Case {
    TagoraVariant variant;
    const char *raw;
    std::string prefix;
  };
  const Case cases[] = {{TagoraVariant::multilingual, "multilingual", ""},
                        {TagoraVariant::english, "english", "en/"}};
  // Fatal, since the loop indexes allCases() by the length of this table; a variant added without
  // a row here stops the test.
  ASSERT_EQ(TagoraVariant::allCases().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(TagoraVariant::allCases()[i], c.variant);
    EXPECT_EQ(c.variant.rawValue(), c.raw);
    EXPECT_EQ(TagoraVariant::fromRawValue(c.raw), c.variant);
    std::vector<std::string> expected;
    for (const std::string &name : sidecars)
      expected.push_back(c.prefix + name);
    EXPECT_EQ(c.variant.sidecars(), expected);
    // The model artifact comes first in each platform's list, followed by the sidecars. On Apple
    // platforms it is a folder, marked by a trailing slash; on the others it is a single tflite
    // file.
    for (ModelPlatform platform : kAllModelPlatforms) {
      SCOPED_TRACE(textValue(platform));
      std::vector<std::string> files = {platform == ModelPlatform::apple
                                            ? c.prefix + "tagora.mlmodelc/"
                                            : c.prefix + "tagora.tflite"};
      files.insert(files.end(), expected.begin(), expected.end());
      EXPECT_EQ(c.variant.files().at(platform), files);
    }
    // Unlike the entry in the file list, the artifact name carries no trailing slash.
    EXPECT_EQ(c.variant.artifact(), c.prefix + "tagora.mlmodelc");
    const ModelDistribution distribution = c.variant.distribution();
    EXPECT_EQ(distribution.repo, "velkor-labs/tagora");
    EXPECT_EQ(distribution.revision, "v2.2.0");
    EXPECT_EQ(distribution.files, c.variant.files());
    EXPECT_TRUE(distribution.runtimeFiles.empty());
    // A revision passed in replaces the default one.
    EXPECT_EQ(c.variant.distribution("v2.3.0").revision, "v2.3.0");
  }
  EXPECT_EQ(TagoraVariant::defaultVariant(), TagoraVariant::multilingual);
  // Raw values match exactly: a capital letter is refused, and so is the name of the folder the
  // english files live in.
  EXPECT_EQ(TagoraVariant::fromRawValue("English"), std::nullopt);
  EXPECT_EQ(TagoraVariant::fromRawValue("en"), std::nullopt);
  EXPECT_EQ(model.files(), TagoraVariant(TagoraVariant::multilingual).files());
}

TEST(TagoraFacadeTests, TheEnglishVariantReadsEveryFileFromItsFolder) {
  // Both variants are written under one folder, the english files below en/, with different
  // thresholds and names so that a file read from the wrong place shows up.
  const TinyModel tiny(TinyTagora{}, TinyTagora::english());
  Tagora multilingual(TagoraVariant::multilingual, tiny.folder().string());
  Tagora english(TagoraVariant::english, tiny.folder().string());
  EXPECT_TRUE(english.isDownloaded());
  // Even the empty text loads the model, so this value comes from the multilingual configuration
  // at the root of the folder.
  EXPECT_EQ(multilingual.tagged("").threshold, 0.5);
  const Tagora::Tagged tagged = english.tagged("a new song");
  EXPECT_EQ(tagged.threshold, 0.3);
  EXPECT_EQ(tagged.names.at("music"), "Music (en)");
  EXPECT_NE(tagged.scores, multilingual.scores("a new song"));
  EXPECT_EQ(english.classify("song", 1).front().slug, "music");

  // Every one of the english files is needed: without any one of them it does not load.
  for (const std::string &file : TagoraVariant(TagoraVariant::english).sidecars()) {
    SCOPED_TRACE(file);
    const std::filesystem::path path = tiny.folder() / file;
    // Exactly one file is absent in each round: it is moved aside here and moved back at the end,
    // before the next one goes.
    std::filesystem::rename(path, path.string() + ".moved");
    // A new object is needed, because english above has already loaded its files.
    Tagora missing(TagoraVariant::english, tiny.folder().string());
    EXPECT_FALSE(missing.isDownloaded());
    EXPECT_ANY_THROW(missing.waitUntilLoaded());
    std::filesystem::rename(path.string() + ".moved", path);
  }
}

TEST(TagoraFacadeTests, AFailedLoadIsTriedAgain) {
  TinyModel tiny;
  const std::filesystem::path config = tiny.folder() / "tagora_config.json";
  std::filesystem::rename(config, tiny.folder() / "config.moved");
  Tagora tagora(TagoraVariant::multilingual, tiny.folder().string());
  EXPECT_FALSE(tagora.isDownloaded());
  // The first call does the loading, so the missing configuration surfaces here and not in the
  // constructor.
  EXPECT_ANY_THROW(tagora.classify("football", 3));
  std::filesystem::rename(tiny.folder() / "config.moved", config);
  EXPECT_TRUE(tagora.isDownloaded());
  // The same object works once the file is back, so a failed load must not be remembered for good.
  EXPECT_EQ(tagora.classify("football", 1).front().slug, "sports");
}

TEST(TagoraFacadeTests, AssetsThatDoNotBuildFailEveryCall) {
  const TinyModel tiny;
  tagora::ModelAssets assets = tiny.assets();
  // Four bytes are too few for a tokenizer, so the build fails although the other assets are good.
  assets.tokenizer = {'T', 'G', 'T', 'K'};
  Tagora tagora(std::move(assets));
  EXPECT_TRUE(tagora.isDownloaded()) << "ready material counts as downloaded";
  // The second attempt must fail with the same error as the first; a failed build must not leave a
  // half-made model that later calls would use.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      tagora.waitUntilLoaded();
      ADD_FAILURE() << "loaded";
    } catch (const TagoraError &error) {
      EXPECT_STREQ(error.what(), "A Tagora model resource was not found.");
    }
  }
}

TEST(TagoraFacadeTests, DownloadsBothVariantsFromTheHub) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyTagora(scratch / "model");
  // The english files go into the same source folder under en/, so one repository and revision
  // serves both variants.
  testsupport::writeTinyTagora(scratch / "model", TinyTagora::english(), "en/");
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/tagora", "v2.2.0", (scratch / "model").string());
  // The façades below are given no hub, so they reach this one through the default. The scope has
  // to outlive their downloads.
  DefaultHubScope useHub(hub);
  const std::string cacheRoot = (scratch / "cache").string();

  // No model folder is given, so the files come from the hub and are kept under cacheRoot, which
  // both variants share.
  Tagora multilingual(TagoraVariant::multilingual, std::nullopt, cacheRoot);
  Tagora english(TagoraVariant::english, std::nullopt, cacheRoot);
  EXPECT_FALSE(multilingual.isDownloaded());
  EXPECT_FALSE(english.isDownloaded());
  EXPECT_EQ(hub.requestCount(), 0u) << "creating a model fetches nothing";

  // Sized before the threads start: each caller writes its own element, so no lock is needed and
  // the vector must not grow meanwhile.
  std::vector<std::vector<Topic>> results(4);
  {
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < results.size(); ++k)
      callers.emplace_back([&, k] { results[k] = multilingual.classify("football match", 2); });
  }
  for (const std::vector<Topic> &result : results) {
    // Fatal, since the first topic of the first result is read after the loop.
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result, results.front());
  }
  EXPECT_EQ(results.front().front().slug, "sports");
  for (const char *file : {"tagora_config.json", "taxonomy.json", "tagora.mlmodelc/model.mil"}) {
    SCOPED_TRACE(file);
    // Four callers raced for the first load, yet each file was requested once: they have to share
    // one download.
    EXPECT_EQ(hub.requestCount(LocalHub::filePath("velkor-labs/tagora", "v2.2.0", file)), 1u);
    EXPECT_EQ(hub.requestCount(
                  LocalHub::filePath("velkor-labs/tagora", "v2.2.0", std::string("en/") + file)),
              0u)
        << "the multilingual variant takes nothing of the english one";
  }
  EXPECT_TRUE(multilingual.isDownloaded());
  // The shared cache must not make one variant's files count for the other.
  EXPECT_FALSE(english.isDownloaded());

  // Progress is collected to check that the last report is exactly 1.0, so a caller can take that
  // value as the end.
  std::vector<double> fractions;
  english.download([&](double f) { fractions.push_back(f); });
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(english.isDownloaded());
  EXPECT_EQ(english.tagged("x").threshold, 0.3);
  EXPECT_EQ(
      hub.requestCount(LocalHub::filePath("velkor-labs/tagora", "v2.2.0", "en/taxonomy.json")), 1u);

  // A later object over the same cache finds both there.
  hub.clearRequests();
  // The request log was emptied just before, so the zero below speaks for this object alone: it
  // must load from the cache without asking the hub.
  Tagora later(TagoraVariant::english, std::nullopt, cacheRoot);
  EXPECT_TRUE(later.isDownloaded());
  EXPECT_EQ(later.tagged("x").names.at("sports"), "Sports (en)");
  EXPECT_EQ(hub.requestCount(), 0u);
}

} // namespace
} // namespace vkl::test
