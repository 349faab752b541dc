/*
 * Runs the real model code on a tiny model written to a scratch folder, with drawn pictures whose
 * right answers are known. The suite writes and loads the model once, and the tests share it. Some
 * go through the whole photo path, others run one named function and decode its raw maps into
 * boxes, so shapes, coordinate units and decoding are checked together.
 */
#include "Lumek/Decode.hpp"
#include "Lumek/Model.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl::lumek {
namespace {

using Plane = Preprocess::Plane;

struct Colour {
  std::uint8_t r, g, b;
};

// A width × height picture of `background` with a soft diagonal shade, and a `square` of side
// `side` whose top-left corner is at (x, y).
Plane picture(std::int64_t width, std::int64_t height, Colour background, Colour square = {},
              std::int64_t x = 0, std::int64_t y = 0, std::int64_t side = 0) {
  // Bytes are stored row by row with the three channels of a pixel side by side, so y has to be
  // the outer loop.
  Plane plane{width, height, 3, {}};
  for (std::int64_t py = 0; py < height; ++py)
    for (std::int64_t px = 0; px < width; ++px) {
      // The far edges are excluded, so the default side of 0 draws no square.
      const bool inside = px >= x && px < x + side && py >= y && py < y + side;
      // The shade runs from 0 to 19 and is then moved to -10 to 9. Bright colours would wrap round
      // without the clamp: 250 + 9 becomes 255. The square keeps its exact colour.
      const int shade = static_cast<int>(20 * (px + py) / (width + height));
      const Colour c = inside ? square : background;
      for (std::uint8_t v : {c.r, c.g, c.b})
        plane.bytes.push_back(
            inside ? v : static_cast<std::uint8_t>(std::clamp(v + shade - 10, 0, 255)));
    }
  return plane;
}

class TinyLumekTests : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The files must be written before the model is loaded from that folder.
    scratch_ = new modelwriter::ScratchFolder();
    testsupport::writeTinyLumek(scratch_->path());
    model_ = new Model(ModelAssets::lumek(StoredModel::platformLocal(scratch_->path().string())));
  }
  static void TearDownTestSuite() {
    // The model goes first, while the folder it was loaded from still exists.
    delete model_;
    delete scratch_;
  }
  static modelwriter::ScratchFolder *scratch_;
  static Model *model_;
};

modelwriter::ScratchFolder *TinyLumekTests::scratch_ = nullptr;
Model *TinyLumekTests::model_ = nullptr;

TEST_F(TinyLumekTests, TheKindFollowsTheColourOfThePicture) {
  struct Case {
    const char *name;
    Colour colour;
    const char *kind;
  };
  const Case cases[] = {
      {"white", {250, 250, 250}, "document"},
      {"blue", {20, 40, 230}, "screenshot"},
      {"grey", {120, 120, 120}, "photo"},
      {"red", {220, 30, 30}, "photo"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const PhotoResult result = model_->photo(picture(400, 300, c.colour));
    EXPECT_EQ(model_->kind(result.photo), Tag(c.kind));
    EXPECT_TRUE(model_->scores(result.photo));
    // The tiny model says every picture is upright.
    EXPECT_FALSE(Model::rotation({{Tag("rotated"), 0.1}}, result.outputs));
  }
}

TEST_F(TinyLumekTests, ACopyIsANearDuplicate) {
  const Plane original = picture(400, 300, {90, 140, 60}, {230, 180, 40}, 40, 50, 120);
  // Twice the size with the same proportions, so only the resampling differs between the two.
  const Plane larger = Preprocess::resize(original, 800, 600, Preprocess::Filter::bicubic);
  const Plane other = picture(400, 300, {40, 60, 200}, {250, 250, 250}, 250, 150, 100);
  const auto a = model_->photo(original).photo.embedding;
  const auto b = model_->photo(larger).photo.embedding;
  const auto c = model_->photo(other).photo.embedding;
  // An embedding has length 1, which makes the dot products below cosine similarities.
  EXPECT_NEAR(dotProduct(a, a), 1.0, 1e-4);
  EXPECT_GT(dotProduct(a, b), 0.99);
  EXPECT_LT(dotProduct(a, c), 0.9);
}

TEST_F(TinyLumekTests, ThePersonMapPeaksOnARedSquare) {
  // A red square of 64 pixels with its centre at (208, 144) in a 384 square.
  const Plane plane = picture(384, 384, {100, 100, 100}, {230, 20, 20}, 176, 112, 64);
  // The names asked for are the keys under which the outputs are read below.
  const auto outputs =
      model_->run("spatial", plane,
                  {"subject", "person_heatmap", "person_size", "person_offset", "pet_heatmap",
                   "pet_size", "pet_offset", "shot_logits", "crop_scores"});
  EXPECT_EQ(Model::floats(outputs, "subject").size(), 4096u);
  EXPECT_EQ(Model::floats(outputs, "pet_heatmap").size(), 2u * 48 * 48);
  // These lengths must match the lists in the sidecar, since a position in the output stands for
  // an entry there.
  EXPECT_EQ(Model::floats(outputs, "shot_logits").size(), model_->meta().labels.shot.size());
  EXPECT_EQ(Model::floats(outputs, "crop_scores").size(), model_->meta().cropCandidates.size());
  // The maps have 48 × 48 cells: 2304 values for the heatmap and twice that for size and offset.
  // The decoded boxes are fractions of the picture, so the centre is expected at 208 / 384 ≈ 0.54.
  // The tolerance of 0.03 is about 11 pixels, or one and a half cells.
  const auto boxes =
      Decode::nms(Decode::boxes(Model::floats(outputs, "person_heatmap", 2304),
                                Model::floats(outputs, "person_size", 4608),
                                Model::floats(outputs, "person_offset", 4608), 1, 48, 48),
                  model_->meta().person.nmsIoU, model_->meta().person.nmsContain, 0.5);
  ASSERT_FALSE(boxes.empty());
  EXPECT_GT(boxes[0].confidence, 0.9);
  EXPECT_NEAR((boxes[0].x0 + boxes[0].x1) / 2, 208.0 / 384, 0.03);
  EXPECT_NEAR((boxes[0].y0 + boxes[0].y1) / 2, 144.0 / 384, 0.03);
  ASSERT_GE(boxes.size(), 1u);
  // Weaker boxes may remain after the suppression, but they must stay under the sidecar's
  // threshold so that one person is found.
  for (std::size_t i = 1; i < boxes.size(); ++i)
    EXPECT_LT(boxes[i].confidence, model_->meta().person.threshold);
}

TEST_F(TinyLumekTests, TheFaceMapPeaksOnAWarmBlob) {
  // A skin-toned square of 40 pixels centred at (500, 300) in a 768 square.
  const Plane plane = picture(768, 768, {110, 110, 120}, {225, 170, 120}, 480, 280, 40);
  const auto outputs =
      model_->run("faces_detect", plane, {"heatmap", "size", "offset", "landmarks"});
  // One cell covers 4 pixels, 768 / 192, which is the step passed to the decoder below.
  EXPECT_EQ(outputs.at("heatmap").shape(), (std::vector<std::int64_t>{1, 1, 192, 192}));
  const auto faces =
      Decode::nms(Decode::faces(Model::floats(outputs, "heatmap"), Model::floats(outputs, "size"),
                                Model::floats(outputs, "offset"),
                                Model::floats(outputs, "landmarks"), 192, 192, 4),
                  0.4, std::nullopt, 0.5);
  ASSERT_FALSE(faces.empty());
  EXPECT_GT(faces[0].confidence, 0.9);
  // Face boxes come out in pixels, not in fractions like the person boxes. The tolerance of 8 is
  // two cells.
  EXPECT_NEAR((faces[0].x0 + faces[0].x1) / 2, 500, 8);
  EXPECT_NEAR((faces[0].y0 + faces[0].y1) / 2, 300, 8);
  EXPECT_EQ(faces[0].landmarks.size(), 5u);
  for (std::size_t i = 1; i < faces.size(); ++i)
    EXPECT_LT(faces[i].confidence, 0.3);

  // The skin tone is a face to the attribute heads; pure red is not.
  const auto skin = model_->run("faces_analyze", picture(128, 128, {225, 170, 120}), {"is_face"});
  // The output is a raw score, so its sign gives the answer.
  EXPECT_GT(Model::floats(skin, "is_face", 1)[0], 0);
  const auto red = model_->run("faces_analyze", picture(128, 128, {230, 20, 20}), {"is_face"});
  EXPECT_LT(Model::floats(red, "is_face", 1)[0], 0);
}

TEST_F(TinyLumekTests, SharpnessFollowsTheGradientEnergy) {
  // Columns alternate in pairs, two dark and two bright, which puts strong edges across the whole
  // picture.
  Plane stripes{400, 300, 3, {}};
  for (std::int64_t y = 0; y < 300; ++y)
    for (std::int64_t x = 0; x < 400; ++x)
      for (int k = 0; k < 3; ++k)
        stripes.bytes.push_back((x / 2) % 2 ? 230 : 20);
  const Sharpness sharp = model_->sharpness(stripes);
  const Sharpness smooth = model_->sharpness(picture(400, 300, {128, 128, 128}));
  EXPECT_GT(sharp.score, 0.9);
  EXPECT_LT(smooth.score, 0.2);
  // The map keeps the 4:3 shape of the photo; with a width of 32, a 16:9 photo gives 32 × 9 / 16 =
  // 18 rows.
  EXPECT_EQ(sharp.blurMap.width, 32);
  EXPECT_EQ(sharp.blurMap.height, 24);
  // The map measures blur, so it runs against the score: the sharper picture has the lower value.
  EXPECT_LT(sharp.blurMap(5, 5), smooth.blurMap(5, 5));
  // A 16:9 photo gets its own map size.
  EXPECT_EQ(model_->sharpness(picture(320, 180, {128, 128, 128})).blurMap.height, 18);
}

} // namespace
} // namespace vkl::lumek
