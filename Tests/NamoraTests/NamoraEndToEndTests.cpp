// Hub, store, Namoras and our own decoder together. Built where the decoder's chain model is
// (Tests/Support/NamoraModels).
#ifdef VKL_HAVE_NAMORA_SNAPSHOTS

#include "Namora/NamoraModel.hpp"
#include "Namora/Namoras.hpp"

#include "LocalHub/LocalHub.hpp"
#include "NamoraModels/NamoraModels.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vkl {
namespace {

// Gives each test its own scratch folder, named after the process and the test so that parallel
// runs do not collide. It is emptied before the test and removed afterwards.
class NamoraEndToEndTests : public ::testing::Test {
protected:
  void SetUp() override {
    scratch_ = std::filesystem::temp_directory_path() /
               ("namora-end-to-end-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }
  std::filesystem::path scratch_;
};

TEST_F(NamoraEndToEndTests, TheStoredSnapshotGivesTheKnownCard) {
  // Writes a small model and returns the title and description that it is built to produce.
  const auto snapshot = test::writeNamoraSnapshot(scratch_ / "snapshot");
  test::LocalHub hub((scratch_ / "hub").string());
  const NamoraModel &model = NamoraModel::shared();
  // The snapshot is published under the model's own repository and revision, because those are
  // what resolve() asks for.
  hub.addFolder(model.repo(), model.revision(), (scratch_ / "snapshot").string());
  // Must be in place before resolve(), which is given a cache folder but no hub address.
  test::DefaultHubScope useHub(hub);

  const StoredModel stored = model.resolve(std::nullopt, (scratch_ / "cache").string());
  const auto files = model.files();
  // Every file the model lists for this platform must have arrived in the stored snapshot.
  for (const auto &file : files.at(ModelPlatform::apple))
    EXPECT_TRUE(std::filesystem::exists(stored.path(file))) << file;

  Namoras namoras(stored.rootPath(), 96);
  const Card expected{snapshot.title, snapshot.description};
  EXPECT_EQ(namoras.describe("A fisherman rows out before dawn and talks about the river."),
            expected);
  // Greedy: the same card again, also for a clip.
  Clip clip;
  // The text differs from the first passage and contains braces, yet the card must stay the same.
  clip.text = "Another passage {clip} entirely.";
  EXPECT_EQ(namoras.card(clip), expected);
}

TEST_F(NamoraEndToEndTests, AFolderWithoutATemplateFailsAtTheFirstDescription) {
  // The false argument leaves the chat template out of the snapshot.
  test::writeNamoraSnapshot(scratch_ / "snapshot", false);
  // Construction must succeed without the template: it stands outside the try block, so an
  // exception here would fail the test.
  Namoras namoras(scratch_ / "snapshot", 96);
  try {
    namoras.describe("text");
    ADD_FAILURE() << "described";
  } catch (const lm::LanguageModelError &error) {
    EXPECT_EQ(error.kind, lm::LanguageModelError::Kind::missingChatTemplate);
  }
}

} // namespace
} // namespace vkl

#endif
