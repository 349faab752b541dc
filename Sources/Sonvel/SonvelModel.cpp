/*
 * Declares the speech-enhancement model to the catalog: the constructor fills the base class's
 * description for one fixed variant, and shared hands out the single instance.
 */
#include "Sonvel/SonvelModel.hpp"

namespace vkl {

SonvelModel::SonvelModel()
    : DeclaredModel({.id = "sonvel",
                     .product = "Sonvel",
                     .revision = sonvel::kModelRevision,
                     .sdkVersion = sdkVersionOf(Deliverable::velkor),
                     .summary = "On-device speech enhancement: denoise, dereverb, and "
                                "loudness-normalize.",
                     .files = sonvel::filesOf(variant),
                     .runtimeFiles = sonvel::runtimeFilesOf(variant),
                     .artifacts = artifactsFrom([](ModelPlatform platform) {
                       return sonvel::artifactFor(variant, platform);
                     })}) {}

const SonvelModel &SonvelModel::shared() {
  // Built on the first call, which the language makes thread-safe; later calls return the same
  // object.
  static const SonvelModel model;
  return model;
}

} // namespace vkl
