// The guardel and sonvel runners: scripted models for settings, output and file naming, and the
// program end to end over the tiny models of the local hub.

#include "AudioFixtures/Media.hpp"
#include "GuardelModels/GuardelModels.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "SonvelModels/SonvelModels.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorRunners/ImageAndMediaRunners.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vkl {
namespace {

using test::LocalHub;
using test::Redirect;
using test::runProgram;
namespace fs = std::filesystem;

// Runs body with descriptor 1 redirected and returns what was written there. Spacing::shared()
// outlives a single capture, so it is reset first; otherwise the expected text could depend on
// what an earlier test printed. If body throws, finish() is not reached and the exception goes on
// to the caller.
template <class Body> std::string captured(Redirect::To to, const Body &body) {
  Spacing::shared().reset();
  Redirect out(1, to);
  body();
  return out.finish();
}

RunArguments arguments(const std::vector<std::string> &pairs) { return RunArguments(pairs); }

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so comparing with non-empty text also proves that the file exists.
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Answers with fixed regions whatever the pixels show, so the expected text and JSON can be
// written out by hand. It also records what the runner passed in.
class ScriptedGuardel final : public GuardelRunner::Model {
public:
  explicit ScriptedGuardel(guardel::Regions regions) : regions_(regions) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  guardel::Moderation analyze(const guardel::ImagePixels &pixels,
                              const guardel::Options &options) override {
    width = pixels.width();
    asked = options;
    // The verdict is built from the caller's options, not from fixed ones, so the same regions can
    // come out as nsfw or safe depending on the threshold of the run.
    return guardel::Moderation(regions_, options);
  }
  int width = 0;
  std::optional<guardel::Options> asked;

private:
  guardel::Regions regions_;
};

// Writes a plain RGB image with every sample at 200 and returns its path in the form the runner
// takes. There are three samples per pixel, so the default 4 by 2 image needs 24 bytes; the buffer
// has to match the width and height.
std::string writePNG(const fs::path &path, int width = 4, int height = 2) {
  testsupport::PNGImage image;
  image.width = width;
  image.height = height;
  image.colour = PNG_COLOR_TYPE_RGB;
  image.samples = testsupport::Bytes(static_cast<std::size_t>(width * height * 3), 200);
  testsupport::writeFile(path.string(), testsupport::png(image));
  return path.string();
}

TEST(GuardelRunnerTests, ReadsItsSettingsInOrderAndRefusesBadOnes) {
  // A case without an error must be accepted and give the three values below, whose initializers
  // are the expected defaults. When an error is set, those values are not looked at.
  struct Case {
    const char *name;
    std::vector<std::string> pairs;
    std::optional<std::string> error;
    double threshold = 0.5;
    std::string policy = "standard";
    std::string quality = "accurate";
  };
  // Both ends of the range, 0 and 1, are valid. Text that is no number falls back to 0.5, while
  // nan, inf and 1e999, which is too large for a double, are refused. The case with two bad
  // settings lists quality first yet expects the threshold message, so the order of the checks
  // does not follow the order of the arguments.
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt},
      {"threshold 1 kept", {"threshold=1"}, std::nullopt, 1.0},
      {"threshold 0 kept", {"threshold=0"}, std::nullopt, 0.0},
      {"not a number is 0.5", {"threshold=abc"}, std::nullopt},
      {"nan", {"threshold=nan"}, "threshold must be between 0 and 1."},
      {"infinity", {"threshold=inf"}, "threshold must be between 0 and 1."},
      {"negative infinity", {"threshold=-Infinity"}, "threshold must be between 0 and 1."},
      {"overflow to infinity", {"threshold=1e999"}, "threshold must be between 0 and 1."},
      {"above 1", {"threshold=1.01"}, "threshold must be between 0 and 1."},
      {"below 0", {"threshold=-0.1"}, "threshold must be between 0 and 1."},
      {"policy any case", {"policy=Allow-Topless"}, std::nullopt, 0.5, "allow-topless"},
      {"unknown policy", {"policy=none"}, "policy must be standard or allow-topless."},
      {"quality best", {"quality=best"}, "quality must be fast, balanced, or accurate."},
      {"threshold before quality",
       {"quality=best", "threshold=2"},
       "threshold must be between 0 and 1."},
      {"quality fast", {"quality=FAST"}, std::nullopt, 0.5, "standard", "fast"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways out are checked. Settings that return although an error was expected fail on
    // EXPECT_FALSE, and an unexpected RunError fails because an empty optional never equals a
    // string.
    try {
      const auto settings = GuardelRunner::settings(arguments(c.pairs));
      EXPECT_FALSE(c.error);
      EXPECT_EQ(settings.options.threshold, c.threshold);
      EXPECT_EQ(settings.policy, c.policy);
      EXPECT_EQ(settings.quality, c.quality);
    } catch (const RunError &error) {
      EXPECT_EQ(c.error, std::string(error.what()));
    }
  }
}

TEST(GuardelRunnerTests, PrintsTheVerdictAndTheRegions) {
  modelwriter::ScratchFolder scratch;
  const std::string image = writePNG(scratch / "photo.png", 6, 3);
  // The second value, 0.5, is the highest and is the score expected below. 0.125 and 0.0625 show
  // the rounding: the text output has 0.12 and 0.06, the JSON keeps the full values.
  const guardel::Regions regions{0.1, 0.5, 0.25, 0.125, 0.0625};
  auto model = std::make_shared<ScriptedGuardel>(regions);
  const GuardelRunner runner(model);
  // A score equal to the threshold is flagged.
  EXPECT_EQ(captured(Redirect::To::pipe,
                     [&] { runner.run(image, arguments({"threshold=0.5"}), Output()); }),
            "nsfw  0.50\nnipples 0.10  genitals 0.50  buttocks 0.25  nude 0.12  sex act 0.06\n");
  // The file is 6 pixels wide, so this shows that the model was given the decoded image at its own
  // width.
  EXPECT_EQ(model->width, 6);
  // Just above the score the verdict turns to safe. The first ten characters hold exactly the
  // verdict, two spaces and the score.
  EXPECT_EQ(captured(Redirect::To::pipe,
                     [&] { runner.run(image, arguments({"threshold=0.51"}), Output()); })
                .substr(0, 10),
            "safe  0.50");
  const std::string terminal = captured(
      Redirect::To::terminal, [&] { runner.run(image, arguments({"threshold=0.9"}), Output()); });
  // rfind with position 0 matches only at the start, so this is a prefix test. On a terminal the
  // verdict is bold and the score coloured; the pipe output above has no escape codes.
  EXPECT_EQ(terminal.rfind("\x1b[1msafe\x1b[0m  \x1b[38;2;154;165;161m0.50\x1b[0m\n", 0), 0u)
      << terminal;

  Output json;
  json.json = true;
  // Comparing parsed documents leaves key order and white space out of the test. No threshold is
  // passed, so the 0.5 in the result is the default.
  const auto document = nlohmann::json::parse(captured(
      Redirect::To::pipe, [&] { runner.run(image, arguments({"policy=allow-topless"}), json); }));
  EXPECT_EQ(document, nlohmann::json::parse(R"({"input": ")" + image + R"(", "nsfw": true,
      "score": 0.5, "threshold": 0.5, "policy": "allow-topless", "quality": "accurate",
      "regions": {"nipples": 0.1, "genitals": 0.5, "buttocks": 0.25, "nude": 0.125,
                  "sexAct": 0.0625}})"));

  // The name ends in .png but the content is text, so the refusal has to come from reading the
  // content, not from the extension.
  const std::string text = (scratch / "notes.png").string();
  std::ofstream(text) << "not an image";
  try {
    runner.run(text, RunArguments(), Output());
    ADD_FAILURE() << "read";
  } catch (const RunError &error) {
    EXPECT_EQ(std::string(error.what()), "could not read " + text + " as an image.");
  }
}

// A model that copies the input to where it is told, or fails.
class ScriptedSonvel final : public SonvelRunner::Model {
public:
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &) override {}
  sonvel::Result enhance(const std::string &input, const std::string &output,
                         const std::function<void(const sonvel::Progress &)> &progress) override {
    // Recorded before the failure below, so an empty list means that the model was never called,
    // not merely that no call succeeded.
    outputs.push_back(output);
    progress({sonvel::Phase::enhancing, 1.0});
    if (fail)
      throw std::runtime_error("enhancement failed");
    // copy_file without options throws when the target exists, so the runner has to hand over a
    // path that is still free, even under force.
    fs::copy_file(input, output);
    std::ofstream(output, std::ios::app) << "enhanced";
    sonvel::Result result;
    result.durationSec = 720;
    result.processingSec = 41;
    return result;
  }
  std::vector<std::string> outputs;
  bool fail = false;
};

class SonvelRunnerTests : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    input = (scratch / "talk.wav").string();
    std::ofstream(input) << "audio";
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
  // An empty from stands for the fixture's own input. Each call makes a new runner around the same
  // model, so model->outputs collects the paths of all runs in a test.
  std::string run(const std::vector<std::string> &pairs, const std::string &from = {}) {
    return captured(Redirect::To::pipe, [&] {
      SonvelRunner(model).run(from.empty() ? input : from, arguments(pairs), Output());
    });
  }
  modelwriter::ScratchFolder scratch;
  std::shared_ptr<ScriptedSonvel> model = std::make_shared<ScriptedSonvel>();
  std::string input;
};

TEST_F(SonvelRunnerTests, NamesTheOutputBesideTheInputWithoutReplacingFiles) {
  const std::string first = (scratch / "talk_sonvel.wav").string();
  EXPECT_EQ(run({}), first + "\n");
  EXPECT_EQ(readFile(first), "audioenhanced");
  EXPECT_EQ(run({}), (scratch / "talk_sonvel-2.wav").string() + "\n");
  // Puts different content at the first name, so that reading "audioenhanced" afterwards proves
  // the forced run replaced the file and did not just report its name.
  std::ofstream(first) << "old";
  EXPECT_EQ(run({"force=true"}), first + "\n");
  EXPECT_EQ(readFile(first), "audioenhanced");
  // The model never writes at the destination itself.
  for (const std::string &output : model->outputs)
    EXPECT_NE(fs::path(output).filename().string().rfind(".talk_sonvel", 0), std::string::npos)
        << output;
  // An explicit output that exists steps aside too.
  const std::string chosen = (scratch / "mine.wav").string();
  std::ofstream(chosen) << "keep";
  EXPECT_EQ(run({"output=" + chosen}), (scratch / "mine-2.wav").string() + "\n");
  EXPECT_EQ(readFile(chosen), "keep");
}

TEST_F(SonvelRunnerTests, WritesAnUnwritableFormatAsM4AWithANote) {
  const std::string flac = (scratch / "talk.flac").string();
  std::ofstream(flac) << "audio";
  Spacing::shared().reset();
  // Standard error is captured apart from standard output, which must hold the path alone so that
  // a script can use it. The note about the changed format goes to standard error.
  Redirect err(2, Redirect::To::pipe);
  const std::string out = run({}, flac);
  const std::string note = err.finish();
  EXPECT_EQ(out, (scratch / "talk_sonvel.m4a").string() + "\n");
  EXPECT_EQ(note, "Written as m4a: this machine cannot write flac.\n");
}

TEST_F(SonvelRunnerTests, RefusesToReplaceTheInputEvenUnderForce) {
  // Three ways to reach the same file: a relative path, a symbolic link and a hard link. A hard
  // link is an equal name with no target to resolve, so comparing path text, even after following
  // links, would not detect it.
  fs::create_symlink(input, scratch / "link.wav");
  fs::create_hard_link(input, scratch / "hard.wav");
  const fs::path previous = fs::current_path();
  // The relative path ./talk.wav names the input only while the scratch folder is the current
  // directory. That setting belongs to the whole process, so it is put back after the loop.
  fs::current_path(scratch.path());
  for (const std::string &output : {std::string("./talk.wav"), (scratch / "link.wav").string(),
                                    (scratch / "hard.wav").string()}) {
    SCOPED_TRACE(output);
    // Without force an existing output would normally get a numbered name, as mine.wav becomes
    // mine-2.wav. The input is refused in both cases instead.
    for (const char *force : {"force=false", "force=true"}) {
      try {
        run({"output=" + output, force});
        ADD_FAILURE() << "wrote";
      } catch (const RunError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "the output would replace the input. Choose another --output.");
      }
    }
  }
  fs::current_path(previous);
  EXPECT_EQ(readFile(input), "audio");
  // The refusal has to come before the model is started, not after the work is done.
  EXPECT_TRUE(model->outputs.empty());
}

TEST_F(SonvelRunnerTests, AFailedRunUnderForceKeepsTheOldFile) {
  const fs::path old = scratch / "talk_sonvel.wav";
  std::ofstream(old) << "old";
  model->fail = true;
  EXPECT_THROW(run({"force=true"}), std::runtime_error);
  EXPECT_EQ(readFile(old), "old");
  // Nothing else is left beside it.
  std::size_t entries = 0;
  // Counts every entry, hidden ones included, so a temporary file left by the failed run would
  // make it three.
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(scratch.path()))
    ++entries;
  EXPECT_EQ(entries, 2u) << "talk.wav and talk_sonvel.wav only";
}

TEST_F(SonvelRunnerTests, ReportsBothPathsAndTheModelsTimes) {
  Output json;
  json.json = true;
  const auto document = nlohmann::json::parse(
      captured(Redirect::To::pipe, [&] { SonvelRunner(model).run(input, RunArguments(), json); }));
  EXPECT_EQ(document, nlohmann::json({{"input", input},
                                      {"output", (scratch / "talk_sonvel.wav").string()},
                                      {"durationSec", 720.0},
                                      {"processingSec", 41.0}}));
  // The times are the scripted ones, not measured: 720 seconds are 12 minutes, and 720 / 41 is
  // about 17.6, shown as 18x.
  const std::string terminal = captured(
      Redirect::To::terminal, [&] { SonvelRunner(model).run(input, RunArguments(), Output()); });
  EXPECT_NE(terminal.find("12 minutes of audio in 41s, 18x realtime."), std::string::npos)
      << terminal;
}

TEST(ImageAndMediaRunnersHub, GuardelAndSonvelRunFromTheLocalHub) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyGuardel(scratch / "guardel" / "guardel.mlmodelc");
  testsupport::writeTinySonvelSnapshot(scratch / "sonvel");
  LocalHub hub((scratch / "hub").string());
  hub.addFolder("velkor-labs/guardel", "v1.0.0", (scratch / "guardel").string());
  hub.addFolder("velkor-labs/sonvel", "v0.3.0", (scratch / "sonvel").string());
  // Starts the built program as a separate process. All calls share one cache folder inside the
  // scratch folder, so a model fetched by one call is there for the next.
  const auto run = [&](const std::vector<std::string> &arguments) {
    return runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                      {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"NO_COLOR", "1"}});
  };
  const std::string one = writePNG(scratch / "one.png", 64, 64);
  const std::string two = writePNG(scratch / "two.png", 32, 48);
  // A bad setting must end the program before it contacts the hub, which the request count of zero
  // confirms.
  const auto refused = run({"guardel", one, "--threshold", "1.01"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: threshold must be between 0 and 1.\n");
  EXPECT_EQ(hub.requestCount(), 0u) << "refused before any download";

  const auto both = run({"guardel", one, two, "--json"});
  ASSERT_EQ(both.status, 0) << both.err;
  const auto documents = nlohmann::json::parse(both.out);
  // Stops the test here on a wrong count, since the lines below index both entries. Two images
  // give one array, in the order of the arguments.
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0]["input"], one);
  EXPECT_EQ(documents[1]["input"], two);
  // The seven keys are input, nsfw, score, threshold, policy, quality and regions.
  EXPECT_EQ(documents[0].size(), 7u);

  const std::string recording = (scratch / "talk.wav").string();
  fixtures::writeTestAudio(recording, 1.0, 48000);
  const auto enhanced = run({"sonvel", recording, "--json"});
  ASSERT_EQ(enhanced.status, 0) << enhanced.err;
  const auto result = nlohmann::json::parse(enhanced.out);
  EXPECT_EQ(result["output"], (scratch / "talk_sonvel.wav").string());
  EXPECT_TRUE(fs::exists(scratch / "talk_sonvel.wav"));
  // Clears the requests of the runs above, so the zero below speaks for the second sonvel run
  // alone: it works from the cache without asking the hub. Its output is numbered -2 because the
  // first result is still there.
  hub.clearRequests();
  const auto again = run({"sonvel", recording});
  EXPECT_EQ(again.out, (scratch / "talk_sonvel-2.wav").string() + "\n");
  EXPECT_EQ(hub.requestCount(), 0u);
}

} // namespace
} // namespace vkl
