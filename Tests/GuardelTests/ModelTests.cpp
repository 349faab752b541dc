/*
 * Tests how Model turns an image into region scores: it cuts crops for the chosen quality, runs
 * the session once per crop and keeps the largest value of each region. Scripted sessions supply
 * exact outputs to check the merging, the number of calls and the refusal of bad tensors. The last
 * two tests load a tiny model from disk, so that output names and real crops are covered as well.
 */
#include "Guardel/GuardelError.hpp"
#include "Guardel/Model.hpp"
#include "Guardel/Preprocess.hpp"
#include "GuardelModels/GuardelModels.hpp"
#include "Inference/InferenceError.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "TinySessions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::guardel {
namespace {

using test::ScriptedSession;

// Gives each channel its own gradient, so that crops from different places differ. For example, x
// = 60 and y = 20 give 300 % 256 = 44, then 220, then 100.
ImagePixels pattern(int width, int height) {
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      bytes.insert(bytes.end(),
                   {static_cast<std::uint8_t>(x * 5 % 256), static_cast<std::uint8_t>(y * 11 % 256),
                    static_cast<std::uint8_t>((x + 2 * y) % 256)});
  return ImagePixels::rgb(width, height, bytes);
}

// Turns an input tensor back into crop bytes. This works only because the model is fed whole
// values from 0 to 255; if the input were scaled to 0 to 1, nearly everything would truncate to 0
// and match no crop.
std::vector<std::uint8_t> cropOf(const Tensor &image) {
  const std::vector<float> values = *image.float32Values();
  return std::vector<std::uint8_t>(values.begin(), values.end());
}

// The maxima sit in rows 3, 1, 6 and 7 for the first four regions, so skipping a crop or keeping
// just the last answer would show. In the sexAct column the largest value is 0 among negatives,
// which a maximum by magnitude would get wrong.
TEST(GuardelModelTests, AccurateTakesEachRegionsMaximumOverEightCrops) {
  const ImagePixels pixels = pattern(300, 200);
  const auto crops = Preprocess::crops(pixels, Quality::accurate);
  // Row i answers crop i; each region's maximum comes from another crop.
  const std::vector<std::vector<float>> rows = {
      {0.1f, 0.0f, 0.0f, 0.0f, 0.0f},  {0.0f, 0.7f, 0.0f, 0.0f, 0.0f},
      {0.0f, 0.0f, 0.2f, 0.0f, -0.5f}, {0.9f, 0.0f, 0.0f, 0.0f, -0.4f},
      {0.0f, 0.0f, 0.0f, 0.3f, -0.3f}, {0.0f, 0.6f, 0.0f, 0.0f, -0.2f},
      {0.0f, 0.0f, 0.8f, 0.0f, -0.1f}, {0.0f, 0.0f, 0.0f, 1.4f, -0.05f},
  };
  auto session = std::make_shared<ScriptedSession>([&](const Tensor &image) {
    EXPECT_EQ(image.shape(), (std::vector<int64_t>{1, 384, 384, 3}));
    const std::vector<std::uint8_t> crop = cropOf(image);
    // Finds the crop by its content, so the test does not depend on the order in which the model
    // runs them. The crops must differ, since the first match wins.
    for (std::size_t i = 0; i < crops.size(); ++i)
      if (crops[i] == crop)
        return std::vector<Tensor>{Tensor::float32(rows[i], {5})};
    ADD_FAILURE() << "an input that is none of the crops";
    return std::vector<Tensor>{};
  });
  const Regions regions = Model(session).regions(pixels, Quality::accurate);
  EXPECT_EQ(session->calls, 8);
  // The expected values are float literals because the scores are widened from float: 0.9f as a
  // double is not 0.9.
  EXPECT_DOUBLE_EQ(regions.nipples, 0.9f);
  EXPECT_DOUBLE_EQ(regions.genitals, 0.7f);
  EXPECT_DOUBLE_EQ(regions.buttocks, 0.8f);
  EXPECT_DOUBLE_EQ(regions.nude, 1.4f); // no clamping
  EXPECT_DOUBLE_EQ(regions.sexAct, 0.0f);
}

TEST(GuardelModelTests, FastRunsOnePredictionAndKeepsItsValues) {
  auto session = std::make_shared<ScriptedSession>([](const Tensor &) {
    return std::vector<Tensor>{Tensor::float32(std::vector<float>{0.5f, -1, 2, 0, 0.25f}, {5})};
  });
  const Regions regions = Model(session).regions(pattern(20, 10), Quality::fast);
  EXPECT_EQ(session->calls, 1);
  // These values are exact in both float and double, so plain equality works. The -1 and 2 also
  // show that values outside 0 to 1 pass through.
  EXPECT_EQ(regions, (Regions{0.5, -1, 2, 0, 0.25}));
}

// Each case breaks one rule: the count, the element type, finiteness or the presence of an output.
// Finiteness is not a range check, since 1.4 is accepted above.
TEST(GuardelModelTests, OutputsThatAreNotFiveFiniteFloatsFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<Tensor> outputs;
  };
  const Case cases[] = {
      {"six values", {Tensor::float32(std::vector<float>{0, 0, 0, 0, 0, 0}, {6})}},
      {"four values", {Tensor::float32(std::vector<float>{0, 0, 0, 0}, {4})}},
      {"int32", {Tensor::int32(std::vector<int32_t>{0, 0, 0, 0, 0}, {5})}},
      {"a NaN", {Tensor::float32(std::vector<float>{0, nan, 0, 0, 0}, {5})}},
      {"infinity",
       {Tensor::float32(std::vector<float>{0, 0, std::numeric_limits<float>::infinity(), 0, 0},
                        {5})}},
      {"nothing returned", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<ScriptedSession>([&](const Tensor &) { return c.outputs; });
    try {
      Model(session).regions(pattern(20, 10), Quality::balanced);
      ADD_FAILURE() << "scored";
    } catch (const GuardelError &error) {
      EXPECT_EQ(error.errorCase(), GuardelError::Case::predictionFailed);
    }
  }
}

TEST(GuardelModelTests, AModelWithoutScoresFailsWithTheSessionsError) {
  modelwriter::ScratchFolder scratch;
  testsupport::TinyGuardel tiny;
  // Renames the output, so the session cannot find 'scores'. Its InferenceError must reach the
  // caller as it is and not be turned into a GuardelError.
  tiny.outputName = "logits";
  testsupport::writeTinyGuardel(scratch / "guardel.mlmodelc", tiny);
  const Model model(inferenceSession((scratch / "guardel.mlmodelc").string()));
  try {
    model.regions(pattern(20, 10), Quality::fast);
    ADD_FAILURE() << "scored";
  } catch (const InferenceError &error) {
    EXPECT_NE(std::string(error.what()).find("the model returned no 'scores'"), std::string::npos)
        << error.what();
  }
}

TEST(GuardelModelTests, TheTinyModelSeesARedSquareOnlyInCropsThatHoldIt) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeTinyGuardel(scratch / "guardel.mlmodelc");
  const Model model(inferenceSession((scratch / "guardel.mlmodelc").string()));
  const ImagePixels wide = test::redSquare(768, 384, 160, 0);
  struct Case {
    Quality quality;
    bool seen;
  };
  // Fast misses the square while the other two qualities have a crop that holds it. The constant
  // 0.1 and 0.2 must come out the same for each quality, which holds for a maximum over the crops
  // but not for a sum.
  for (const Case &c :
       {Case{Quality::fast, false}, Case{Quality::balanced, true}, Case{Quality::accurate, true}}) {
    SCOPED_TRACE(static_cast<int>(c.quality));
    const Regions regions = model.regions(wide, c.quality);
    if (c.seen)
      EXPECT_GT(regions.nipples, 0.9);
    else
      EXPECT_LT(regions.nipples, 0.05);
    EXPECT_NEAR(regions.buttocks, 0.1, 1e-6);
    EXPECT_NEAR(regions.nude, 0.2, 1e-6);
  }
}

} // namespace
} // namespace vkl::guardel
