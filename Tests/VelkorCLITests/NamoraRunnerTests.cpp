// The namora runner: a scripted describer for its output and marker, and the program end to end
// over the chain-model snapshot of the local hub.

#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Namora/NamoraModel.hpp"
#include "NamoraModels/NamoraModels.hpp"
#include "ProcessCapture.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorRunners/NamoraRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace vkl {
namespace {

using test::LocalHub;
using test::runProgram;

class NamoraHub : public ::testing::Test {
protected:
  void SetUp() override {
    snapshot = test::writeNamoraSnapshot(scratch / "snapshot");
    const NamoraModel &model = NamoraModel::shared();
    hub.addFolder(model.repo(), model.revision(), (scratch / "snapshot").string());
  }
  test::ProcessResult run(const std::vector<std::string> &arguments) {
    return runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                      {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"NO_COLOR", "1"}});
  }
  modelwriter::ScratchFolder scratch;
  LocalHub hub{(scratch / "hub").string()};
  test::NamoraSnapshot snapshot;
};

TEST_F(NamoraHub, WritesTheKnownCardDownloadingOnce) {
  const std::string marker = (scratch / "cache" / "velkor" / "loaded").string();
  const auto first = run({"namora", "A fisherman rows out before dawn.", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(nlohmann::json::parse(first.out),
            nlohmann::json({{"title", snapshot.title}, {"description", snapshot.description}}));
  EXPECT_GT(hub.requestCount(), 0u);
  EXPECT_FALSE(std::filesystem::is_empty(marker)) << "the first-load marker is written";

  hub.clearRequests();
  const auto text = run({"run", "namora", "--input", "Another passage.", "--option", "x=1"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, snapshot.title + "\n" + snapshot.description + "\n");
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(NamoraHub, AFailedGenerationWritesNoMarker) {
  // The same snapshot without its chat template fails at the first description.
  modelwriter::ScratchFolder other;
  test::writeNamoraSnapshot(other / "snapshot", false);
  LocalHub broken((other / "hub").string());
  const NamoraModel &model = NamoraModel::shared();
  broken.addFolder(model.repo(), model.revision(), (other / "snapshot").string());
  const auto result = runProgram(
      std::string(VKL_BINARY_DIR) + "/test-bin/velkor", {"namora", "text"},
      {{"XDG_CACHE_HOME", (other / "cache").string()}, {"VKL_TEST_HUB_BASE", broken.url()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  EXPECT_FALSE(std::filesystem::exists(other / "cache" / "velkor" / "loaded"));
}

TEST_F(NamoraHub, AHostileListingReachesTheTerminalWithoutControlCharacters) {
  const NamoraModel &model = NamoraModel::shared();
  const std::string tree = LocalHub::treePath(model.repo(), model.revision());
  // A listing cut short inside a path that holds an eight-bit control sequence introducer
  // (U+009B) and DEL: the decoder's message quotes what it read.
  hub.replaceBody(tree,
                  std::string(R"([{"type":"file","size":1,"path":"x)") + "\xc2\x9b" + "2J\x7f");
  const auto pulled = run({"pull", "namora"});
  EXPECT_EQ(pulled.status, 1);
  EXPECT_EQ(pulled.err.rfind("Error: tree " + hub.url() + tree + "?recursive=true: ", 0), 0u)
      << pulled.err;
  for (const char byte : pulled.err) {
    const auto u = static_cast<unsigned char>(byte);
    EXPECT_FALSE((u < 0x20 && byte != '\n') || u == 0x7F) << "byte " << int(u) << pulled.err;
  }
  EXPECT_EQ(pulled.err.find("\xc2\x9b"), std::string::npos) << pulled.err;
  EXPECT_NE(pulled.err.find("x\uFFFD2J\uFFFD"), std::string::npos) << pulled.err;
}

TEST_F(NamoraHub, MakesTheTitleBoldOnATerminalAndSkipsAnEmptyOne) {
  ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  test::DefaultHubScope useHub(hub);
  std::filesystem::path seen;
  std::string asked;
  const auto scripted = [&](NamoraRunner::Document document) {
    return NamoraRunner(
        [&, document](const std::filesystem::path &folder, const std::string &text) {
          seen = folder;
          asked = text;
          return document;
        });
  };
  const NamoraRunner titled = scripted({"River at dawn", "A fisherman talks."});
  ASSERT_FALSE(titled.isDownloaded());
  double last = 0;
  titled.download([&](double fraction) {
    EXPECT_LE(fraction, 1.0);
    last = fraction;
  });
  EXPECT_EQ(last, 1.0);
  EXPECT_TRUE(titled.isDownloaded());

  const auto printed = [&](const NamoraRunner &runner) {
    Spacing::shared().reset();
    test::Redirect out(1, test::Redirect::To::terminal);
    runner.run("the passage", RunArguments(), Output());
    return out.finish();
  };
  EXPECT_EQ(printed(titled), "\x1b[1mRiver at dawn\x1b[0m\nA fisherman talks.\n");
  EXPECT_EQ(asked, "the passage");
  EXPECT_TRUE(std::filesystem::exists(seen / "model.safetensors")) << seen;
  EXPECT_EQ(printed(scripted({"", "Only a description."})), "Only a description.\n");
  ::unsetenv("XDG_CACHE_HOME");
}

} // namespace
} // namespace vkl
