/*
 * Declares the catalog entry for one model and keeps one instance per deliverable. The two
 * instances differ in the deliverable they hold and the SDK version derived from it; the other
 * values are shared.
 */
#include "Namora/NamoraModel.hpp"

namespace vkl {

NamoraModel::NamoraModel(Deliverable deliverable)
    : DeclaredModel({.id = "namora",
                     .product = "Namora",
                     .revision = "v0.1.0",
                     .sdkVersion = sdkVersionOf(deliverable),
                     .summary = "On-device titles and descriptions: a short factual title and a "
                                "one- to two-sentence description for any passage of text.",
                     .files = {{ModelPlatform::apple,
                                {weights, weightsIndex, config, generationConfig, tokenizer,
                                 tokenizerConfig, chatTemplate}}},
                     .osFloor = OSFloor::mlx,
                     .artifacts = {{ModelPlatform::apple, weights}}}),
      deliverable_(deliverable) {}

const NamoraModel &NamoraModel::forDeliverable(Deliverable deliverable) {
  // Both are built on the first call, whichever is asked for; static initialisation is
  // thread-safe, so the returned references can be shared.
  static const NamoraModel velkorModel(Deliverable::velkor);
  static const NamoraModel workerModel(Deliverable::worker);
  return deliverable == Deliverable::worker ? workerModel : velkorModel;
}

} // namespace vkl
