/*
 * Builds the one catalog declaration that ties the model's id and revision to its two file names,
 * a Core ML one and a LiteRT one.
 */
#include "Guardel/GuardelModel.hpp"

namespace vkl {

GuardelModel::GuardelModel()
    : DeclaredModel({.id = "guardel",
                     .product = "Guardel",
                     .revision = "v1.0.0",
                     .sdkVersion = sdkVersionOf(Deliverable::velkor),
                     .summary = "On-device NSFW image detection, trained only on licensed and "
                                "synthetic data.",
                     .files = compiledOrLiteRTFiles(coreML, tflite),
                     .artifacts = compiledOrLiteRTArtifacts(coreML, tflite)}) {}

const GuardelModel &GuardelModel::shared() {
  // Built on the first call; C++ makes this initialisation safe between threads.
  static const GuardelModel model;
  return model;
}

} // namespace vkl
