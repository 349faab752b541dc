/*
 * Declares the speech model's files, revisions and main artifact per platform for two
 * deliverables. A deliverable selects a row of a small table, and the constructor turns that row
 * into the base class's declaration through the file and artifact helpers. Those two helpers take
 * the same windows flag and have to agree on it. Callers receive one of two process-wide
 * constants.
 */
#include "Sayla/SaylaModel.hpp"

#include <array>

namespace vkl {
namespace {

// What differs between the two deliverables' builds.
struct DeclaredValues {
  Deliverable deliverable;
  const char *revision;
  // Returned by webRevision(), while `revision` goes into the base declaration; both rows hold
  // equal values, but nothing here ties the two together.
  const char *webRevision;
  // The worker also declares the ONNX set for windows.
  bool declaresWindows;
};

constexpr std::array kDeclaredValues = {
    DeclaredValues{Deliverable::velkor, "v0.4.0", "v0.4.0", false},
    DeclaredValues{Deliverable::worker, "v0.5.0", "v0.5.0", true},
};
static_assert(kDeclaredValues.size() == 2, "every Deliverable needs its row");

const DeclaredValues &valuesOf(Deliverable deliverable) {
  for (const auto &row : kDeclaredValues)
    if (row.deliverable == deliverable)
      return row;
  // A value without a row gets the first one, velkor, which matches the fallback in
  // forDeliverable.
  return kDeclaredValues.front();
}

const std::vector<std::string> &onnxFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> result;
    for (const char *name : {"mel.onnx", "encoder.onnx", "encoder.weights", "decoder.onnx",
                             "meta.json", "vocab.json", "embedding.f16"})
      result.push_back(std::string(SaylaModel::onnxDirectory) + "/" + name);
    return result;
  }();
  return files;
}

std::map<ModelPlatform, std::vector<std::string>> buildFiles(bool declaresWindows) {
  const std::vector<std::string> liteRT = {
      SaylaModel::encoderLiteRT, SaylaModel::melLiteRT, SaylaModel::decodeStepLiteRT,
      SaylaModel::litertMeta,    "vocab.json",          "embedding.f16"};
  // Compiled Core ML models are folders, and their entries end in a slash that constants such as
  // SaylaModel::encoder lack.
  std::map<ModelPlatform, std::vector<std::string>> files = {
      {ModelPlatform::apple,
       {"encoder.mlmodelc/", "mel.mlmodelc/", "decoder.mlmodelc/", "meta.json", "vocab.json",
        "embedding.f16"}},
      {ModelPlatform::web,
       {SaylaModel::webEncoder, SaylaModel::webEncoderWeights, SaylaModel::webDecodeStep,
        SaylaModel::webDecodeStepGPU, "web/meta.json", "web/vocab.json", "web/embedding.f16"}},
      {ModelPlatform::android, liteRT},
      {ModelPlatform::linux, liteRT},
  };
  // The worker's map thus has five platforms and velkor's four, with no windows key at all.
  if (declaresWindows)
    files[ModelPlatform::windows] = onnxFiles();
  return files;
}

std::string artifactOf(ModelPlatform platform, bool declaresWindows) {
  switch (platform) {
  case ModelPlatform::android:
  case ModelPlatform::linux:
    return SaylaModel::encoderLiteRT;
  case ModelPlatform::web:
    return SaylaModel::webEncoder;
  case ModelPlatform::windows:
    // With the flag set this is "onnx-fp16/encoder.onnx", which must stay one of the onnxFiles()
    // entries; without it, windows gets the same name as apple, "encoder.mlmodelc".
    if (declaresWindows)
      return std::string(SaylaModel::onnxDirectory) + "/encoder.onnx";
    return SaylaModel::encoder;
  case ModelPlatform::apple:
    break;
  }
  return SaylaModel::encoder;
}

} // namespace

SaylaModel::SaylaModel(Deliverable deliverable)
    : DeclaredModel({.id = "sayla",
                     .product = "Sayla",
                     .revision = valuesOf(deliverable).revision,
                     .sdkVersion = sdkVersionOf(deliverable),
                     .summary = "On-device speech recognition: transcripts with word-level "
                                "timestamps, 25 languages.",
                     .files = buildFiles(valuesOf(deliverable).declaresWindows),
                     .artifacts = artifactsFrom([deliverable](ModelPlatform platform) {
                       return artifactOf(platform, valuesOf(deliverable).declaresWindows);
                     })}),
      deliverable_(deliverable) {}

const SaylaModel &SaylaModel::forDeliverable(Deliverable deliverable) {
  // Both constants are built on the first call, whichever is asked for, and last until the process
  // exits, so holders such as SaylaBound can keep a plain reference.
  static const SaylaModel velkorModel(Deliverable::velkor);
  static const SaylaModel workerModel(Deliverable::worker);
  return deliverable == Deliverable::worker ? workerModel : velkorModel;
}

std::string SaylaModel::webRevision() const { return valuesOf(deliverable_).webRevision; }
} // namespace vkl
