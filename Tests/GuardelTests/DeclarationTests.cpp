/*
 * Pins the published description of the Guardel model: its identity, its repository and the files
 * that each platform needs.
 */
#include "Guardel/GuardelModel.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

TEST(GuardelDeclarationTests, DescribesTheModelAndItsFilesPerPlatform) {
  const GuardelModel &model = GuardelModel::shared();
  EXPECT_EQ(model.id(), "guardel");
  EXPECT_EQ(model.product(), "Guardel");
  EXPECT_EQ(model.revision(), "v1.0.0");
  EXPECT_EQ(model.sdkVersion(), "4.1.0");
  EXPECT_EQ(model.summary(),
            "On-device NSFW image detection, trained only on licensed and synthetic data.");
  EXPECT_EQ(model.repo(), "velkor-labs/guardel");
  EXPECT_TRUE(model.runtimeFiles().empty());
  EXPECT_EQ(model.osFloor(), OSFloor::packageFloor);
  for (ModelPlatform platform : kAllModelPlatforms) {
    SCOPED_TRACE(static_cast<int>(platform));
    const bool apple = platform == ModelPlatform::apple;
    // The file entry for Apple ends in a slash because a compiled Core ML model is a folder; the
    // artifact name drops the slash. The other platforms use a single file, so both names are
    // equal.
    EXPECT_EQ(model.files().at(platform),
              std::vector<std::string>{apple ? "guardel.mlmodelc/" : "guardel.tflite"});
    EXPECT_EQ(model.artifactFor(platform), apple ? "guardel.mlmodelc" : "guardel.tflite");
  }
}

} // namespace
} // namespace vkl
