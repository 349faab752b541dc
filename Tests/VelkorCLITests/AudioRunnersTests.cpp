// The tonkel and hesko runners: scripted models over a real recording for their options and
// output, and the program end to end over the tiny models of the local hub.

#include "AudioFixtures/Media.hpp"
#include "HeskoModels/HeskoModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "TonkelModels/TonkelModels.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorRunners/AudioRunners.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace vkl {
namespace {

using test::LocalHub;
using test::Redirect;
using test::runProgram;

// Hands back the scripted candidates unchanged and keeps what the last identify call was given, so
// a test can check both the printed text and what the runner passed to the model. It reports
// itself as downloaded and its download does nothing, so it needs no hub.
class ScriptedTonkel final : public TonkelRunner::Model {
public:
  explicit ScriptedTonkel(std::vector<tonkel::LanguagePrediction> candidates)
      : candidates_(std::move(candidates)) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  tonkel::Detection identify(const std::vector<float> &samples, double rate,
                             std::int64_t windows) override {
    sampleCount = samples.size();
    sampleRate = rate;
    askedWindows = windows;
    return {candidates_, windows};
  }
  std::size_t sampleCount = 0;
  double sampleRate = 0;
  std::int64_t askedWindows = 0;

private:
  std::vector<tonkel::LanguagePrediction> candidates_;
};

// Plays back fixed fillers, or throws when built with fail set. The duration it reports comes from
// the samples it receives, so the printed seconds still depend on the recording the runner read.
class ScriptedHesko final : public HeskoRunner::Model {
public:
  explicit ScriptedHesko(std::vector<Hesko::Detection> fillers, bool fail = false)
      : fillers_(std::move(fillers)), fail_(fail) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  Hesko::Result analyze(const std::vector<float> &samples, int rate,
                        const std::function<void(double)> &progress) override {
    // Thrown before the progress call and before any result exists, so a failing model reports no
    // progress at all.
    if (fail_)
      throw std::runtime_error("the filler model failed");
    progress(1.0);
    Hesko::Result result;
    result.fillers = fillers_;
    // The cast makes this a floating-point division: 32000 samples at 16000 per second give 2.0,
    // and a part of a second is kept.
    result.audioDuration = static_cast<double>(samples.size()) / rate;
    return result;
  }

private:
  std::vector<Hesko::Detection> fillers_;
  bool fail_;
};

// Runs body with descriptor 1 redirected to a pipe or a terminal and returns what was written
// there. Spacing::shared() outlives a single run, so it is reset first, and no capture starts from
// the state an earlier one left.
template <class Body> std::string captured(Redirect::To to, const Body &body) {
  Spacing::shared().reset();
  Redirect out(1, to);
  body();
  return out.finish();
}

Output jsonOutput() {
  Output out;
  out.json = true;
  return out;
}

// Wraps one "name=value" text as the only argument of a run.
RunArguments option(const std::string &pair) {
  return RunArguments(std::vector<std::string>{pair});
}

// Gives each test its own two-second recording at 16000 samples per second, and points
// XDG_CACHE_HOME into the scratch folder. The expected texts and sample counts below depend on
// that length, so a change here changes them too.
class AudioRunners : public ::testing::Test {
protected:
  void SetUp() override {
    recording = (scratch / "talk.wav").string();
    fixtures::writeTestAudio(recording, 2.0, 16000);
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  }
  // The variable belongs to the whole process, so it must not go on naming a scratch folder that
  // ends with the test.
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
  modelwriter::ScratchFolder scratch;
  std::string recording;
};

TEST_F(AudioRunners, TonkelKeepsTheTopCandidatesThatReachOnePercent) {
  // Ordered from most to least likely, with the last at 0.9%, just under the floor. That is why
  // "top=5" still prints three lines: the count would allow nl, the floor does not.
  const std::vector<tonkel::LanguagePrediction> four = {
      {"en", 0.91}, {"de", 0.05}, {"fr", 0.02}, {"nl", 0.009}};
  struct Case {
    const char *name;
    RunArguments arguments;
    std::string out;
  };
  // A count of 0 or less leaves no line to print and gives the "no speech" text instead, while a
  // value that is not a number gives the same lines as no option.
  const std::vector<Case> cases = {
      {"default", RunArguments(), "en  0.91\nde  0.05\nfr  0.02\n"},
      {"top 1", option("top=1"), "en  0.91\n"},
      {"top 5 stops at the 1% floor", option("top=5"), "en  0.91\nde  0.05\nfr  0.02\n"},
      {"top 0", option("top=0"), "no speech to listen to\n"},
      {"negative counts as 0", option("top=-1"), "no speech to listen to\n"},
      {"not a number", option("top=x"), "en  0.91\nde  0.05\nfr  0.02\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so the recorded rate, windows and sample count belong to this run
    // alone.
    auto model = std::make_shared<ScriptedTonkel>(four);
    EXPECT_EQ(captured(Redirect::To::pipe,
                       [&] { TonkelRunner(model).run(recording, c.arguments, Output()); }),
              c.out);
    EXPECT_EQ(model->sampleRate, 16000);
    // The number of windows is 3 whatever "top" says: the option limits what is printed, not how
    // much the model listens to.
    EXPECT_EQ(model->askedWindows, 3);
    // Two seconds at 16000 per second are 32000 samples; the tolerance of 400 is 25 milliseconds.
    EXPECT_NEAR(static_cast<double>(model->sampleCount), 32000, 400);
  }
  // With "top=0" the document has an empty list but still names the best language, where the text
  // output says there is no speech.
  const auto zero = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    TonkelRunner(std::make_shared<ScriptedTonkel>(four))
        .run(recording, option("top=0"), jsonOutput());
  }));
  // Compares the whole document, so an added key fails here as much as a missing one.
  EXPECT_EQ(zero, nlohmann::json({{"input", recording},
                                  {"language", "en"},
                                  {"confidence", 0.91},
                                  {"candidates", nlohmann::json::array()}}));
  // A top candidate below 1% is left out of the list, yet still named.
  const auto quiet = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    TonkelRunner(
        std::make_shared<ScriptedTonkel>(std::vector<tonkel::LanguagePrediction>{{"en", 0.005}}))
        .run(recording, RunArguments(), jsonOutput());
  }));
  EXPECT_EQ(quiet["language"], "en");
  EXPECT_EQ(quiet["candidates"], nlohmann::json::array());
  // Without a single candidate the language key is left out rather than set to null, and the
  // confidence is 0.
  const auto none = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    TonkelRunner(std::make_shared<ScriptedTonkel>(std::vector<tonkel::LanguagePrediction>{}))
        .run(recording, RunArguments(), jsonOutput());
  }));
  EXPECT_FALSE(none.contains("language"));
  EXPECT_EQ(none["confidence"], 0);

  const std::string terminal = captured(Redirect::To::terminal, [&] {
    TonkelRunner(std::make_shared<ScriptedTonkel>(four)).run(recording, option("top=2"), Output());
  });
  // At a terminal the first label is bold and its score coloured, and the second row is coloured
  // as a whole. The pipe cases above show the same rows without escapes.
  EXPECT_EQ(terminal, "\x1b[1men\x1b[0m  \x1b[38;2;154;165;161m0.91\x1b[0m\n"
                      "\x1b[38;2;154;165;161mde  0.05\x1b[0m\n");
}

TEST_F(AudioRunners, EveryFileRunnerRefusesAMissingFile) {
  const std::string missing = (scratch / "x.wav").string();
  // The list owns nothing: each runner is made with new and deleted at the end of its own pass.
  for (const ModelRunner *runner : std::vector<const ModelRunner *>{
           new TonkelRunner(
               std::make_shared<ScriptedTonkel>(std::vector<tonkel::LanguagePrediction>{})),
           new HeskoRunner(std::make_shared<ScriptedHesko>(std::vector<Hesko::Detection>{}))}) {
    SCOPED_TRACE(runner->id());
    try {
      runner->run(missing, RunArguments(), Output());
      // Reached only when run returns without throwing.
      ADD_FAILURE() << "ran";
    } catch (const RunError &error) {
      EXPECT_EQ(std::string(error.what()), "no file at " + missing + ".");
    }
    delete runner;
  }
}

TEST_F(AudioRunners, HeskoListsTheFillersWithANote) {
  const Hesko::Detection um{4.21, 4.52, 0.9, Hesko::FillerType::um};
  // The length is exactly 0.25 in binary, halfway between two printed values, and comes out as
  // 0.2s. The start at 62 seconds shows the minutes: 1:02.
  const Hesko::Detection untyped{62.0, 62.25, 0.7, std::nullopt};
  struct Case {
    const char *name;
    std::vector<Hesko::Detection> fillers;
    std::string lines;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"none", {}, "", "No fillers in 2 seconds of audio."},
      {"one", {um}, "0:04  um  0.3s\n", "1 filler in 2 seconds of audio."},
      {"two, one untyped",
       {um, untyped},
       "0:04  um  0.3s\n1:02  filler  0.2s\n",
       "2 fillers in 2 seconds of audio."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const HeskoRunner runner(std::make_shared<ScriptedHesko>(c.fillers));
    // On a pipe the rows must be the entire output, so the closing note may not appear there. With
    // no fillers the output is empty.
    EXPECT_EQ(
        captured(Redirect::To::pipe, [&] { runner.run(recording, RunArguments(), Output()); }),
        c.lines);
    const std::string terminal =
        captured(Redirect::To::terminal, [&] { runner.run(recording, RunArguments(), Output()); });
    // Searches for the note instead of comparing everything, because the terminal text also holds
    // the rows.
    EXPECT_NE(terminal.find(c.note), std::string::npos) << terminal;
  }
  const auto document = nlohmann::json::parse(captured(Redirect::To::pipe, [&] {
    HeskoRunner(std::make_shared<ScriptedHesko>(std::vector<Hesko::Detection>{um, untyped}))
        .run(recording, RunArguments(), jsonOutput());
  }));
  EXPECT_EQ(document["input"], recording);
  ASSERT_EQ(document["fillers"].size(), 2u);
  // The expected duration is the same subtraction and not 0.31, because the comparison is exact
  // and the difference of the two doubles need not equal that literal.
  EXPECT_EQ(document["fillers"][0], nlohmann::json({{"start", 4.21},
                                                    {"end", 4.52},
                                                    {"durationSec", 4.52 - 4.21},
                                                    {"type", "um"},
                                                    {"confidence", 0.9}}));
  // A filler without a type has no type key in the document, although the text output calls it
  // "filler".
  EXPECT_FALSE(document["fillers"][1].contains("type"));
  EXPECT_EQ(HeskoRunner().emits(), "spans");
}

// The order matters: the marker is removed, the failing run must leave it absent, and only then
// may the working run create it. Swapping the two runs would leave a marker behind for the failing
// one.
TEST_F(AudioRunners, HeskoMarksTheFirstLoadOnlyAfterSuccess) {
  std::filesystem::remove(FirstLoad::marker("hesko"));
  const HeskoRunner failing(std::make_shared<ScriptedHesko>(std::vector<Hesko::Detection>{}, true));
  EXPECT_THROW(failing.run(recording, RunArguments(), Output()), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(FirstLoad::marker("hesko")));
  const HeskoRunner working(std::make_shared<ScriptedHesko>(std::vector<Hesko::Detection>{}));
  // The captured text is dropped; the redirect just keeps it out of the test's own output.
  captured(Redirect::To::pipe, [&] { working.run(recording, RunArguments(), Output()); });
  EXPECT_TRUE(std::filesystem::exists(FirstLoad::marker("hesko")));
}

TEST(AudioRunnersHub, TonkelAndHeskoDownloadOnceThenRunFromTheCache) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyTonkel(scratch / "tonkel");
  testsupport::writeTinyHesko(scratch / "hesko" / "hesko.mlmodelc");
  // Opening a stream does not create folders, so the folder must exist before the label is
  // written. An existing folder is no error here.
  std::filesystem::create_directories(scratch / "hesko");
  {
    // A label model of a few bytes that is no model: the fillers come without types.
    std::ofstream label(scratch / "hesko" / "HeskoLabel.mlmodel", std::ios::binary);
    // The enclosing block closes the stream, so these bytes are on disk before the folder is
    // handed to the hub.
    label << "lab";
  }
  LocalHub hub((scratch / "hub").string());
  // These revisions are the ones the catalog lists for the two models, as CatalogContentTests.cpp
  // checks.
  hub.addFolder("velkor-labs/tonkel", "v0.2.0", (scratch / "tonkel").string());
  hub.addFolder("velkor-labs/hesko", "v1.2.0", (scratch / "hesko").string());
  const std::string recording = (scratch / "talk.wav").string();
  fixtures::writeTestAudio(recording, 3.0, 16000);
  // Every call starts a new process over the same cache folder, so only files on disk can carry
  // the model from one run to the next.
  const auto run = [&](const std::vector<std::string> &arguments) {
    return runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                      {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"NO_COLOR", "1"}});
  };
  const auto first = run({"tonkel", recording, "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto document = nlohmann::json::parse(first.out);
  EXPECT_EQ(document["input"], recording);
  EXPECT_TRUE(document.contains("language"));
  EXPECT_GT(hub.requestCount(), 0u);
  // Clearing here makes the next count cover the second run alone; zero then means that it asked
  // the hub for nothing.
  hub.clearRequests();
  EXPECT_EQ(run({"tonkel", recording}).status, 0);
  EXPECT_EQ(hub.requestCount(), 0u);

  const auto fillers = run({"hesko", recording, "--json"});
  ASSERT_EQ(fillers.status, 0) << fillers.err;
  const auto spans = nlohmann::json::parse(fillers.out);
  EXPECT_NEAR(spans["durationSec"].get<double>(), 3.0, 0.05);
  EXPECT_TRUE(spans["fillers"].is_array());
  const auto missing = run({"hesko", (scratch / "nope.wav").string()});
  EXPECT_EQ(missing.status, 1);
  // The whole of stderr is compared: the message the runner throws in process, with "Error: "
  // before it and a line end after it, and nothing else.
  EXPECT_EQ(missing.err, "Error: no file at " + (scratch / "nope.wav").string() + ".\n");
}

} // namespace
} // namespace vkl
