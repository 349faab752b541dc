/*
 * Declares the redaction model's identity and files once, in a shared constant built on first use.
 */
#include "Blotti/BlottiModel.hpp"

namespace vkl {

BlottiModel::BlottiModel()
    : DeclaredModel({.id = "blotti",
                     .product = "Blotti",
                     .revision = "v0.4.0",
                     .sdkVersion = sdkVersionOf(Deliverable::velkor),
                     .summary = "Multilingual on-device PII detection and redaction.",
                     .files = compiledOrLiteRTFiles(coreML, tflite, sidecars()),
                     .artifacts = compiledOrLiteRTArtifacts(coreML, tflite)}) {}

const BlottiModel &BlottiModel::shared() {
  static const BlottiModel model;
  return model;
}

const std::vector<std::string> &BlottiModel::sidecars() {
  // The constructor already calls this function, so the list is a local static, which is ready
  // whenever it is first asked for.
  static const std::vector<std::string> names{tokenizer, labels};
  return names;
}

} // namespace vkl
