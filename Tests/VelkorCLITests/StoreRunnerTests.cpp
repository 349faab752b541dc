// A runner over a real loaded model and the local hub: the first run downloads with a progress
// line, the second finds the model in the cache and shows none.

#include "LocalHub/LocalHub.hpp"
#include "ProcessCapture.hpp"

#include "ModelCatalog/LoadedModel.hpp"
#include "ModelStore/ModelTransport.hpp"
#include "VelkorCLI/Commands/RunAndPull.hpp"
#include "VelkorCLI/Execution/Execute.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vkl::test {
namespace {

namespace fs = std::filesystem;

// Drives Execute::run and Pull against a hub on this machine and compares what each run leaves on
// the two output streams. StoredTextRunner wraps a LoadedModel whose value is the text of
// weights.bin, so the answer "weights hello" shows that the file went through download, cache and
// build. runOnce captures a command with stdout as a pipe and stderr as a terminal, which lets the
// progress line appear without mixing into the answer. The hub address has to be set before the
// first run, and both registries share one cache root, which is how the later one finds the model
// already there.
class StoredTextRunner : public ModelRunner {
public:
  StoredTextRunner(const std::string &cacheRoot)
      : model_(LoadedModel<std::string>::fromDistribution(
            ModelDistribution{
                "velkor-labs/tiny", "v0.1.0", {{ModelPlatform::apple, {"weights.bin"}}}, {}},
            std::nullopt, cacheRoot,
            LoadedModel<std::string>::PlainBuild(
                [](const StoredModel &stored) { return stored.readString("weights.bin"); }))) {}
  std::string id() const override { return "tiny"; }
  RunInputKind inputKind() const override { return RunInputKind::text; }
  bool isDownloaded() const override { return model_->isDownloaded(); }
  void download(const RunnerProgress &progress) const override { model_->download(progress); }
  void run(const std::string &input, const RunArguments &, const Output &out) const override {
    out.line(model_->value() + " " + input);
  }

private:
  std::shared_ptr<LoadedModel<std::string>> model_;
};

struct Ran {
  std::string out;
  std::string err;
};

// Spacing is shared by the whole process, so it is reset to keep one run's state out of the next.
// The redirects end in the reverse order of their making, and both texts are collected before the
// caller checks anything.
Ran runOnce(const std::function<void()> &body) {
  Spacing::shared().reset();
  Redirect out(1, Redirect::To::pipe);
  Redirect err(2, Redirect::To::terminal);
  body();
  Ran ran;
  ran.err = err.finish();
  ran.out = out.finish();
  return ran;
}

TEST(StoreRunnerTests, DownloadsOnFirstUseWithProgressAndNeverAgain) {
  char pattern[] = "/tmp/vkl-storerunner-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  LocalHub hub((root / "hub").string());
  hub.addFile("velkor-labs/tiny", "v0.1.0", "weights.bin", "weights");
  setTestHubBase(hub.url());
  const std::string cacheRoot = (root / "cache").string();
  // `pull` sweeps the platform's cache: keep it off the developer's own.
  const ScopedEnvironment cacheHome("XDG_CACHE_HOME", (root / "cache-home").string());
  {
    const RunnerRegistry registry({std::make_shared<StoredTextRunner>(cacheRoot)}, {}, {});
    EXPECT_FALSE(registry.find("tiny")->isDownloaded()) << "building the registry loads nothing";

    const Ran first =
        runOnce([&] { Execute::run("tiny", std::string("hello"), {}, Output(), registry); });
    EXPECT_EQ(first.out, "weights hello\n");
    EXPECT_NE(first.err.find("downloading tiny"), std::string::npos) << first.err;
    // The last five characters are carriage return, escape, "[2K": the progress line is erased and
    // nothing follows it on stderr.
    EXPECT_EQ(first.err.substr(first.err.size() - 5), "\r\x1b[2K");

    const Ran second =
        runOnce([&] { Execute::run("tiny", std::string("again"), {}, Output(), registry); });
    EXPECT_EQ(second.out, "weights again\n");
    EXPECT_EQ(second.err, "") << "a cached model shows no progress line";

    // A second process sees the cache too: a new registry over the same root.
    const RunnerRegistry later({std::make_shared<StoredTextRunner>(cacheRoot)}, {}, {});
    const Ran pulled = runOnce([&] { Pull{"tiny", {}}.run(later); });
    EXPECT_EQ(pulled.out, "ready  tiny was already downloaded.\n");
    EXPECT_EQ(pulled.err, "");
  }
  // The override outlives this test's hub unless it is cleared, and later tests in the process
  // would then ask a server that is gone.
  setTestHubBase(std::nullopt);
  fs::remove_all(root);
}

} // namespace
} // namespace vkl::test
