// Burned-in captions with the typeface that ships beside velkor, through the program built here
// and through a copy installed into a prefix, over the tiny speech and clip-selection models of a
// local hub. The fonts come from Tools/setup; CI makes them, so there a missing font fails.

#include "AudioFixtures/Media.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "SnippaModels/SnippaModels.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/Execution/ShippedTypeface.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vkl {
namespace shipped_typeface_tests {
namespace {

namespace fs = std::filesystem;

const std::string kTestProgram = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
const char *const kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::string contentsOf(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The talk, the hub serving both models, and a cache of the test's own.
class CaptionedTalk : public ::testing::Test {
protected:
  void SetUp() override {
    speechmodels::SpeechModelOptions speech;
    speech.vocabulary = {"\u2581ho", "t.", "\u2581tick", "s"};
    speechmodels::writeSpeechModel(scratch / "speech", speech);
    testsupport::writeTinySnippa(scratch / "snippa");
    hub.addFolder("velkor-labs/sayla", "v0.4.0", (scratch / "speech").string());
    hub.addFolder("velkor-labs/snippa", "v0.1.0", (scratch / "snippa").string());
    fixtures::writeVideoWithAudio(
        talk.string(), speechmodels::toneBursts({0.5, 2.0, 3.5, 5.0}, 0.6, 7.0, 16000, 440), 16000);
  }

  // The shipped fonts beside the test program, or a skip (a failure under CI, which makes them).
  std::optional<fs::path> shippedFonts() const {
    const auto folder = ShippedTypeface::folder(kTestProgram);
    if (folder && ShippedTypeface::complete(*folder))
      return folder;
    if (const char *ci = std::getenv("CI"); ci && *ci)
      ADD_FAILURE() << "no caption typeface beside " << kTestProgram
                    << ": Tools/setup makes fonts/ in CI";
    return std::nullopt;
  }

  // Runs `program` on the talk with burned-in captions and the extra arguments; returns the first
  // clip's file.
  fs::path burn(const std::string &program, const std::vector<std::string> &more,
                const std::map<std::string, std::optional<std::string>> &environment) const {
    std::vector<std::string> arguments = {"snippa", talk.string(), "--captions", "burn", "--json"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    std::map<std::string, std::optional<std::string>> all = {
        {"XDG_CACHE_HOME", (scratch / "cache").string()},
        {"VELKOR_NO_UPDATE_CHECK", "1"},
        {"NO_COLOR", "1"}};
    all.insert(environment.begin(), environment.end());
    const test::ProcessResult result = test::runProgram(program, arguments, all);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
    if (report.is_discarded() || !report.contains("clips") || report["clips"].empty()) {
      ADD_FAILURE() << "no clip: " << result.out;
      return {};
    }
    return report["clips"][0]["file"].get<std::string>();
  }

  fs::path burnHere(const std::vector<std::string> &more = {}) const {
    return burn(kTestProgram, more, {{"VKL_TEST_HUB_BASE", hub.url()}});
  }

  // Every frame of the clip's video as raw RGB, decoded by the ffmpeg program.
  static std::string frames(const fs::path &clip) {
    const std::optional<FFmpeg::Tools> &tools = FFmpeg::tools();
    if (!tools) {
      ADD_FAILURE() << "ffmpeg is not on PATH";
      return {};
    }
    const test::ProcessResult decoded =
        test::runProgram(tools->ffmpeg, {"-v", "error", "-i", clip.string(), "-an", "-f",
                                         "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_FALSE(decoded.out.empty()) << clip;
    return decoded.out;
  }

  modelwriter::ScratchFolder scratch;
  test::LocalHub hub{(scratch / "hub").string()};
  fs::path talk = scratch / "talk.mp4";
};

// Without --caption-font the clip is drawn exactly as with the shipped bold cut named as a file,
// and not as with another typeface (so the comparison can tell faces apart at this size).
TEST_F(CaptionedTalk, BurnsWithTheShippedTypefaceByDefault) {
  const auto fonts = shippedFonts();
  if (!fonts)
    GTEST_SKIP() << "no fonts/ beside the test program: run Tools/caption-fonts, then build";
  const std::string byDefault = frames(burnHere());
  const std::string named =
      frames(burnHere({"--caption-font", (*fonts / ShippedTypeface::boldFile).string()}));
  ASSERT_FALSE(byDefault.empty());
  EXPECT_TRUE(byDefault == named) << "the default caption face is not the shipped bold cut";
  if (fs::exists(kDejaVuBold)) {
    EXPECT_FALSE(byDefault == frames(burnHere({"--caption-font", kDejaVuBold})))
        << "another typeface drew the same pixels";
  }
}

// `cmake --install` into a prefix puts the fonts beside the installed program, which then burns
// with them. The installed program reaches the public hub only, so the models come from the
// cache this test's build filled, and every proxy points at a closed local port: a request the
// cache should have made needless fails here instead of leaving the machine.
TEST_F(CaptionedTalk, TheInstalledProgramBurnsWithTheShippedTypeface) {
  const auto fonts = shippedFonts();
  if (!fonts)
    GTEST_SKIP() << "no fonts/ beside the test program: run Tools/caption-fonts, then build";
  const std::string built = frames(burnHere());
  ASSERT_FALSE(built.empty());

  const fs::path prefix = scratch / "prefix";
  const test::ProcessResult installed =
      test::runProgram(VKL_CMAKE_COMMAND, {"--install", VKL_BINARY_DIR, "--prefix", prefix.string(),
                                           "--component", "velkor"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const fs::path program = prefix / "bin" / "velkor";
  for (const std::string_view file : {ShippedTypeface::regularFile, ShippedTypeface::boldFile}) {
    SCOPED_TRACE(std::string(file));
    EXPECT_EQ(contentsOf(prefix / "bin" / ShippedTypeface::folderName / file),
              contentsOf(*fonts / file));
  }

  const std::string closed = "http://127.0.0.1:1";
  const fs::path clip = burn(program.string(), {},
                             {{"https_proxy", closed},
                              {"HTTPS_PROXY", closed},
                              {"http_proxy", closed},
                              {"HTTP_PROXY", closed},
                              {"ALL_PROXY", closed},
                              {"no_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt}});
  EXPECT_EQ(clip.parent_path(), scratch.path());
  EXPECT_TRUE(frames(clip) == built) << "the installed program drew other captions";
}

} // namespace
} // namespace shipped_typeface_tests
} // namespace vkl
