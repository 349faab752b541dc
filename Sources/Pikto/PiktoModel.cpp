/*
 * Builds the catalog entry from the file names in the header, handing the same two model names to
 * the helpers for files and for artifacts.
 */
#include "Pikto/PiktoModel.hpp"

namespace vkl {

PiktoModel::PiktoModel()
    : DeclaredModel({.id = "pikto",
                     .product = "Pikto",
                     .revision = "v0.7.0",
                     .sdkVersion = sdkVersionOf(Deliverable::velkor),
                     .summary = "Multilingual on-device emoji suggestion.",
                     .files = compiledOrLiteRTFiles(coreML, tflite, sidecars()),
                     .artifacts = compiledOrLiteRTArtifacts(coreML, tflite)}) {}

const PiktoModel &PiktoModel::shared() {
  static const PiktoModel model;
  return model;
}

const std::vector<std::string> &PiktoModel::sidecars() {
  // A function-local static, so the list exists by the time the constructor asks for it, whatever
  // the initialisation order.
  static const std::vector<std::string> names{meta, tokenizer};
  return names;
}

} // namespace vkl
