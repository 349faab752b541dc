/*
 * Checks how Model::faces joins its two networks, using scripted sessions that return fixed
 * outputs and record their input. The photo goes to the detection session, each face found is cut
 * out as a square and given to the attribute session, and the raw heads become a FaceDetails. The
 * tests place faces by writing into detection maps, then compare the crop that was fed in and the
 * values read out. The rest covers the limit on faces, the is-a-face decision and outputs of the
 * wrong shape or value.
 */
#include "Lumek/LumekError.hpp"
#include "Lumek/Model.hpp"
#include "ScriptedSessions.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl::lumek {
namespace {

using test::ScriptedSession;
using test::values;
using Plane = Preprocess::Plane;

// The 768 pixel detection input at 4 pixels per cell.
constexpr std::int64_t kGrid = 192;
constexpr std::int64_t kCells = kGrid * kGrid;

// A photo whose bytes tell their position, 768 wide so the letterbox scale is 1.
Plane photo(std::int64_t width = 768, std::int64_t height = 384) {
  // Rows, then columns, then the three channels, the same order in which expectedInput reads them.
  // One pixel to the right changes a byte by 3 and one down by 5, so a crop that is slightly
  // misplaced gives a different input.
  Plane plane{width, height, 3, {}};
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x)
      for (std::int64_t k = 0; k < 3; ++k)
        plane.bytes.push_back(static_cast<std::uint8_t>((x * 3 + y * 5 + k * 50) % 256));
  return plane;
}

// Detection maps with faces placed by `face`: centre and size in letterbox pixels.
struct DetectMaps {
  // The sigmoid of -20 is about 2e-9, so a cell that no face was written to is not reported.
  std::vector<float> heat = std::vector<float>(kCells, -20.0f);
  std::vector<float> size = std::vector<float>(2 * kCells, 0.0f);
  std::vector<float> offset = std::vector<float>(2 * kCells, 0.0f);
  std::vector<float> landmarks = std::vector<float>(10 * kCells, 0.0f);

  // Splits the centre into a cell and a rest: (100, 50) is 25 and 12.5 cells, so column 25, row
  // 12, with offsets 0 and 0.5. The cast truncates, so centres must not be negative, and a second
  // face in the same cell replaces the first.
  void face(double cx, double cy, double width, double height, float heatValue = 3) {
    const auto x = static_cast<std::int64_t>(cx / 4), y = static_cast<std::int64_t>(cy / 4);
    const std::int64_t i = y * kGrid + x;
    heat[i] = heatValue;
    offset[i] = static_cast<float>(cx / 4 - static_cast<double>(x));
    offset[kCells + i] = static_cast<float>(cy / 4 - static_cast<double>(y));
    size[i] = static_cast<float>(std::log(width / 4));
    size[kCells + i] = static_cast<float>(std::log(height / 4));
    for (std::int64_t k = 0; k < 5; ++k) {
      // Distances are in box sides from the centre: landmark k lies 0.1k widths to the right and
      // 0.1 heights up.
      landmarks[2 * k * kCells + i] = 0.1f * static_cast<float>(k);
      landmarks[(2 * k + 1) * kCells + i] = -0.1f;
    }
  }

  // Uses the maps as they are at the time of the call. A change made later needs a new tensor put
  // into the result.
  std::map<std::string, Tensor> outputs() const {
    const auto map = [](const std::vector<float> &v, std::int64_t planes) {
      return Tensor::float32(v, {1, planes, kGrid, kGrid});
    };
    return {{"heatmap", map(heat, 1)},
            {"size", map(size, 2)},
            {"offset", map(offset, 2)},
            {"landmarks", map(landmarks, 10)}};
  }
};

// The values are picked to give simple results: a logit of 0 is a probability of 0.5, equal values
// share evenly, and 1000 against 0 tests a softmax that could overflow. The blink values lie just
// outside 0 to 1.
std::map<std::string, Tensor> attributes(float isFace = 2) {
  return {{"is_face", values({isFace})},
          {"is_real", values({0})},
          {"eyes_open", values({1})},
          {"blink", values({1.2f, -0.1f})},
          {"smile", values({-1})},
          {"mouth", values({0, 0})},
          {"expression", values({0, 0, 0})},
          {"looking", values({0})},
          {"occlusion", values({0, 100})},
          {"sharp", values({0})},
          {"lighting", values({1000, 0, 0})},
          {"keepsake", values({0})},
          {"pose", values({0.1f, -0.2f, 1})},
          {"quality", values({0})}};
}

// Keeps its own pointers to the sessions held by the model, so a test can read call counts and the
// last input after a run.
struct Fixture {
  std::shared_ptr<ScriptedSession> detect;
  std::shared_ptr<ScriptedSession> analyze;
  Model model;
};

Fixture fixture(const DetectMaps &maps, std::map<std::string, Tensor> faceOutputs = attributes()) {
  auto detect = std::make_shared<ScriptedSession>(maps.outputs());
  auto analyze = std::make_shared<ScriptedSession>(std::move(faceOutputs));
  Model model(ModelAssets({{"faces_detect", detect}, {"faces_analyze", analyze}},
                          test::bytesOf(testsupport::tinyLumekMeta())));
  return {detect, analyze, std::move(model)};
}

// The 128² input the attribute heads must see for the crop square at left, top of that size.
std::vector<float> expectedInput(const Plane &plane, std::int64_t left, std::int64_t top,
                                 std::int64_t side) {
  // Starts as zeros, so the pixels skipped below stay black where the square leaves the photo.
  Plane crop{side, side, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(side * side * 3))};
  for (std::int64_t y = 0; y < side; ++y)
    for (std::int64_t x = 0; x < side; ++x) {
      const std::int64_t sx = left + x, sy = top + y;
      if (sx < 0 || sy < 0 || sx >= plane.width || sy >= plane.height)
        continue;
      for (std::int64_t k = 0; k < 3; ++k)
        crop.bytes[(y * side + x) * 3 + k] = plane.bytes[(sy * plane.width + sx) * 3 + k];
    }
  // Goes through the same resize and tensor steps as the model input, which lets the tests compare
  // floats exactly.
  return *Preprocess::tensor(Preprocess::resize(crop, 128, 128, Preprocess::Filter::bilinear))
              .float32Values();
}

TEST(LumekFacesTests, DescribesEachFaceOnItsCropSquare) {
  DetectMaps maps;
  maps.face(100, 50, 40, 20);
  Fixture f = fixture(maps);
  const Plane plane = photo();
  const auto faces = f.model.faces(plane, 5);
  EXPECT_EQ(f.detect->lastShape(), (std::vector<std::int64_t>{1, 3, 768, 768}));
  ASSERT_EQ(faces.size(), 1u);
  // Half side 0.7 × 40 = 28: across 72 to 128, down 22 to 78.
  EXPECT_EQ(f.analyze->lastShape(), (std::vector<std::int64_t>{1, 3, 128, 128}));
  // The square is built on the longer side, 40, not on the height of 20, and its side is 2 × 28 =
  // 56.
  EXPECT_EQ(f.analyze->lastInput(), expectedInput(plane, 72, 22, 56));

  const FaceDetails &face = faces[0];
  // Across is divided by 768 and down by 384, the sides of the photo and not of the square
  // letterbox.
  EXPECT_NEAR(face.box.x0, 80.0 / 768, 1e-6);
  EXPECT_NEAR(face.box.x1, 120.0 / 768, 1e-6);
  EXPECT_NEAR(face.box.y0, 40.0 / 384, 1e-6);
  EXPECT_NEAR(face.box.y1, 60.0 / 384, 1e-6);
  EXPECT_NEAR(face.confidence, 1 / (1 + std::exp(-3.0)), 1e-9);
  ASSERT_EQ(face.landmarks.size(), 5u);
  // Landmark 2 is 0.2 × 40 = 8 pixels right of the centre and 0.1 × 20 = 2 above it, so at (108,
  // 48).
  EXPECT_NEAR(face.landmarks[2].x, (100 + 40 * 0.2) / 768, 1e-6);
  EXPECT_NEAR(face.landmarks[2].y, (50 - 20 * 0.1) / 384, 1e-6);
  EXPECT_NEAR(face.isFace, 1 / (1 + std::exp(-2.0)), 1e-12);
  EXPECT_EQ(face.isReal, 0.5);
  // Blink is read as a plain score cut to 0 to 1: 1.2 becomes 1 and -0.1 becomes 0. A sigmoid
  // would give neither.
  EXPECT_EQ(face.blink, (ScoreMap{{"left", 1}, {"right", 0}}));
  EXPECT_EQ(face.mouth, (ScoreMap{{"closed", 0.5}, {"open", 0.5}}));
  EXPECT_EQ(face.lighting, (ScoreMap{{"even", 1}, {"harsh", 0}, {"dim", 0}}));
  // Each occlusion has its own sigmoid. A softmax over {0, 100} would push the glasses to 0.
  EXPECT_EQ(face.occlusion.at("glasses"), 0.5);
  EXPECT_NEAR(face.occlusion.at("mask"), 1, 1e-12);
  // The pose heads are in units of 45 degrees: 0.1 is 4.5, -0.2 is -9 and 1 is 45.
  EXPECT_NEAR(face.pose.yaw, 4.5, 1e-5);
  EXPECT_NEAR(face.pose.pitch, -9, 1e-5);
  EXPECT_NEAR(face.pose.roll, 45, 1e-5);
}

TEST(LumekFacesTests, ACornerCropIsBlackOutsideThePhoto) {
  DetectMaps maps;
  maps.face(10, 10, 40, 40);
  Fixture f = fixture(maps);
  const Plane plane = photo();
  ASSERT_EQ(f.model.faces(plane, 1).size(), 1u);
  // Half side 28 around (10, 10): from −18 to 38 both ways.
  EXPECT_EQ(f.analyze->lastInput(), expectedInput(plane, -18, -18, 56));
  // The first value lies outside the photo, so black has to reach the network as exactly 0.
  EXPECT_EQ(f.analyze->lastInput()[0], 0.0f);
}

TEST(LumekFacesTests, TheLimitAndTheConfidenceBoundTheDescriptions) {
  DetectMaps maps;
  maps.face(100, 100, 40, 40, 3);
  maps.face(400, 200, 40, 40, 2);
  maps.face(600, 300, 40, 40, -1); // probability 0.27, below 0.3
  struct Case {
    std::int64_t limit;
    int described;
  };
  // With a limit of 0 detection still runs, but no crop is described. With 5, the two faces above
  // the confidence bound are described and the third is not.
  for (const Case &c : {Case{0, 0}, Case{1, 1}, Case{5, 2}}) {
    SCOPED_TRACE(c.limit);
    // New sessions for each case, so the call counts start at 0.
    Fixture f = fixture(maps);
    const auto faces = f.model.faces(photo(), c.limit);
    EXPECT_EQ(f.detect->calls, 1);
    EXPECT_EQ(f.analyze->calls, c.described);
    ASSERT_EQ(faces.size(), static_cast<std::size_t>(c.described));
    if (!faces.empty()) {
      // The sigmoid of 3 is about 0.953 and that of 2 about 0.881, so only the stronger face
      // passes.
      EXPECT_GT(faces[0].confidence, 0.95); // most confident first
    }
  }
}

TEST(LumekFacesTests, IsFaceIsReadFirstAndDecidesAlone) {
  struct Case {
    const char *name;
    float logit;
    bool described;
  };
  // The bound is a probability of 0.5, itself included; -0.01 gives about 0.4975.
  const Case cases[] = {{"logit 0 is a face", 0, true}, {"logit -0.01 is not", -0.01f, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DetectMaps maps;
    maps.face(200, 200, 40, 40);
    auto outputs = attributes(c.logit);
    if (!c.described) {
      // Malformed heads of a non-face are never read.
      outputs.insert_or_assign("pose", values({0}));
      // For a described face, a smile of two values is an error, as MalformedOutputsFail shows.
      // Here the face is dropped before that head is looked at.
      outputs.insert_or_assign("smile", values({std::nanf(""), 3}));
    }
    Fixture f = fixture(maps, outputs);
    const auto faces = f.model.faces(photo(), 3);
    EXPECT_EQ(faces.size(), c.described ? 1u : 0u);
    if (c.described) {
      EXPECT_EQ(faces[0].isFace, 0.5);
    }
  }
}

TEST(LumekFacesTests, MalformedOutputsFail) {
  struct Case {
    const char *name;
    // Gets the maps along with the finished outputs of both sessions. Editing the maps alone has
    // no effect, so a case that does so also puts in a new tensor.
    std::function<void(DetectMaps &, std::map<std::string, Tensor> &,
                       std::map<std::string, Tensor> &)>
        change;
  };
  const Case cases[] = {
      {"a heat map of three dimensions",
       [](DetectMaps &m, auto &detect, auto &) {
         detect.insert_or_assign("heatmap", Tensor::float32(m.heat, {1, kGrid, kGrid}));
       }},
      {"a landmark map one plane short",
       [](DetectMaps &m, auto &detect, auto &) {
         detect.insert_or_assign(
             "landmarks",
             Tensor::float32(std::vector<float>(m.landmarks.begin(), m.landmarks.end() - kCells),
                             {1, 9, kGrid, kGrid}));
       }},
      {"a NaN offset",
       [](DetectMaps &m, auto &detect, auto &) {
         // Cell 5 holds no face, so the map is checked as a whole and not just where it is read.
         m.offset[5] = std::nanf("");
         detect.insert_or_assign("offset", Tensor::float32(m.offset, {1, 2, kGrid, kGrid}));
       }},
      {"a pose of two values",
       [](DetectMaps &, auto &, auto &faces) {
         faces.insert_or_assign("pose", values({0, 0}));
       }},
      {"a smile of two values",
       [](DetectMaps &, auto &, auto &faces) {
         faces.insert_or_assign("smile", values({0, 0}));
       }},
      {"no lighting", [](DetectMaps &, auto &, auto &faces) { faces.erase("lighting"); }},
      {"a square wider than 8 photo sides",
       [](DetectMaps &m, auto &detect, auto &) {
         // Row 25, column 25, where the face at (100, 100) is. 2000 cells are 8000 pixels, and the
         // crop square of 1.4 × 8000 = 11200 is past 8 × 768 = 6144.
         m.size[100 / 4 * kGrid + 100 / 4] = std::log(2000.0f);
         detect.insert_or_assign("size", Tensor::float32(m.size, {1, 2, kGrid, kGrid}));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DetectMaps maps;
    maps.face(100, 100, 40, 40);
    auto detect = maps.outputs();
    auto faces = attributes();
    c.change(maps, detect, faces);
    auto detectSession = std::make_shared<ScriptedSession>(detect);
    const Model model(ModelAssets({{"faces_detect", detectSession},
                                   {"faces_analyze", std::make_shared<ScriptedSession>(faces)}},
                                  test::bytesOf(testsupport::tinyLumekMeta())));
    try {
      model.faces(photo(), 3);
      ADD_FAILURE() << "described";
    } catch (const LumekError &error) {
      EXPECT_EQ(error.errorCase(), LumekError::Case::predictionFailed);
    }
  }
}

} // namespace
} // namespace vkl::lumek
