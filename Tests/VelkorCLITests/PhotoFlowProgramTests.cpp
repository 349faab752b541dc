// The photo flow steps through the test build of the program, with tiny photo and moderation
// models served by the local hub.
#include "GuardelModels/GuardelModels.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "LocalHub/LocalHub.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "TreeSnapshot/TreeSnapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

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
    testsupport::writeTinyLumek(scratch.path() / "lumek", lumekOptions);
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

  testsupport::TinyLumekOptions lumekOptions;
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

using RGB = std::array<std::uint8_t, 3>;

// A picture of the left colour on its left half and the right colour on its right half.
struct Shot {
  std::string name;
  RGB left;
  RGB right;
};

std::string pictureBytes(const Shot &shot) {
  testsupport::PNGImage image;
  image.width = 96;
  image.height = 64;
  image.colour = PNG_COLOR_TYPE_RGB;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const RGB &colour = x < image.width / 2 ? shot.left : shot.right;
      image.samples.insert(image.samples.end(), colour.begin(), colour.end());
    }
  const auto bytes = testsupport::png(image);
  return std::string(bytes.begin(), bytes.end());
}

std::string contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeBytes(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> linesStartingWith(const std::string &text, const std::string &start) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(start))
      lines.push_back(line);
  return lines;
}

std::set<std::string> namesIn(const fs::path &folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(folder, error))
    names.insert(entry.path().filename().string());
  return names;
}

struct stat statOf(const fs::path &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// The photo templates with a reading that sorts the tiny model's pictures: a white picture is a
// receipt, a blue one is taken by accident, and any two plain pictures lighter than 45 % grey
// are near-duplicates (the embedding centres each colour at 0.45, so theirs point the same way),
// the lighter one the better keeper.
class PhotoFlowTemplates : public PhotoFlowProgram {
protected:
  PhotoFlowTemplates() { lumekOptions = {.documentLabel = "receipt", .blueIsAccidental = true}; }
};

TEST_F(PhotoFlowTemplates, CopyOnlyTheSelectedPhotosAndOnlyWithApply) {
  const RGB white{250, 250, 250}, paper{235, 235, 235}, grey{128, 128, 128}, light{200, 200, 200},
      blue{0, 0, 255}, black{0, 0, 0};
  const struct {
    std::string flow;
    std::string folder;
    std::vector<Shot> shots; // in name order, as a folder lists them
    std::vector<std::string> copied;
  } cases[] = {
      // A grey photo and a blue screenshot are no receipts.
      {"find-receipts",
       "Receipts",
       {{"a-receipt.png", white, white},
        {"b-holiday.png", grey, grey},
        {"c-screen.png", blue, blue},
        {"d-receipt.png", paper, paper}},
       {"a-receipt.png", "d-receipt.png"}},
      // The blue shot is taken by accident; the dim one is a near-duplicate of the light one,
      // which keeps better; the half black, half white one is like neither.
      {"photo-keepers",
       "Keepers",
       {{"a-dim.png", grey, grey},
        {"b-light.png", light, light},
        {"c-pocket.png", blue, blue},
        {"d-split.png", black, white}},
       {"b-light.png", "d-split.png"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flow);
    const fs::path album = scratch.path() / ("album-" + c.flow);
    fs::create_directories(album);
    std::map<std::string, std::string> bytes;
    for (const Shot &shot : c.shots) {
      bytes[shot.name] = pictureBytes(shot);
      writeBytes(album / shot.name, bytes[shot.name]);
    }
    const fs::path target = album / c.folder;
    std::vector<std::string> planned, written;
    for (const std::string &name : c.copied) {
      planned.push_back("would copy " + (album / name).string() + " to " +
                        (target / name).string());
      written.push_back((target / name).string());
    }
    const auto before = testsupport::snapshot(album);

    // Without --apply: the plan, and not one change on disk. The remark is a note, which only a
    // terminal shows; the JSON document carries it.
    const auto plan = run({"flow", "run", c.flow, album.string()});
    ASSERT_EQ(plan.status, 0) << plan.err << plan.out;
    EXPECT_EQ(linesStartingWith(plan.out, "would "), planned) << plan.out;
    EXPECT_EQ(testsupport::snapshot(album), before);
    const auto planJSON = run({"flow", "run", c.flow, album.string(), "--json"});
    ASSERT_EQ(planJSON.status, 0) << planJSON.err << planJSON.out;
    const auto report = nlohmann::json::parse(planJSON.out);
    auto records = nlohmann::json::array();
    for (const std::string &name : c.copied)
      records.push_back({{"action", "copy"},
                         {"from", {{"file", (album / name).string()}}},
                         {"to", {{"file", (target / name).string()}}}});
    EXPECT_EQ(report["outputs"]["copy"], records) << planJSON.out;
    ASSERT_FALSE(report["steps"].empty()) << planJSON.out;
    auto copyStep = report["steps"].back();
    copyStep.erase("ms");
    EXPECT_EQ(copyStep, nlohmann::json::parse(R"({"id": "copy", "type": "copy", "status": "done",
                                                  "note": "pass --apply to copy these 2 files"})"))
        << planJSON.out;
    EXPECT_EQ(report["files"], nlohmann::json::array());
    EXPECT_EQ(testsupport::snapshot(album), before);

    // With --apply: the selected photos copied, every source left as it was.
    const auto applied = run({"flow", "run", c.flow, album.string(), "--apply", "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    EXPECT_EQ(nlohmann::json::parse(applied.out)["files"], nlohmann::json(written)) << applied.out;
    EXPECT_EQ(namesIn(target), std::set<std::string>(c.copied.begin(), c.copied.end()));
    for (const std::string &name : c.copied) {
      SCOPED_TRACE(name);
      EXPECT_EQ(contents(target / name), bytes[name]);
      const struct stat source = statOf(album / name), copy = statOf(target / name);
      EXPECT_EQ(copy.st_mode, source.st_mode);
      EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
      EXPECT_EQ(copy.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
    }
    auto sources = testsupport::snapshot(album);
    std::erase_if(sources, [&](const auto &entry) { return entry.first.starts_with(c.folder); });
    EXPECT_EQ(sources, before);
    for (const Shot &shot : c.shots)
      EXPECT_EQ(contents(album / shot.name), bytes[shot.name]) << shot.name;

    // Again: the copies are there with the same contents, so nothing is done at all.
    const auto done = testsupport::snapshot(album);
    const auto again = run({"flow", "run", c.flow, album.string(), "--apply", "--json"});
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_EQ(nlohmann::json::parse(again.out)["files"], nlohmann::json::array()) << again.out;
    EXPECT_EQ(testsupport::snapshot(album), done);

    // A copy changed since steps aside: it stays, and the photo goes in beside it.
    const std::string edited = "edited by hand";
    const fs::path first = target / c.copied.front();
    writeBytes(first, edited);
    const auto aside = run({"flow", "run", c.flow, album.string(), "--apply", "--json"});
    ASSERT_EQ(aside.status, 0) << aside.err << aside.out;
    const fs::path beside = target / (first.stem().string() + "-2" + first.extension().string());
    EXPECT_EQ(nlohmann::json::parse(aside.out)["files"], nlohmann::json({beside.string()}))
        << aside.out;
    EXPECT_EQ(contents(first), edited);
    EXPECT_EQ(contents(beside), bytes[c.copied.front()]);
    EXPECT_EQ(namesIn(target).size(), c.copied.size() + 1);

    // --force replaces nothing either: every file there before is there as it was.
    const auto beforeForce = testsupport::snapshot(album);
    const auto forced =
        run({"flow", "run", c.flow, album.string(), "--apply", "--force", "--json"});
    ASSERT_EQ(forced.status, 0) << forced.err << forced.out;
    const auto afterForce = testsupport::snapshot(album);
    for (const auto &[path, entry] : beforeForce)
      if (!fs::is_directory(album / path)) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(afterForce.contains(path));
        EXPECT_EQ(afterForce.at(path), entry);
      }
    EXPECT_EQ(contents(first), edited);
  }
}

// Cameras count their file names up again in every folder, so two receipts of one name are
// common: the second steps aside, and running the flow again copies neither once more.
TEST_F(PhotoFlowTemplates, ReceiptsOfOneNameFromTwoFoldersAreCopiedOnce) {
  const fs::path album = scratch.path() / "album";
  fs::create_directories(album / "2023");
  fs::create_directories(album / "2024");
  const std::string older = pictureBytes({"", {250, 250, 250}, {250, 250, 250}});
  const std::string newer = pictureBytes({"", {235, 235, 235}, {235, 235, 235}});
  writeBytes(album / "2023" / "IMG_0001.png", older);
  writeBytes(album / "2024" / "IMG_0001.png", newer);
  writeBytes(album / "2024" / "IMG_0002.png", pictureBytes({"", {128, 128, 128}, {128, 128, 128}}));
  const fs::path receipts = album / "Receipts";

  const auto first =
      run({"flow", "run", "find-receipts", album.string(), "--recursive", "--apply", "--json"});
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  EXPECT_EQ(nlohmann::json::parse(first.out)["files"],
            nlohmann::json(
                {(receipts / "IMG_0001.png").string(), (receipts / "IMG_0001-2.png").string()}))
      << first.out;
  EXPECT_EQ(contents(receipts / "IMG_0001.png"), older);
  EXPECT_EQ(contents(receipts / "IMG_0001-2.png"), newer);

  // The copies are inputs now too (the flow reads the album with its subfolders); they are
  // where they belong.
  const auto done = testsupport::snapshot(album);
  const auto again =
      run({"flow", "run", "find-receipts", album.string(), "--recursive", "--apply", "--json"});
  ASSERT_EQ(again.status, 0) << again.err << again.out;
  EXPECT_EQ(nlohmann::json::parse(again.out)["files"], nlohmann::json::array()) << again.out;
  EXPECT_EQ(testsupport::snapshot(album), done);
}

// A folder of photos often holds a file that is no picture after all: the flow goes on with the
// others and says which one it could not read.
TEST_F(PhotoFlowTemplates, APhotoThatCannotBeReadIsNamedAndNeverCopied) {
  const fs::path album = scratch.path() / "album";
  fs::create_directories(album);
  writeBytes(album / "a-receipt.png", pictureBytes({"", {250, 250, 250}, {250, 250, 250}}));
  writeBytes(album / "b-broken.jpg", "not a picture");
  const auto before = testsupport::snapshot(album);
  const auto plan = run({"flow", "run", "find-receipts", album.string(), "--json"});
  ASSERT_EQ(plan.status, 0) << plan.err << plan.out;
  const auto report = nlohmann::json::parse(plan.out);
  EXPECT_EQ(report["outputs"]["copy"].size(), 1u) << plan.out;
  ASSERT_EQ(report["steps"].size(), 4u) << plan.out;
  EXPECT_EQ(report["steps"][1]["note"], "1 of 2 items failed. The first error was could not read " +
                                            (album / "b-broken.jpg").string() + " as an image.")
      << plan.out;
  EXPECT_EQ(testsupport::snapshot(album), before);

  const auto applied = run({"flow", "run", "find-receipts", album.string(), "--apply", "--json"});
  ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
  EXPECT_EQ(nlohmann::json::parse(applied.out)["files"],
            nlohmann::json({(album / "Receipts" / "a-receipt.png").string()}));
  EXPECT_EQ(namesIn(album / "Receipts"), std::set<std::string>{"a-receipt.png"});
  EXPECT_EQ(contents(album / "b-broken.jpg"), "not a picture");
}

} // namespace
} // namespace vkl
