/*
 * Pins the metadata that two SaylaModel instances report and the text that SaylaError builds. The
 * expected file lists are constants shared by both model cases, so a change to one list applies to
 * both. Each case carries a platform count, and that count decides whether the Windows list is
 * compared as well. The error tests build one value per case and compare all its text accessors
 * with the same string.
 */
#include "Sayla/SaylaError.hpp"
#include "Sayla/SaylaModel.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

// Vectors compare element by element, so the order of the names is checked as well as their
// spelling. Folder entries end in a slash here, while artifactFor gives the same folder without
// it.
const std::vector<std::string> kAppleFiles = {"encoder.mlmodelc/", "mel.mlmodelc/",
                                              "decoder.mlmodelc/", "meta.json",
                                              "vocab.json",        "embedding.f16"};
// Expected for both android and linux, which have to list the same files in the same order.
const std::vector<std::string> kLiteRTFiles = {"encoder.tflite",   "mel.tflite", "decoder.tflite",
                                               "meta.litert.json", "vocab.json", "embedding.f16"};
const std::vector<std::string> kWebFiles = {
    "web/encoder.onnx", "web/encoder.onnx.data", "web/decoder.onnx", "web/decoder.webgpu.onnx",
    "web/meta.json",    "web/vocab.json",        "web/embedding.f16"};
// Compared only for the case with five platforms.
const std::vector<std::string> kWindowsFiles = {
    "onnx-fp16/mel.onnx",     "onnx-fp16/encoder.onnx", "onnx-fp16/encoder.weights",
    "onnx-fp16/decoder.onnx", "onnx-fp16/meta.json",    "onnx-fp16/vocab.json",
    "onnx-fp16/embedding.f16"};

TEST(SaylaModelTests, BothDeliverablesDeclareTheirOwnValues) {
  struct Case {
    const char *name;
    const SaylaModel &model;
    const char *revision;
    const char *sdkVersion;
    // Size of the map from files(). A value of 5 also means that Windows is supported and listed.
    std::size_t platforms;
    // The four-platform model still answers for Windows, with the Apple encoder name, so
    // artifactFor gives a name even where supports() is false.
    const char *windowsArtifact;
  };
  const Case cases[] = {
      {"velkor", SaylaModel::velkor(), "v0.4.0", "4.1.0", 4, "encoder.mlmodelc"},
      {"worker", SaylaModel::worker(), "v0.5.0", "4.3.0", 5, "onnx-fp16/encoder.onnx"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const SaylaModel &m = c.model;
    EXPECT_EQ(m.id(), "sayla");
    EXPECT_EQ(m.product(), "Sayla");
    EXPECT_EQ(m.repo(), "velkor-labs/sayla");
    EXPECT_EQ(m.revision(), c.revision);
    EXPECT_EQ(m.webRevision(), c.revision);
    EXPECT_EQ(m.sdkVersion(), c.sdkVersion);
    EXPECT_EQ(m.summary(), "On-device speech recognition: transcripts with word-level "
                           "timestamps, 25 languages.");
    EXPECT_TRUE(m.runtimeFiles().empty());
    EXPECT_EQ(m.osFloor(), (OSFloor{16, 13, 16, 1, 9}));

    const auto files = m.files();
    // Together with the lookups below, the size fixes the exact set of platforms: four named keys,
    // plus windows when the count is 5. A platform added to a model fails here until its case is
    // updated.
    EXPECT_EQ(files.size(), c.platforms);
    EXPECT_EQ(files.at(ModelPlatform::apple), kAppleFiles);
    EXPECT_EQ(files.at(ModelPlatform::android), kLiteRTFiles);
    EXPECT_EQ(files.at(ModelPlatform::linux), kLiteRTFiles);
    EXPECT_EQ(files.at(ModelPlatform::web), kWebFiles);
    EXPECT_EQ(m.supports(ModelPlatform::windows), c.platforms == 5);
    if (c.platforms == 5) {
      EXPECT_EQ(files.at(ModelPlatform::windows), kWindowsFiles);
    }

    EXPECT_EQ(m.artifactFor(ModelPlatform::apple), "encoder.mlmodelc");
    EXPECT_EQ(m.artifactFor(ModelPlatform::android), "encoder.tflite");
    EXPECT_EQ(m.artifactFor(ModelPlatform::linux), "encoder.tflite");
    EXPECT_EQ(m.artifactFor(ModelPlatform::web), "web/encoder.onnx");
    EXPECT_EQ(m.artifactFor(ModelPlatform::windows), c.windowsArtifact);

    // The distribution has to repeat the values of the model's own accessors, so the two cannot
    // drift apart.
    const auto distribution = m.distribution();
    EXPECT_EQ(distribution.repo, "velkor-labs/sayla");
    EXPECT_EQ(distribution.revision, c.revision);
    EXPECT_EQ(distribution.files, files);
  }
}

// EXPECT_STREQ compares characters, not pointers. ScriptedLoader tells the mel and encoder models
// apart by two of these constants.
TEST(SaylaModelTests, NamesItsFiles) {
  EXPECT_STREQ(SaylaModel::encoder, "encoder.mlmodelc");
  EXPECT_STREQ(SaylaModel::mel, "mel.mlmodelc");
  EXPECT_STREQ(SaylaModel::decodeStep, "decoder.mlmodelc");
  EXPECT_STREQ(SaylaModel::webEncoder, "web/encoder.onnx");
  EXPECT_STREQ(SaylaModel::webEncoderWeights, "web/encoder.onnx.data");
  EXPECT_STREQ(SaylaModel::webDecodeStep, "web/decoder.onnx");
  EXPECT_STREQ(SaylaModel::webDecodeStepGPU, "web/decoder.webgpu.onnx");
  EXPECT_STREQ(SaylaModel::encoderLiteRT, "encoder.tflite");
  EXPECT_STREQ(SaylaModel::melLiteRT, "mel.tflite");
  EXPECT_STREQ(SaylaModel::decodeStepLiteRT, "decoder.tflite");
  EXPECT_STREQ(SaylaModel::litertMeta, "meta.litert.json");
  EXPECT_STREQ(SaylaModel::onnxDirectory, "onnx-fp16");
}

TEST(SaylaErrorTests, DescribesEachCase) {
  struct Case {
    const char *name;
    SaylaError error;
    SaylaErrorCase errorCase;
    const char *description;
  };
  const Case cases[] = {
      {"model", SaylaError::invalidModel("bad"), SaylaErrorCase::invalidModel,
       "invalid model: bad"},
      {"audio", SaylaError::invalidAudio("no samples"), SaylaErrorCase::invalidAudio,
       "invalid audio: no samples"},
      {"platform", SaylaError::unsupportedPlatform(), SaylaErrorCase::unsupportedPlatform,
       "Sayla has no inference backend on this platform"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.errorCase(), c.errorCase);
    // Both what() and message() have to give the full text, prefix included.
    EXPECT_STREQ(c.error.what(), c.description);
    EXPECT_STREQ(c.error.message(), c.description);
  }
  // The detail is the bare argument: "bad", where what() reads "invalid model: bad".
  EXPECT_EQ(SaylaError::invalidModel("bad").detail(), "bad");
}

} // namespace
} // namespace vkl
