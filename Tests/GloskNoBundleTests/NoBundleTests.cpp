#include "Glosk/Glosk.hpp"
#include "Glosk/GloskError.hpp"

#include "../GloskTests/TinyModels.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vkl::glosk {
namespace {

void expectMissing() {
  try {
    Glosk::fromBundle();
    ADD_FAILURE() << "loaded a bundle that is not there";
  } catch (const GloskError &e) {
    EXPECT_EQ(e.errorCase(), GloskError::Case::bundledModelMissing);
    EXPECT_STREQ(e.what(), "the bundled model resources are missing from the package bundle");
  }
}

// The bundle this test makes beside its own binary, removed again whatever happens.
class BesideTheBinary : public ::testing::Test {
protected:
  void SetUp() override {
    bundle_ = executableFolder() / Glosk::bundleName;
    std::filesystem::remove_all(bundle_);
  }
  void TearDown() override { std::filesystem::remove_all(bundle_); }
  std::filesystem::path bundle_;
};

TEST_F(BesideTheBinary, MissingBundleFailsAndALaterConstructionLooksAgain) {
  expectMissing();

  // A bundle that lacks its metadata is as good as none.
  const testing::TinyModel model = testing::biasOnlyModel({"en", "de"}, {1, 0});
  model.writeTo(bundle_);
  std::filesystem::remove(bundle_ / "glosk_meta.json");
  expectMissing();

  model.writeTo(bundle_);
  const Glosk g = Glosk::fromBundle();
  EXPECT_EQ(g.metadata.labels, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(g.detect("hello there", 3).language(), "en");
}

} // namespace
} // namespace vkl::glosk
