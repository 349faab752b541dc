/*
 * Fills in the catalog declaration of the diarization model, taking both the file list and the
 * per-platform artifacts from the one variant that variant() names, so the two change together.
 */
#include "Dorvik/DorvikModel.hpp"

namespace vkl {

DorvikModel::DorvikModel()
    : DeclaredModel(
          {.id = "dorvik",
           .product = "Dorvik",
           .revision = "v0.3.1",
           .sdkVersion = sdkVersionOf(Deliverable::velkor),
           .summary = "On-device speaker labeling: per-person turns with timestamps.",
           .files = variant().files(),
           .osFloor = OSFloor::multifunction,
           .artifacts = artifactsFrom([](ModelPlatform p) { return variant().artifact(p); })}) {}

const DorvikModel &DorvikModel::shared() {
  static const DorvikModel model;
  return model;
}

} // namespace vkl
