/*
 * Runs the public Lumek class from end to end on a picture drawn in code. The fixture writes a
 * tiny model to a scratch folder and offers it through a local hub, and Lumek downloads it into a
 * cache folder, loads it and analyses the picture. The hub counts its requests, which shows when a
 * download starts and that it happens once. The last test skips the hub and opens the model folder
 * directly.
 */
#include "ImageFixtures/ImageFixtures.hpp"
#include "LocalHub/LocalHub.hpp"
#include "Lumek/Lumek.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "JSON/JSON.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <thread>

namespace vkl {
namespace {

using lumek::Parts;

// A grey-blue photo with a skin-toned face blob (48 pixels, centred at (174, 174)) and a red
// square (80 pixels, centred at (540, 240)).
lumek::ImagePixels scene() {
  const int width = 768, height = 512;
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The ranges are half open: 150 up to 198 is 48 pixels with the middle at 174, and 500 up to
      // 580 is 80 pixels with the middle at 540. The positions expected in the tests come from
      // these numbers, so change both together.
      const bool face = x >= 150 && x < 198 && y >= 150 && y < 198;
      const bool person = x >= 500 && x < 580 && y >= 200 && y < 280;
      if (face)
        bytes.insert(bytes.end(), {225, 170, 120});
      else if (person)
        bytes.insert(bytes.end(), {230, 20, 20});
      else
        bytes.insert(bytes.end(), {100, 100, 110});
    }
  return lumek::ImagePixels::rgb(width, height, bytes);
}

// The size is taken from the pixels, so a picture stored on its side is written as 512 × 768. Only
// the EXIF block can then tell a reader to turn it.
testsupport::Bytes pngOf(const lumek::ImagePixels &pixels, const testsupport::Bytes &exif = {}) {
  return testsupport::png({.width = pixels.width(),
                           .height = pixels.height(),
                           .colour = PNG_COLOR_TYPE_RGB,
                           .samples = pixels.bytes(),
                           .exif = exif});
}

class LumekFacadeTests : public ::testing::Test {
protected:
  // Runs anew for each test with a new fixture, so request counts start at 0 and the cache folder
  // is empty.
  void SetUp() override {
    testsupport::writeTinyLumek(scratch_ / "model");
    hub_.addFolder("velkor-labs/lumek", "v1.0.0", (scratch_ / "model").string());
  }
  // Counts one file of the model, not the whole download, so 1 means that the model was fetched a
  // single time however many files it has.
  std::size_t modelFetches() const {
    return hub_.requestCount(
        test::LocalHub::filePath("velkor-labs/lumek", "v1.0.0", "lumek.mlmodelc/model.mil"));
  }
  // Must stay above hub_, whose initialiser uses this path. Members are destroyed in reverse
  // order, so the folder also outlives the hub.
  modelwriter::ScratchFolder scratch_;
  test::LocalHub hub_{(scratch_ / "hub").string()};
};

TEST_F(LumekFacadeTests, FindsTheFaceAndThePersonWhereTheyAreDrawn) {
  // Lumek is given a cache folder but no hub, so this object must live as long as the test makes
  // calls. Declared first, it is destroyed after lumek.
  test::DefaultHubScope useHub(hub_);
  Lumek lumek(std::nullopt, (scratch_ / "cache").string());
  EXPECT_FALSE(lumek.isDownloaded());
  EXPECT_EQ(hub_.requestCount(), 0u) << "creating the model fetches nothing";
  const std::string path = (scratch_ / "scene.png").string();
  testsupport::writeFile(path, pngOf(scene()));

  const Lumek::Analysis analysis = lumek.analyze(path, Lumek::Options(Parts::all, 20));
  EXPECT_TRUE(lumek.isDownloaded());
  EXPECT_EQ(analysis.model, "lumek@v1.0.0");
  EXPECT_EQ(analysis.kind, lumek::Tag("photo"));
  // The parts of an analysis are optional, so this stops the test before an absent one is
  // dereferenced.
  ASSERT_TRUE(analysis.people);
  ASSERT_EQ(analysis.people->size(), 1u);
  const lumek::Box person = analysis.people->at(0).box;
  // Boxes are fractions of the photo. 0.03 allows about 23 pixels across and 15 down; the face
  // below is held to 0.01, about 8 and 5 pixels.
  EXPECT_NEAR((person.x0 + person.x1) / 2, 540.0 / 768, 0.03);
  EXPECT_NEAR((person.y0 + person.y1) / 2, 240.0 / 512, 0.03);
  EXPECT_TRUE(analysis.pets->empty());
  // The red square is detected as a face too, but its crop is no face to the attribute heads.
  ASSERT_TRUE(analysis.faces);
  ASSERT_EQ(analysis.faces->size(), 1u);
  const lumek::Box face = analysis.faces->at(0).box;
  EXPECT_NEAR((face.x0 + face.x1) / 2, 174.0 / 768, 0.01);
  EXPECT_NEAR((face.y0 + face.y1) / 2, 174.0 / 512, 0.01);
  EXPECT_EQ(analysis.faces->at(0).landmarks.size(), 5u);
  EXPECT_EQ(analysis.crops->size(), 4u);
  EXPECT_TRUE(analysis.details->sharpness);

  // Later analyses reuse the loaded model.
  (void)lumek.analyze(scene(), Lumek::Options(Parts::photo, 0));
  EXPECT_EQ(modelFetches(), 1u);
}

TEST_F(LumekFacadeTests, APhotoStoredTurnedIsAnalysedUpright) {
  test::DefaultHubScope useHub(hub_);
  Lumek lumek(std::nullopt, (scratch_ / "cache").string());
  const lumek::ImagePixels upright = scene();
  // Stored turned counter-clockwise, with orientation 6 saying to turn it back.
  const lumek::ImagePixels stored = upright.oriented(8);
  testsupport::writeFile((scratch_ / "upright.png").string(), pngOf(upright));
  testsupport::writeFile((scratch_ / "turned.png").string(),
                         pngOf(stored, testsupport::exifWithOrientation(6)));
  const Lumek::Options options(Parts::all, 5);
  const auto a = lumek.analyze((scratch_ / "upright.png").string(), options);
  const auto b = lumek.analyze((scratch_ / "turned.png").string(), options);
  EXPECT_EQ(b.width, 768);
  EXPECT_EQ(b.height, 512);
  // Comparing the encoded text covers each encoded field at once and without tolerance. That is
  // possible because PNG is lossless and both files lead to identical pixels.
  EXPECT_EQ(JSONEncoder().encodeToString(a), JSONEncoder().encodeToString(b));
}

TEST_F(LumekFacadeTests, TwoConcurrentFirstAnalysesLoadOnce) {
  test::DefaultHubScope useHub(hub_);
  Lumek lumek(std::nullopt, (scratch_ / "cache").string());
  // Sized before the threads start, so the elements do not move and each thread writes to its own
  // without a lock.
  std::vector<std::optional<Lumek::Analysis>> results(2);
  {
    // A jthread joins when destroyed. Leaving this block therefore waits for both analyses, and
    // only then are the count and the results read.
    std::vector<std::jthread> threads;
    for (auto &result : results)
      threads.emplace_back(
          [&] { result = lumek.analyze(scene(), Lumek::Options(Parts::photo, 0)); });
  }
  EXPECT_EQ(modelFetches(), 1u);
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(results[0]->embedding, results[1]->embedding);
}

TEST_F(LumekFacadeTests, UnreadableImagesAndCancelledCallsLoadNothing) {
  test::DefaultHubScope useHub(hub_);
  Lumek lumek(std::nullopt, (scratch_ / "cache").string());
  std::ofstream(scratch_ / "notes.txt") << "not a photo";
  for (const auto &read : std::vector<std::function<void()>>{
           [&] { lumek.analyze((scratch_ / "notes.txt").string(), Lumek::Options(Parts::all, 1)); },
           [&] {
             // The temporary vector lives until the end of the whole call expression, so the span
             // stays valid while analyze runs.
             lumek.analyze(std::span<const std::uint8_t>(std::vector<std::uint8_t>{1, 2, 3}),
                           Lumek::Options(Parts::all, 1));
           }}) {
    try {
      read();
      ADD_FAILURE() << "analysed";
    } catch (const LumekError &error) {
      EXPECT_EQ(error.errorCase(), LumekError::Case::invalidImage);
    }
  }
  std::stop_source stop;
  // Stopping before the call leaves no race: the token is already set when analyze first looks at
  // it.
  stop.request_stop();
  EXPECT_THROW(lumek.analyze(scene(), Lumek::Options(Parts::all, 1), stop.get_token()),
               lumek::Cancelled);
  // Covers the three calls above: a bad picture or a cancelled call is turned down before any
  // download begins.
  EXPECT_EQ(hub_.requestCount(), 0u);

  // Loaded or not, a cancelled call gets the cancellation error.
  lumek.waitUntilLoaded();
  EXPECT_EQ(modelFetches(), 1u);
  EXPECT_THROW(lumek.analyze(scene(), Lumek::Options(Parts::all, 1), stop.get_token()),
               lumek::Cancelled);
}

TEST_F(LumekFacadeTests, AFacadeOverAssetsIsDownloadedAtOnce) {
  // No hub scope and no cache folder are needed, as the assets are read from the folder that SetUp
  // wrote.
  Lumek lumek(lumek::ModelAssets::lumek(StoredModel::platformLocal((scratch_ / "model").string())));
  EXPECT_TRUE(lumek.isDownloaded());
  EXPECT_EQ(Lumek::modelRepo(), "velkor-labs/lumek");
  EXPECT_EQ(Lumek::modelRevision(), "v1.0.0");
  const auto analysis = lumek.analyze(scene(), Lumek::Options(Parts::sharpness, 0));
  // Only the sharpness part was asked for, so the kind of the photo stays unset.
  EXPECT_FALSE(analysis.kind);
  EXPECT_TRUE(analysis.details->sharpness);
  // The photo-set questions are on the façade too.
  const std::vector<Lumek::Analysis> set{analysis, analysis};
  // The two entries are identical, so this also fixes the tie: the first index wins.
  EXPECT_EQ(Lumek::best(set), 0);
  EXPECT_EQ(Lumek::rank(analysis), lumek::rank(analysis));
  EXPECT_TRUE(Lumek::similar(analysis, set, 5).empty()); // no embeddings
  EXPECT_TRUE(Lumek::duplicates(set).empty());
}

} // namespace
} // namespace vkl
