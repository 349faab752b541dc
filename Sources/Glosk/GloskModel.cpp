/*
 * Declares the model to the catalog: its identity, its files for each platform and its Apple
 * artifact, held in one shared object.
 */
#include "Glosk/GloskModel.hpp"

namespace vkl::glosk {
namespace {

// Both files on every platform but windows.
std::map<ModelPlatform, std::vector<std::string>> gloskFiles() {
  std::map<ModelPlatform, std::vector<std::string>> files;
  // Windows gets no entry at all, not an empty list.
  for (ModelPlatform platform : kAllModelPlatforms)
    if (platform != ModelPlatform::windows)
      files[platform] = {GloskModel::weights, GloskModel::meta};
  return files;
}

} // namespace

GloskModel::GloskModel()
    : DeclaredModel({.id = "glosk",
                     .product = "Glosk",
                     .revision = "v1.0.0",
                     .sdkVersion = sdkVersionOf(Deliverable::velkor),
                     .summary = "On-device language identification for short text across 84 "
                                "languages.",
                     .files = gloskFiles(),
                     .artifacts = {{ModelPlatform::apple, weights}}}) {}

const GloskModel &GloskModel::shared() {
  // Built on the first call; the language makes that initialisation safe between threads.
  static const GloskModel model;
  return model;
}

} // namespace vkl::glosk
