/*
 * Covers how a distribution picks a file list for the platform and runtime, and how it then finds,
 * downloads or repairs the snapshot holding those files. The first tests work on values alone:
 * enum texts, runtime inference from names, and the choice between platform and runtime lists. A
 * fixture then switches the process-wide runtime to Core AI and back. The last group serves two
 * revisions from a local hub and follows resolve, install and load, counting requests to tell a
 * cache hit from a download.
 */
#include "HubFixture.hpp"
#include "ModelStore/ModelDistribution.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "PlatformSupport/SystemVersionProbe.hpp"
#include "SnapshotFixture.hpp"
#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using vkl::ModelDistribution;
using vkl::ModelPlatform;
using vkl::ModelRuntime;
using vkl::ModelStoreError;
using vkl::RevisionRequirement;
using vkl::test::LocalHub;
using vkl::test::messageOf;
using vkl::test::readFile;
using vkl::test::writeFile;

TEST(ModelPlatformTests, TextsRoundTripCaseSensitively) {
  // Compared with kAllModelPlatforms index by index, so the order of that list is pinned as well
  // as its contents.
  const std::vector<std::pair<ModelPlatform, std::string>> platforms = {
      {ModelPlatform::apple, "apple"},
      {ModelPlatform::android, "android"},
      {ModelPlatform::linux, "linux"},
      {ModelPlatform::windows, "windows"},
      {ModelPlatform::web, "web"}};
  ASSERT_EQ(vkl::kAllModelPlatforms.size(), platforms.size());
  for (std::size_t i = 0; i < platforms.size(); ++i) {
    EXPECT_EQ(vkl::kAllModelPlatforms[i], platforms[i].first);
    EXPECT_EQ(vkl::textValue(platforms[i].first), platforms[i].second);
    EXPECT_EQ(vkl::modelPlatformFromText(platforms[i].second), platforms[i].first);
  }
  const std::vector<std::pair<ModelRuntime, std::string>> runtimes = {
      {ModelRuntime::coreML, "coreML"},
      {ModelRuntime::coreAI, "coreAI"},
      {ModelRuntime::liteRT, "liteRT"}};
  ASSERT_EQ(vkl::kAllModelRuntimes.size(), runtimes.size());
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    EXPECT_EQ(vkl::kAllModelRuntimes[i], runtimes[i].first);
    EXPECT_EQ(vkl::textValue(runtimes[i].first), runtimes[i].second);
    EXPECT_EQ(vkl::modelRuntimeFromText(runtimes[i].second), runtimes[i].first);
  }
  // The lookup neither folds case nor trims: " apple" with a leading space and the empty text both
  // give no value.
  for (const char *text : {"Apple", "APPLE", "", "macos", " apple"})
    EXPECT_EQ(vkl::modelPlatformFromText(text), std::nullopt) << text;
  for (const char *text : {"coreml", "CoreML", "tflite", ""})
    EXPECT_EQ(vkl::modelRuntimeFromText(text), std::nullopt) << text;
  EXPECT_EQ(vkl::currentModelPlatform(), ModelPlatform::apple);
  EXPECT_EQ(vkl::currentModelRuntime(), ModelRuntime::coreML);
  EXPECT_EQ(vkl::platformDefaultModelRuntime(), ModelRuntime::coreML);
}

TEST(ModelRuntimeTests, InfersTheRuntimeFromTheFileName) {
  struct Case {
    const char *path;
    std::optional<ModelRuntime> runtime;
  };
  // The ending of the last path component decides, after a final slash is dropped.
  // "Encoder.mlmodelc/weights" therefore has no runtime, although a parent folder has a known
  // ending, and the match is case-sensitive.
  const Case cases[] = {
      {"Encoder.mlmodelc/", ModelRuntime::coreML},
      {"models/Encoder.mlmodelc", ModelRuntime::coreML},
      {"Encoder.mlpackage", ModelRuntime::coreML},
      {"a/b/Encoder.aimodel/", ModelRuntime::coreAI},
      {"model.tflite", ModelRuntime::liteRT},
      {"Encoder.mlmodel", std::nullopt},
      {"Encoder.MLMODELC", std::nullopt},
      {"Encoder.mlmodelc/weights", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vkl::inferredModelRuntime(c.path), c.runtime);
  }
}

TEST(ModelDistributionTests, ChoosesTheFilesForThisMachine) {
  const ModelDistribution platformOnly{"velkor-labs/a", "v1", {{ModelPlatform::apple, {"A/"}}}, {}};
  EXPECT_EQ(platformOnly.currentFiles(), (std::vector<std::string>{"A/"}));
  EXPECT_EQ(platformOnly.currentRuntime(), ModelRuntime::coreML);
  EXPECT_FALSE(platformOnly.hasFallback());

  // The list for the current runtime wins over the platform list, so the choice is "B/" and not
  // "A/". platformDefault drops the runtime lists, which brings "A/" back.
  const ModelDistribution withRuntime{
      "velkor-labs/a",
      "v1",
      {{ModelPlatform::apple, {"A/"}}},
      {{ModelRuntime::coreML, {"B/"}}, {ModelRuntime::coreAI, {"C/"}}}};
  EXPECT_EQ(withRuntime.currentFiles(), (std::vector<std::string>{"B/"}));
  EXPECT_FALSE(withRuntime.hasFallback()); // both runtimes are coreML in this build
  EXPECT_EQ(withRuntime.platformDefault(),
            (ModelDistribution{"velkor-labs/a", "v1", {{ModelPlatform::apple, {"A/"}}}, {}}));
  EXPECT_EQ(withRuntime.platformDefault().currentFiles(), (std::vector<std::string>{"A/"}));

  // Neither map has a key for this machine, and the result is no value rather than an empty list.
  const ModelDistribution otherPlatforms{"velkor-labs/a",
                                         "v1",
                                         {{ModelPlatform::android, {"x.tflite"}}},
                                         {{ModelRuntime::liteRT, {"y"}}}};
  EXPECT_EQ(otherPlatforms.currentFiles(), std::nullopt);
}

TEST(ModelRuntimeTests, TheWorkerPrefersCoreAIFromRelease27) {
  // Stands in for the system's own probe, so the release can be chosen per case. The comparison is
  // "at least", which puts 27.0.0 itself on the Core AI side and 26.9.9 just below it.
  struct Release : vkl::SystemVersionProbe {
    explicit Release(vkl::SystemVersion version) : version(version) {}
    bool isAtLeast(vkl::SystemVersion floor) const override { return version >= floor; }
    vkl::SystemVersion version;
  };
  struct Case {
    const char *name;
    vkl::SystemVersion system;
    ModelRuntime runtime;
  };
  const Case cases[] = {
      {"27.0.0", {27, 0, 0}, ModelRuntime::coreAI},
      {"28.1", {28, 1, 0}, ModelRuntime::coreAI},
      {"26.9.9", {26, 9, 9}, ModelRuntime::coreML},
      {"15.4", {15, 4, 0}, ModelRuntime::coreML},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::workerModelRuntime(Release(c.system)), c.runtime);
  }
  // Linux is no macOS release: the worker keeps Core ML here.
  EXPECT_EQ(vkl::workerModelRuntime(*vkl::SystemVersionProbe::current()), ModelRuntime::coreML);
}

// The choice of files when the process prefers Core AI (the worker on release 27 or later).
class PreferredRuntimeTests : public ::testing::Test {
protected:
  // The preference belongs to the whole process and not to a distribution, so it must be in place
  // before the test body asks for files.
  void SetUp() override { vkl::setCurrentModelRuntime(ModelRuntime::coreAI); }
  // Without this the preference would leak into tests that run later in the same process and
  // expect Core ML, such as those that compare currentModelRuntime with coreML.
  void TearDown() override { vkl::setCurrentModelRuntime(ModelRuntime::coreML); }
};

TEST_F(PreferredRuntimeTests, ChoosesTheRuntimeFilesAndTheFallback) {
  using Files = std::optional<std::vector<std::string>>;
  struct Case {
    const char *name;
    ModelDistribution distribution;
    ModelRuntime runtime;
    Files files;
    bool fallback;
  };
  const std::string repo = "velkor-labs/a";
  // With Core AI preferred, a Core AI list is taken where there is one, and a fallback exists only
  // if a platform list stands beside it. A Core ML runtime list is passed over here: the fourth
  // case yields "A/" from the platform list, not "B/". With no usable list the runtime still reads
  // as Core ML while the files have no value.
  const Case cases[] = {
      {"platform files only",
       {repo, "v1", {{ModelPlatform::apple, {"A/"}}}, {}},
       ModelRuntime::coreML,
       Files{{"A/"}},
       false},
      {"Core AI set over the platform set",
       {repo, "v1", {{ModelPlatform::apple, {"A/"}}}, {{ModelRuntime::coreAI, {"C.aimodel/"}}}},
       ModelRuntime::coreAI,
       Files{{"C.aimodel/"}},
       true},
      {"Core AI set alone",
       {repo, "v1", {}, {{ModelRuntime::coreAI, {"C.aimodel/"}}}},
       ModelRuntime::coreAI,
       Files{{"C.aimodel/"}},
       false},
      {"a Core ML set only",
       {repo, "v1", {{ModelPlatform::apple, {"A/"}}}, {{ModelRuntime::coreML, {"B/"}}}},
       ModelRuntime::coreML,
       Files{{"A/"}},
       false},
      {"no list for this machine",
       {repo, "v1", {{ModelPlatform::android, {"x.tflite"}}}, {{ModelRuntime::liteRT, {"y"}}}},
       ModelRuntime::coreML,
       std::nullopt,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.distribution.currentRuntime(), c.runtime);
    EXPECT_EQ(c.distribution.currentFiles(), c.files);
    EXPECT_EQ(c.distribution.hasFallback(), c.fallback);
  }
}

TEST_F(PreferredRuntimeTests, ASnapshotIsCoreAIOnlyWhenItHoldsEveryCoreAIFile) {
  // Has both a platform list and a Core AI list, so the runtime of a given snapshot depends on
  // which files are in it.
  const ModelDistribution distribution{"velkor-labs/a",
                                       "v1",
                                       {{ModelPlatform::apple, {"Model.mlmodelc/"}}},
                                       {{ModelRuntime::coreAI, {"Model.aimodel/", "vocab.txt"}}}};
  // Has no platform list, so there is nothing to fall back to and the answer stays Core AI
  // whatever the folder holds.
  const ModelDistribution aiOnly{
      "velkor-labs/a", "v1", {}, {{ModelRuntime::coreAI, {"Model.aimodel/"}}}};
  vkl::test::TemporaryFolder folder;
  writeFile(folder / "Model.mlmodelc/model.mil", "program");
  writeFile(folder / "Model.aimodel/asset", "asset");
  const vkl::StoredModel stored = vkl::StoredModel::platformLocal(folder.path());
  EXPECT_EQ(distribution.runtime(stored), ModelRuntime::coreML); // vocab.txt is missing
  EXPECT_EQ(aiOnly.runtime(stored), ModelRuntime::coreAI);
  writeFile(folder / "vocab.txt", "a b");
  // The same folder and StoredModel give a new answer once the last listed file appears, so the
  // disk is looked at on each call.
  EXPECT_EQ(distribution.runtime(stored), ModelRuntime::coreAI);
  // Without a fallback the snapshot is not consulted.
  std::filesystem::remove_all(folder / "Model.aimodel");
  EXPECT_EQ(aiOnly.runtime(stored), ModelRuntime::coreAI);
  // With the .aimodel folder gone the list is incomplete again, although vocab.txt is still there.
  EXPECT_EQ(distribution.runtime(stored), ModelRuntime::coreML);
}

class DistributionHubTests : public vkl::test::HubFixture {
protected:
  // The two revisions hold the same paths with different contents, so a test can tell from the
  // text of vocab.txt which revision it was given.
  void SetUp() override {
    hub.addFile(repo, "v1.0.0", "Model.mlmodelc/model.mil", "program");
    hub.addFile(repo, "v1.0.0", "Model.mlmodelc/weights/weight.bin", "weights");
    hub.addFile(repo, "v1.0.0", "vocab.txt", "a b c");
    hub.addFile(repo, "v1.1.0", "Model.mlmodelc/model.mil", "program 1.1");
    hub.addFile(repo, "v1.1.0", "Model.mlmodelc/weights/weight.bin", "weights 1.1");
    hub.addFile(repo, "v1.1.0", "vocab.txt", "a b c d");
  }

  // Spells out the cache layout on its own instead of asking the store, so that a change of layout
  // makes these tests fail.
  std::string snapshot(const std::string &revision) const {
    return cacheFolder / ("velkor-models/" + repo + "/" + revision);
  }

  // The distribution is never handed the hub in a call, so this scope is what leads its requests
  // to the local one.
  vkl::test::DefaultHubScope useHub{hub};
  const std::string repo = "velkor-labs/tiny";
  const ModelDistribution distribution{
      repo, "v1.0.0", {{ModelPlatform::apple, {"Model.mlmodelc/", "vocab.txt"}}}, {}};
  // Passed as the cache root in the calls below, which keeps snapshots inside the test's temporary
  // folder and out of the user's own cache.
  const std::optional<std::string> root = cacheFolder.path();
};

TEST_F(DistributionHubTests, ResolveDownloadsOnceThenFindsTheSnapshot) {
  EXPECT_FALSE(distribution.isAvailable(std::nullopt, root));
  EXPECT_FALSE(distribution.isInstalled(std::nullopt, root));
  std::vector<vkl::DownloadProgress> reports;
  const vkl::StoredModel model = distribution.resolve(
      std::nullopt, root, [&](const vkl::DownloadProgress &p) { reports.push_back(p); });
  EXPECT_EQ(model.rootPath(), snapshot("v1.0.0"));
  EXPECT_EQ(model.readString("Model.mlmodelc/weights/weight.bin"), "weights");
  // The total is the sum of the three listed files: "program" 7, "weights" 7 and "a b c" 5 bytes
  // make 19. The last report must show the download complete.
  EXPECT_EQ(reports.back(), (vkl::DownloadProgress{19, 19}));
  EXPECT_TRUE(distribution.isAvailable(std::nullopt, root));
  EXPECT_TRUE(distribution.isInstalled(std::nullopt, root));
  EXPECT_EQ(distribution.runtime(model), ModelRuntime::coreML);

  // Resets the count after the first download, so the zero below proves that a second resolve and
  // an install both work from the disk alone.
  hub.clearRequests();
  EXPECT_EQ(distribution.resolve(std::nullopt, root).rootPath(), model.rootPath());
  EXPECT_EQ(distribution.install(std::nullopt, root).rootPath(), model.rootPath());
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(distribution.installedModels(root), (std::vector<std::string>{snapshot("v1.0.0")}));

  // A damaged file makes it unavailable until the next resolve repairs it.
  writeFile(snapshot("v1.0.0") + "/vocab.txt", "x");
  EXPECT_FALSE(distribution.isAvailable(std::nullopt, root));
  distribution.resolve(std::nullopt, root);
  EXPECT_EQ(readFile(snapshot("v1.0.0") + "/vocab.txt"), "a b c");
  // Counted since the clearRequests above: the damaged file is fetched once, and the intact
  // model.mil is kept and not requested again.
  EXPECT_EQ(hub.requestCount(LocalHub::filePath(repo, "v1.0.0", "vocab.txt")), 1u);
  EXPECT_EQ(hub.requestCount(LocalHub::filePath(repo, "v1.0.0", "Model.mlmodelc/model.mil")), 0u);
}

TEST_F(DistributionHubTests, UsesAHandFilledFolderWithoutHashingOrRequests) {
  const std::string folder = cacheFolder / "by-hand";
  // The contents differ from the hub's "program" and weight.bin is absent. The folder is still
  // accepted, because without a manifest it is enough that the listed file and folder exist.
  writeFile(folder + "/Model.mlmodelc/model.mil", "anything");
  writeFile(folder + "/vocab.txt", "anything");
  EXPECT_TRUE(distribution.isAvailable(folder, root));
  EXPECT_FALSE(distribution.isInstalled(folder, root)); // no manifest there
  EXPECT_EQ(distribution.resolve(folder, root).rootPath(), folder);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(distribution.load(folder).rootPath(), folder);

  // A folder with ".vkl-meta" is a managed snapshot and must pass the manifest check.
  std::filesystem::create_directories(folder + "/.vkl-meta");
  // The same files that passed a moment ago now fail, since the managed folder has no manifest to
  // check them against.
  EXPECT_FALSE(distribution.isAvailable(folder, root));
  const vkl::StoredModel repaired = distribution.resolve(folder, root);
  EXPECT_EQ(repaired.rootPath(), folder);
  EXPECT_EQ(readFile(folder + "/vocab.txt"), "a b c");
  EXPECT_TRUE(distribution.isInstalled(folder, root));
  // The repair happened in the caller's folder; no second copy was made in the default place.
  EXPECT_FALSE(std::filesystem::exists(snapshot("v1.0.0")));
}

TEST_F(DistributionHubTests, AFolderMissingAFileIsFilledByDownload) {
  const std::string folder = cacheFolder / "partial";
  writeFile(folder + "/vocab.txt", "a b c");
  EXPECT_FALSE(distribution.isAvailable(folder, root));
  // load never downloads: it reports the first missing entry, without the final slash of
  // "Model.mlmodelc/". resolve, given the same folder below, fetches what is lacking.
  EXPECT_EQ(messageOf<ModelStoreError>([&] { distribution.load(folder); }),
            "required local model file is missing: " + folder + "/Model.mlmodelc");
  distribution.resolve(folder, root);
  EXPECT_EQ(readFile(folder + "/Model.mlmodelc/model.mil"), "program");
  EXPECT_TRUE(distribution.isAvailable(folder, root));
}

TEST_F(DistributionHubTests, EmptyFolderTextMeansTheDefaultSnapshot) {
  // If the empty text were used as a path, files would land in the working directory. The test
  // moves that to a known folder where stray files can be looked for, and moves it back before the
  // checks, because it is shared by the whole process.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(hubFolder.path()); // nothing may land here
  const vkl::StoredModel model = distribution.resolve(std::string(), root);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(model.rootPath(), snapshot("v1.0.0"));
  EXPECT_FALSE(std::filesystem::exists(hubFolder / "vocab.txt"));
  EXPECT_FALSE(std::filesystem::exists(hubFolder / ".vkl-meta"));
  EXPECT_TRUE(distribution.isAvailable(std::string(), root));
}

TEST_F(DistributionHubTests, NoFileListForThisMachineIsUnsupported) {
  const ModelDistribution androidOnly{
      repo, "v1.0.0", {{ModelPlatform::android, {"vocab.txt"}}}, {}};
  const std::string message = "model does not support apple";
  EXPECT_EQ(messageOf<ModelStoreError>([&] { androidOnly.resolve(std::nullopt, root); }), message);
  EXPECT_EQ(messageOf<ModelStoreError>([&] { androidOnly.install(std::nullopt, root); }), message);
  // The cache folder exists, so the error comes from the missing file list and not from a missing
  // folder.
  EXPECT_EQ(messageOf<ModelStoreError>([&] { androidOnly.load(cacheFolder.path()); }), message);
  // The two queries answer false where the calls above throw, and none of the five reaches the
  // hub.
  EXPECT_FALSE(androidOnly.isAvailable(std::nullopt, root));
  EXPECT_FALSE(androidOnly.isInstalled(std::nullopt, root));
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(DistributionHubTests, ResolvingChoosesTheRevisionFromTagsOrCache) {
  // An exact requirement is taken as written: "abc" is no tag on the hub, but no request is made
  // to find that out.
  EXPECT_EQ(distribution.resolving(RevisionRequirement::exact("abc"), root).revision, "abc");
  EXPECT_EQ(hub.requestCount(), 0u);
  // The tags offer v1.0.0 and v1.1.0, both at or above v1.0, and the newest wins. Only the
  // revision of the returned copy differs; its file list stays the same.
  const ModelDistribution latest = distribution.resolving(RevisionRequirement::from("v1.0"), root);
  EXPECT_EQ(latest.revision, "v1.1.0");
  EXPECT_EQ(latest.files, distribution.files);
  EXPECT_EQ(latest.resolve(std::nullopt, root).readString("vocab.txt"), "a b c d");

  distribution.resolve(std::nullopt, root); // v1.0.0 cached too
  // Both revisions are on disk by now, v1.1.0 having been resolved first, yet the list runs in
  // ascending order. Raising the floor to v1.1 drops v1.0.0.
  EXPECT_EQ(distribution.downloadedRevisions(RevisionRequirement::from("v1.0"), root),
            (std::vector<std::string>{"v1.0.0", "v1.1.0"}));
  EXPECT_EQ(distribution.downloadedRevisions(RevisionRequirement::from("v1.1"), root),
            (std::vector<std::string>{"v1.1.0"}));
  EXPECT_EQ(distribution.downloadedRevisions(RevisionRequirement::exact("v1.0.0"), root),
            (std::vector<std::string>{"v1.0.0"}));
  EXPECT_EQ(distribution.installedModels(root),
            (std::vector<std::string>{snapshot("v1.0.0"), snapshot("v1.1.0")}));

  // With the hub gone the cache decides.
  vkl::setTestHubBase("http://127.0.0.1:1");
  // Falls back to the newest cached revision that meets the floor. For v2.0 nothing in the cache
  // qualifies, so the text of the requirement itself becomes the revision instead of an error.
  EXPECT_EQ(distribution.resolving(RevisionRequirement::from("v1.0"), root).revision, "v1.1.0");
  EXPECT_EQ(distribution.resolving(RevisionRequirement::from("v2.0"), root).revision, "v2.0");
}

} // namespace
