/*
 * Tests how a model declaration becomes a distribution, and how a LoadedModel gets its files from
 * a store and builds a value from them. TinyModel and CallerFolder exercise a load from real files
 * on disk. FakeStore replaces the store for the rest: it replays download reports, counts attempts
 * and fails on request, while rootOf turns the files a build received into a string the tests can
 * compare. Failed variants are remembered for the whole process, so the tests that use variants
 * each need a repository name of their own.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModelCatalog/LoadedModel.hpp"
#include "ModelCatalog/ModelDeclaration.hpp"

namespace vkl {
namespace {

namespace fs = std::filesystem;

class TinyModel final : public ModelDeclaration {
public:
  std::string id() const override { return "tiny"; }
  std::string product() const override { return "Tiny"; }
  std::string revision() const override { return "v0.1.0"; }
  std::string sdkVersion() const override { return "4.1.0"; }
  std::string summary() const override { return "A model for tests."; }
  std::map<ModelPlatform, std::vector<std::string>> files() const override {
    // Apple has files, web has an empty list and android has no entry, which are the three cases
    // that supports() is checked against.
    return {{ModelPlatform::apple, {"weights.bin", "vocab.txt"}}, {ModelPlatform::web, {}}};
  }
  std::string artifactFor(ModelPlatform platform) const override {
    return platform == ModelPlatform::web ? "web/model.onnx" : "weights.bin";
  }
};

TEST(ModelDeclarationTests, LibraryMembersFollowTheRequirements) {
  const TinyModel tiny;
  EXPECT_EQ(tiny.repo(), "velkor-labs/tiny");
  const ModelDistribution d = tiny.distribution();
  EXPECT_EQ(d.repo, "velkor-labs/tiny");
  EXPECT_EQ(d.revision, "v0.1.0");
  EXPECT_EQ(d.files, tiny.files());
  EXPECT_TRUE(d.runtimeFiles.empty());
  EXPECT_EQ(tiny.osFloor(), OSFloor::packageFloor);
  EXPECT_EQ(tiny.artifact(), "weights.bin");
  EXPECT_EQ(tiny.artifactFor(ModelPlatform::web), "web/model.onnx");
  EXPECT_TRUE(tiny.supports(ModelPlatform::apple));
  EXPECT_TRUE(tiny.supports(ModelPlatform::web)); // an empty list counts
  EXPECT_FALSE(tiny.supports(ModelPlatform::android));
}

// A caller's folder with the declared files in a fresh temporary directory.
class CallerFolder {
public:
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // array. Each file contains its own name, which is why reading vocab.txt later yields the text
  // "vocab.txt".
  CallerFolder() {
    char pattern[] = "/tmp/vkl-catalog-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char *name : {"weights.bin", "vocab.txt"})
      std::ofstream(root_ / name) << name;
  }
  ~CallerFolder() { fs::remove_all(root_); }
  std::string path() const { return root_.string(); }

private:
  fs::path root_;
};

TEST(StoreLoadTests, DeclarationLoadsFromACallersFolder) {
  const TinyModel tiny;
  CallerFolder folder;
  int builds = 0;
  auto model = LoadedModel<std::string>::fromDeclaration(tiny, folder.path(), std::nullopt,
                                                         [&](const StoredModel &stored) {
                                                           ++builds;
                                                           return stored.readString("vocab.txt");
                                                         });
  EXPECT_EQ(builds, 0); // creating the handle touches nothing
  EXPECT_TRUE(model->isDownloaded());
  std::vector<ModelLoadProgress> seen;
  model->load([&](const ModelLoadProgress &p) { seen.push_back(p); });
  // Only the first and the last two reports are fixed; how many come between them is left open.
  // The size check also keeps the size() - 2 index below in range.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (ModelLoadProgress{ModelLoadPhase::downloading, 0}));
  EXPECT_EQ(seen[seen.size() - 2], (ModelLoadProgress{ModelLoadPhase::preparing, 0}));
  EXPECT_EQ(seen.back(), (ModelLoadProgress{ModelLoadPhase::preparing, 1}));
  EXPECT_EQ(model->value(), "vocab.txt");
  EXPECT_EQ(builds, 1);

  // Removing one of the two declared files is enough for the folder to stop counting as
  // downloaded. The cache root that does not exist makes sure no other copy is found.
  fs::remove(fs::path(folder.path()) / "vocab.txt");
  const TinyModel other;
  auto missing =
      LoadedModel<std::string>::fromDeclaration(other, folder.path(), "/nonexistent-cache-root",
                                                [](const StoredModel &) { return std::string(); });
  EXPECT_FALSE(missing->isDownloaded());
}

// A store stand-in that records what is resolved and fails what it is told to.
struct FakeStore {
  // The answer to the store's question whether a distribution has runtime variants. When it is
  // true, a failed runtime attempt is followed by one for the platform files.
  bool variants = false;
  std::atomic<int> runtimeAttempts = 0;
  std::atomic<int> defaultAttempts = 0;
  bool failRuntime = true;
  bool failDefault = false;
  std::vector<DownloadProgress> reports = {{0, 0}, {50, 100}, {100, 100}};

  // Both functions capture this, so the store must outlive every model that was given its access.
  DistributionAccess access() {
    return {[this](const ModelDistribution &) { return variants; },
            [this](const ModelDistribution &d, const std::optional<std::string> &,
                   const std::optional<std::string> &, const DownloadProgressCallback &progress) {
              // Reports are sent before any failure, so a failing attempt also shows progress
              // first.
              for (const auto &r : reports)
                progress(r);
              // A distribution that still lists runtime files is the variant attempt; one without
              // them is the platform default. The attempt is counted before it can throw, so
              // failed attempts are included in the counters.
              const bool runtimeSet = !d.runtimeFiles.empty();
              ++(runtimeSet ? runtimeAttempts : defaultAttempts);
              if (runtimeSet ? failRuntime : failDefault)
                throw std::runtime_error(runtimeSet ? "variant missing" : "offline");
              return StoredModel::platformLocal(runtimeSet ? "/runtime" : "/default");
            }};
  }
};

// Lists platform files as well as runtime files, so there is something to fall back to. The
// repository name is a parameter because a remembered failure is tied to it.
ModelDistribution withVariant(const std::string &repo) {
  return ModelDistribution{repo,
                           "v1.0.0",
                           {{ModelPlatform::apple, {"model.mlmodelc/"}}},
                           {{ModelRuntime::coreAI, {"model.aimodel"}}}};
}

using Path = LoadedModel<std::string>;

// The result names both the resolved folder and the distribution handed to the build. After a
// fallback it reads "/default platform files", which shows that the build received the
// distribution without its runtime files.
Path::AwareBuild rootOf() {
  return [](const StoredModel &stored, const ModelDistribution &used) {
    return stored.rootPath() + (used.runtimeFiles.empty() ? " platform files" : " runtime files");
  };
}

TEST(StoreLoadTests, DownloadReportsHalfTheStoreFractionThenPreparation) {
  struct Case {
    const char *name;
    std::vector<DownloadProgress> reports;
    std::vector<double> overall;
  };
  // The store's share fills the first half: 25 of 100 gives 0.25 * 0.5 = 0.125. A total of 0
  // yields nothing above 0 until the download is over, and 150 of 100 is held at 0.5. A fraction
  // that repeats the one before it is listed once, as with the 0.5 that both ends the download and
  // starts preparation.
  const Case cases[] = {
      {"sized download", {{0, 100}, {25, 100}, {100, 100}}, {0.0, 0.125, 0.5, 1.0}},
      {"no total size", {{0, 0}, {7, 0}}, {0.0, 0.5, 1.0}},
      {"more than announced", {{150, 100}}, {0.0, 0.5, 1.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.failRuntime = false;
    store.reports = c.reports;
    auto model = Path::fromDistribution(withVariant("velkor-labs/sized"), std::nullopt,
                                        std::nullopt, rootOf(), store.access());
    std::vector<double> seen;
    // download() doubles the first half; compare against the overall fractions through it.
    model->download([&](double x) { seen.push_back(x); });
    // Passing the overall values through downloadFraction gives what download() reports: 0.125
    // becomes 0.25, while 0.5 and 1.0 both become 1.0.
    std::vector<double> expected;
    for (const double f : c.overall)
      expected.push_back(downloadFraction(f));
    EXPECT_EQ(seen, expected);
  }
}

TEST(StoreLoadTests, WithoutVariantsTheDistributionIsResolvedAsItIs) {
  FakeStore store;
  store.failRuntime = false;
  auto model = Path::fromDistribution(withVariant("velkor-labs/plain"), std::nullopt, std::nullopt,
                                      rootOf(), store.access());
  // The store says it has no variants, yet the runtime files are still passed on to it, in a
  // single attempt.
  EXPECT_EQ(model->value(), "/runtime runtime files");
  EXPECT_EQ(store.runtimeAttempts, 1);
  EXPECT_EQ(store.defaultAttempts, 0);
}

TEST(StoreLoadTests, AFailedVariantFallsBackForTheRestOfTheProcess) {
  FakeStore store;
  // failRuntime keeps its default of true, so the variant attempt throws and the platform files
  // are used.
  store.variants = true;
  auto first = Path::fromDistribution(withVariant("velkor-labs/fallback"), std::nullopt,
                                      std::nullopt, rootOf(), store.access());
  EXPECT_EQ(first->value(), "/default platform files");
  EXPECT_EQ(store.runtimeAttempts, 1);
  EXPECT_EQ(store.defaultAttempts, 1);

  // A second handle for the same repository, revision and folder goes straight to the defaults.
  auto second = Path::fromDistribution(withVariant("velkor-labs/fallback"), std::nullopt,
                                       "/another/cache/root", rootOf(), store.access());
  // The different cache root does not bring the variant back: the runtime count stays at 1 and
  // only the default count grows.
  EXPECT_EQ(second->value(), "/default platform files");
  EXPECT_EQ(store.runtimeAttempts, 1);
  EXPECT_EQ(store.defaultAttempts, 2);

  // Another folder is another key: the variant is tried again.
  auto elsewhere = Path::fromDistribution(withVariant("velkor-labs/fallback"), "/folder",
                                          std::nullopt, rootOf(), store.access());
  EXPECT_EQ(elsewhere->value(), "/default platform files");
  // The caller's folder is part of what is remembered, so the count goes from 1 to 2 here.
  EXPECT_EQ(store.runtimeAttempts, 2);
}

TEST(StoreLoadTests, AVariantThatBuildsIsKeptAndAFailedDefaultIsReported) {
  FakeStore store;
  store.variants = true;
  store.failRuntime = false;
  auto working = Path::fromDistribution(withVariant("velkor-labs/works"), std::nullopt,
                                        std::nullopt, rootOf(), store.access());
  EXPECT_EQ(working->value(), "/runtime runtime files");

  FakeStore broken;
  // failRuntime is still true, so both attempts fail in this store.
  broken.variants = true;
  broken.failDefault = true;
  auto failing = Path::fromDistribution(withVariant("velkor-labs/broken"), std::nullopt,
                                        std::nullopt, rootOf(), broken.access());
  try {
    failing->value();
    FAIL() << "the platform-default failure must reach the caller";
  } catch (const std::runtime_error &error) {
    // The caller gets the error of the second attempt, "offline", and not the "variant missing" of
    // the first.
    EXPECT_STREQ(error.what(), "offline");
  }
}

TEST(StoreLoadTests, ResolverFailuresFailTheLoadAndAreRetried) {
  FakeStore store;
  store.failRuntime = false;
  int resolves = 0;
  auto model = Path::fromResolver(
      [&] {
        // Fails the first call only, before any distribution exists, so the store is not reached
        // until the second.
        if (++resolves == 1)
          throw std::runtime_error("no tags");
        return withVariant("velkor-labs/resolved");
      },
      [] { return false; }, std::nullopt, std::nullopt, rootOf(), store.access());
  EXPECT_FALSE(model->isDownloaded());
  EXPECT_THROW(model->value(), std::runtime_error);
  EXPECT_EQ(model->value(), "/runtime runtime files");
  // One failed and one successful call make two. This also shows that isDownloaded() did not run
  // the resolver and that the failure was not kept as the result.
  EXPECT_EQ(resolves, 2);
}

} // namespace
} // namespace vkl
