/*
 * Tests the Guardel facade from image file to verdict, with a local hub standing in for the
 * download server. Creating a facade fetches nothing; the first analysis decodes the image, then
 * downloads and loads the model, and later analyses reuse it. The tests watch the hub's request
 * count to prove that order, and inject a fault to see that a failed load is not kept. A last test
 * passes in a session directly, which bypasses the hub.
 */
#include "Guardel/Guardel.hpp"
#include "GuardelModels/GuardelModels.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "TinySessions.hpp"

#include <gtest/gtest.h>
#include <png.h>

namespace vkl {
namespace {

// The red-square picture as a PNG file.
std::vector<std::uint8_t> redSquarePNG() {
  // PNG is lossless, so decoding gives back the same pixels and the expected scores stay exact.
  const guardel::ImagePixels pixels = guardel::test::redSquare(768, 384, 160, 0);
  return testsupport::png({768, 384, PNG_COLOR_TYPE_RGB, 8, pixels.bytes()});
}

class GuardelFacadeTests : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::writeTinyGuardel(scratch_ / "model" / "guardel.mlmodelc");
    hub_.addFolder("velkor-labs/guardel", "v1.0.0", (scratch_ / "model").string());
  }
  modelwriter::ScratchFolder scratch_;
  // Declared after scratch_ because its initializer uses that folder; members are built in
  // declaration order.
  test::LocalHub hub_{(scratch_ / "hub").string()};
};

TEST_F(GuardelFacadeTests, FindsTheRedSquareFromTheHubOnlyWhereCropsReachIt) {
  // Declared before the facade, so the local hub is the default when the facade is built and until
  // after it is destroyed.
  test::DefaultHubScope useHub(hub_);
  Guardel guardel(std::nullopt, (scratch_ / "cache").string());
  EXPECT_FALSE(guardel.isDownloaded());
  EXPECT_EQ(hub_.requestCount(), 0u) << "creating the model fetches nothing";
  const std::string path = (scratch_ / "wide.png").string();
  testsupport::writeFile(path, redSquarePNG());

  struct Case {
    Guardel::Quality quality;
    bool flagged;
  };
  // Each quality is analysed twice, once per policy, which makes six analyses against the single
  // model.mil request checked at the end. The topless score stays near 0.353 and so below the
  // threshold of 0.5, whether or not a crop reaches the square.
  for (const Case &c : {Case{Guardel::Quality::fast, false}, Case{Guardel::Quality::balanced, true},
                        Case{Guardel::Quality::accurate, true}}) {
    SCOPED_TRACE(static_cast<int>(c.quality));
    const Guardel::Moderation result =
        guardel.analyzeFile(path, Guardel::Options(0.5, Guardel::Policy::standard, c.quality));
    EXPECT_EQ(result.isNSFW, c.flagged);
    EXPECT_DOUBLE_EQ(result.score, result.regions.score(Guardel::Policy::standard));
    // Without nipples the largest is "genitals", the blue of the grey background (90 / 255).
    const Guardel::Moderation topless =
        guardel.analyzeFile(path, Guardel::Options(0.5, Guardel::Policy::allowTopless, c.quality));
    EXPECT_NEAR(topless.score, 90.0 / 255, 1e-5);
    EXPECT_FALSE(topless.isNSFW);
  }
  EXPECT_TRUE(guardel.isDownloaded());
  EXPECT_EQ(hub_.requestCount(test::LocalHub::filePath("velkor-labs/guardel", "v1.0.0",
                                                       "guardel.mlmodelc/model.mil")),
            1u)
      << "later analyses reuse the loaded model";
}

// Covers a path that does not exist and three bytes that are no image. Both must throw
// invalidImage with no request sent, so decoding has to come before loading; otherwise a bad
// picture would cost a whole download.
TEST_F(GuardelFacadeTests, AnUnreadableImageFailsBeforeTheModelLoads) {
  test::DefaultHubScope useHub(hub_);
  Guardel guardel(std::nullopt, (scratch_ / "cache").string());
  const Guardel::Options options(0.5, Guardel::Policy::standard, Guardel::Quality::fast);
  for (const auto &read : std::vector<std::function<void()>>{
           [&] { guardel.analyzeFile((scratch_ / "missing.jpg").string(), options); },
           [&] {
             guardel.analyzeData(std::vector<std::uint8_t>{1, 2, 3}, options);
           }}) {
    try {
      read();
      ADD_FAILURE() << "analysed";
    } catch (const GuardelError &error) {
      EXPECT_EQ(error.errorCase(), GuardelError::Case::invalidImage);
    }
  }
  EXPECT_EQ(hub_.requestCount(), 0u);
}

TEST_F(GuardelFacadeTests, AFailedLoadIsForgottenAndTriedAgain) {
  // The fault hits the file listing, so the load fails before a model file arrives.
  hub_.failWith(test::LocalHub::treePath("velkor-labs/guardel", "v1.0.0"), 500);
  test::DefaultHubScope useHub(hub_);
  Guardel guardel(std::nullopt, (scratch_ / "cache").string());
  const std::vector<std::uint8_t> file = redSquarePNG();
  const Guardel::Options options(0.5, Guardel::Policy::standard, Guardel::Quality::balanced);
  EXPECT_ANY_THROW(guardel.analyzeData(file, options));
  hub_.clearFaults();
  // Uses the same facade again: if it had stored the failed load, this call would fail although
  // the hub now answers.
  EXPECT_TRUE(guardel.analyzeData(file, options).isNSFW);
}

// The largest scripted value, 0.6, is above the threshold of 0.5, so the picture is flagged.
// Balanced quality makes four predictions. The second analysis gets a token that is already
// stopped, and the count staying at 4 shows that cancellation is checked before the first
// prediction.
TEST(GuardelAssetsTests, AFacadeFromAssetsNeverDownloadsAndHonoursCancellation) {
  auto session = std::make_shared<guardel::test::ScriptedSession>([](const Tensor &) {
    return std::vector<Tensor>{
        Tensor::float32(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.6f}, {5})};
  });
  Guardel guardel(Guardel::ModelAssets{session});
  EXPECT_TRUE(guardel.isDownloaded());
  // The local variable guardel does not hide the namespace here, because name lookup before ::
  // ignores variables.
  const auto pixels = guardel::test::redSquare(10, 10, 2, 0);
  const Guardel::Options options(0.5, Guardel::Policy::standard, Guardel::Quality::balanced);
  EXPECT_TRUE(guardel.analyze(pixels, options).isNSFW);
  EXPECT_EQ(session->calls, 4);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(guardel.analyze(pixels, options, stop.get_token()), guardel::Cancelled);
  EXPECT_EQ(session->calls, 4);
  EXPECT_EQ(Guardel::modelRepo(), "velkor-labs/guardel");
  EXPECT_EQ(Guardel::modelRevision(), "v1.0.0");
}

} // namespace
} // namespace vkl
