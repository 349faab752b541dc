/*
 * Declares the topic model to the catalog: the constructor passes the base class fixed names and
 * texts, plus the file lists and artifacts derived from one variant.
 */
#include "Tagora/TagoraModel.hpp"

namespace vkl {

TagoraModel::TagoraModel()
    : DeclaredModel(
          {.id = "tagora",
           .product = "Tagora",
           .revision = "v2.2.0",
           .sdkVersion = sdkVersionOf(Deliverable::velkor),
           .summary = "Multilingual on-device content topic tagging across a 36-topic taxonomy.",
           .files = variant.files(),
           .artifacts = artifactsFrom([](ModelPlatform p) { return variant.artifactFor(p); })}) {}

const TagoraModel &TagoraModel::shared() {
  static const TagoraModel model;
  return model;
}

} // namespace vkl
