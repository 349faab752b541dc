/*
 * Fills in the filler model's catalog declaration once, on the first call of shared.
 */
#include "Hesko/HeskoModel.hpp"

namespace vkl {

// The compiled models are folders, so their entries end in a slash; the label model is listed as a
// single file.
HeskoModel::HeskoModel()
    : DeclaredModel(
          {.id = "hesko",
           .product = "Hesko",
           .revision = "v1.2.0",
           .sdkVersion = sdkVersionOf(Deliverable::velkor),
           .summary = "On-device filler-word detection: frame-precise \"uh\"/\"um\"/\"hmm\" spans.",
           .files = {{ModelPlatform::apple, {std::string(coreML) + "/", labeler}}},
           .runtimeFiles = {{ModelRuntime::coreAI, {std::string(coreAI) + "/", labeler}}},
           .artifacts = {{ModelPlatform::apple, coreML}}}) {}

const HeskoModel &HeskoModel::shared() {
  static const HeskoModel model;
  return model;
}

} // namespace vkl
