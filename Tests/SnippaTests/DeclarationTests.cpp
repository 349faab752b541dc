/*
 * Pins down the fixed facts about the Snippa model: its identity and file lists, the SDK version
 * for two deliverables, the exports per platform and the error texts. The checks compare literals
 * with what SnippaModel and SnippaError return, so a changed declaration needs its literal changed
 * here too. One test switches the current deliverable, which SnippaModel::shared() follows, and
 * puts the old value back at the end.
 */
#include "Snippa/SnippaError.hpp"
#include "Snippa/SnippaModel.hpp"

#include <gtest/gtest.h>

namespace vkl::test {
namespace {

using Export = SnippaModel::Export;

TEST(SnippaDeclarationTests, IdentityAndFiles) {
  const SnippaModel &model = SnippaModel::forDeliverable(Deliverable::velkor);
  EXPECT_EQ(model.id(), "snippa");
  EXPECT_EQ(model.repo(), "velkor-labs/snippa");
  EXPECT_EQ(model.product(), "Snippa");
  EXPECT_EQ(model.revision(), "v0.1.0");
  EXPECT_EQ(model.summary(), "Short clips and highlights from talking video and audio: podcasts, "
                             "interviews, meetings. On-device.");
  EXPECT_EQ(model.osFloor(), OSFloor::multifunction);
  EXPECT_TRUE(model.runtimeFiles().empty());

  const std::vector<std::string> tflite = {"snippa-selector.tflite", "snippa-scorer.tflite",
                                           "snippa_tokenizer.bin"};
  // Vectors compare element by element, so the order of the file names matters as well as the
  // names. Web has no entry, in line with supports() being false for it below.
  const std::map<ModelPlatform, std::vector<std::string>> files = {
      {ModelPlatform::apple, {"snippa.mlmodelc/", "snippa_tokenizer.bin"}},
      {ModelPlatform::android, tflite},
      {ModelPlatform::linux, tflite},
      {ModelPlatform::windows, tflite},
  };
  EXPECT_EQ(model.files(), files);
  EXPECT_FALSE(model.supports(ModelPlatform::web));
  EXPECT_EQ(model.artifactFor(ModelPlatform::apple), "snippa.mlmodelc") << "no trailing /";
  EXPECT_EQ(model.artifact(), "snippa.mlmodelc");
  // Of the three files listed for linux, the first one is the artifact.
  EXPECT_EQ(model.artifactFor(ModelPlatform::linux), "snippa-selector.tflite");
  EXPECT_EQ(model.distribution().revision, "v0.1.0");
}

TEST(SnippaDeclarationTests, SDKVersionPerDeliverable) {
  struct Case {
    const char *name;
    Deliverable deliverable;
    const char *sdkVersion;
  };
  const Case cases[] = {
      {"the command-line program", Deliverable::velkor, "4.1.0"},
      {"the worker", Deliverable::worker, "4.3.0"},
  };
  // The current deliverable outlasts the loop, so it is saved here and restored after it. EXPECT
  // macros carry on after a mismatch, which means a wrong version still reaches the restoring
  // call.
  const Deliverable before = currentDeliverable();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SnippaModel &model = SnippaModel::forDeliverable(c.deliverable);
    EXPECT_EQ(model.sdkVersion(), c.sdkVersion);
    EXPECT_EQ(model.deliverable(), c.deliverable);
    // The deliverable may change the SDK version but not the list of model files.
    EXPECT_EQ(model.files(), SnippaModel::forDeliverable(Deliverable::velkor).files());
    setCurrentDeliverable(c.deliverable);
    EXPECT_EQ(SnippaModel::shared().sdkVersion(), c.sdkVersion);
  }
  setCurrentDeliverable(before);
}

TEST(SnippaDeclarationTests, ExportsPerPlatform) {
  struct Case {
    const char *name;
    ModelPlatform platform;
    Export selector, scorer;
  };
  const Export tfliteSelector{"snippa-selector.tflite",
                              std::nullopt,
                              {"args_0", "args_1", "args_2"},
                              {"output_0", "output_1", "output_2"}};
  const Export tfliteScorer{
      "snippa-scorer.tflite", std::nullopt, {"args_0", "args_1"}, {"output_0"}};
  // Apple keeps both exports in one artifact and tells them apart by the function names "select"
  // and "score". The tflite exports are one file apiece, so their function name is nullopt. Web
  // gets the tflite exports too, although supports() is false for it.
  const Case cases[] = {
      {"apple",
       ModelPlatform::apple,
       {"snippa.mlmodelc", "select", {"ids", "mask", "disc"}, {"saliency", "start_p", "end_p"}},
       {"snippa.mlmodelc", "score", {"ids", "mask"}, {"score"}}},
      {"android", ModelPlatform::android, tfliteSelector, tfliteScorer},
      {"linux", ModelPlatform::linux, tfliteSelector, tfliteScorer},
      {"windows", ModelPlatform::windows, tfliteSelector, tfliteScorer},
      {"web", ModelPlatform::web, tfliteSelector, tfliteScorer},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SnippaModel::selector(c.platform), c.selector);
    EXPECT_EQ(SnippaModel::scorer(c.platform), c.scorer);
  }
  // Without an argument the Apple export is meant, as with artifact() above.
  EXPECT_EQ(SnippaModel::selector(), SnippaModel::selector(ModelPlatform::apple));
  EXPECT_EQ(SnippaModel::scorer(), SnippaModel::scorer(ModelPlatform::apple));
}

TEST(SnippaDeclarationTests, ErrorMessages) {
  struct Case {
    SnippaError::Case errorCase;
    const char *message;
  };
  const Case cases[] = {
      {SnippaError::Case::modelNotFound, "A Snippa model resource was not found."},
      {SnippaError::Case::predictionFailed, "On-device clip selection failed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    const SnippaError error(c.errorCase);
    // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare the
    // pointers.
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_STREQ(error.message(), c.message);
    EXPECT_EQ(error.errorCase(), c.errorCase);
  }
  EXPECT_FALSE(SnippaError(SnippaError::Case::modelNotFound) ==
               SnippaError(SnippaError::Case::predictionFailed));
}

} // namespace
} // namespace vkl::test
