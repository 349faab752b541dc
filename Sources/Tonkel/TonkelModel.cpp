/*
 * Declares the model's identity, files and artifacts for the catalog as one object built on first
 * use.
 */
#include "Tonkel/TonkelModel.hpp"

namespace vkl {

TonkelModel::TonkelModel()
    : DeclaredModel({.id = "tonkel",
                     .product = "Tonkel",
                     .revision = "v0.2.0",
                     .sdkVersion = sdkVersionOf(Deliverable::velkor),
                     .summary = "On-device spoken language identification across 102 languages.",
                     .files = compiledOrLiteRTFiles(coreML, liteRT, sidecars()),
                     .artifacts = compiledOrLiteRTArtifacts(coreML, liteRT)}) {}

const TonkelModel &TonkelModel::shared() {
  static const TonkelModel model;
  return model;
}

// A function-local static, because the constructor calls this while shared() is still building its
// object; the list is thus ready in time.
const std::vector<std::string> &TonkelModel::sidecars() {
  static const std::vector<std::string> names{languages, meta, melFilters};
  return names;
}

} // namespace vkl
