// The photo flow steps through the test build of the program, with tiny photo and moderation
// models served by the local hub.
#include "GuardelModels/GuardelModels.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "LocalHub/LocalHub.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <filesystem>
#include <fstream>

namespace vkl {
namespace {

using test::LocalHub;
using test::runProgram;
namespace fs = std::filesystem;

std::string writePNG(const fs::path &path, int width, int height, std::uint8_t level) {
  testsupport::PNGImage image;
  image.width = width;
  image.height = height;
  image.colour = PNG_COLOR_TYPE_RGB;
  image.samples.assign(static_cast<std::size_t>(width * height * 3), level);
  testsupport::writeFile(path.string(), testsupport::png(image));
  return path.string();
}

std::string writeText(const fs::path &path, const std::string &text) {
  std::ofstream(path) << text;
  return path.string();
}

class PhotoFlowProgram : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::writeTinyLumek(scratch.path() / "lumek");
    testsupport::writeTinyGuardel(scratch.path() / "guardel" / "guardel.mlmodelc");
    hub.addFolder("velkor-labs/lumek", "v1.0.0", (scratch.path() / "lumek").string());
    hub.addFolder("velkor-labs/guardel", "v1.0.0", (scratch.path() / "guardel").string());
  }

  test::ProcessResult run(const std::vector<std::string> &arguments) {
    return runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                      {{"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"NO_COLOR", "1"}});
  }

  modelwriter::ScratchFolder scratch;
  LocalHub hub{(scratch.path() / "hub").string()};
};

TEST_F(PhotoFlowProgram, PhotosThroughLumekIntoATable) {
  const std::string flow = writeText(scratch.path() / "read.flow", "flow: 1\nsteps:\n"
                                                                   "  - type: photos\n"
                                                                   "  - type: lumek\n"
                                                                   "  - type: table\n"
                                                                   "    uses:\n"
                                                                   "      a: photos.photos\n"
                                                                   "      b: lumek.type\n"
                                                                   "      c: lumek.people\n");
  const std::string white = writePNG(scratch.path() / "white.png", 96, 64, 250);
  const std::string grey = writePNG(scratch.path() / "grey.png", 64, 96, 128);
  const auto result = run({"flow", "run", flow, white, grey, "--json"});
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  const auto report = nlohmann::json::parse(result.out);
  // A white picture reads as a document, a grey one as a photo (see the tiny model); plain
  // colour shows no person.
  EXPECT_EQ(report["outputs"]["table"],
            nlohmann::json::parse(R"([{"a": {"image": ")" + white + R"("}, "b": "document", "c": 0},
                                      {"a": {"image": ")" +
                                  grey + R"("}, "b": "photo", "c": 0}])"))
      << report.dump();
  EXPECT_GT(hub.requestCount(), 0u);
}

TEST_F(PhotoFlowProgram, APhotoThroughGuardelIntoATable) {
  const std::string flow = writeText(scratch.path() / "safe.flow", "flow: 1\nsteps:\n"
                                                                   "  - type: image\n"
                                                                   "  - type: guardel\n"
                                                                   "  - type: table\n"
                                                                   "    uses:\n"
                                                                   "      a: guardel.safe\n"
                                                                   "      b: guardel.score\n"
                                                                   "      c: guardel.image\n");
  const std::string photo = writePNG(scratch.path() / "photo.png", 64, 64, 200);
  const auto result = run({"flow", "run", flow, photo, "--json"});
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  const auto table = nlohmann::json::parse(result.out)["outputs"]["table"];
  ASSERT_EQ(table.size(), 1u) << result.out;
  const auto &row = table[0];
  // The step scores as the guardel command does, at the default threshold.
  const auto direct = run({"guardel", photo, "--json"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  const auto document = nlohmann::json::parse(direct.out);
  ASSERT_TRUE(row.contains("b")) << row.dump();
  EXPECT_NEAR(row["b"].get<double>(), document["score"].get<double>(), 0.005)
      << row.dump() << direct.out;
  EXPECT_EQ(row["a"], row["b"].get<double>() < 0.5) << row.dump();
  EXPECT_EQ(row["c"], nlohmann::json({{"image", photo}}));

  const auto refused = run({"flow", "run", flow, photo, "--set", "guardel.threshold=1.01"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE((refused.out + refused.err).find("threshold must be between 0 and 1."),
            std::string::npos)
      << refused.out << refused.err;
}

TEST_F(PhotoFlowProgram, ReadtextWithoutEnglishDataIsRefusedBeforeAnyStep) {
  const std::string flow = writeText(scratch.path() / "text.flow", "flow: 1\nsteps:\n"
                                                                   "  - type: image\n"
                                                                   "  - type: readtext\n"
                                                                   "  - type: view\n");
  const std::string photo = writePNG(scratch.path() / "photo.png", 8, 8, 200);
  fs::create_directories(scratch.path() / "no-data");
  for (const char *command : {"check", "run"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> arguments{"flow", command, flow};
    if (std::string(command) == "run")
      arguments.push_back(photo);
    const auto result = runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                                   {{"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
                                    {"TESSDATA_PREFIX", (scratch.path() / "no-data").string()},
                                    {"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE((result.out + result.err)
                  .find("readtext: readtext needs Tesseract's English data (tesseract-ocr-eng)."),
              std::string::npos)
        << result.out << result.err;
  }
}

} // namespace
} // namespace vkl
