#include "Tagora/TagoraModel.hpp"

namespace vkl {

const TagoraModel &TagoraModel::shared() {
  static const TagoraModel model;
  return model;
}

std::string TagoraModel::id() const { return "tagora"; }
std::string TagoraModel::product() const { return "Tagora"; }
std::string TagoraModel::revision() const { return "v2.2.0"; }
std::string TagoraModel::sdkVersion() const { return "4.1.0"; }
std::string TagoraModel::summary() const {
  return "Multilingual on-device content topic tagging across a 36-topic taxonomy.";
}

std::map<ModelPlatform, std::vector<std::string>> TagoraModel::files() const {
  return variant.files();
}

OSFloor TagoraModel::osFloor() const { return OSFloor::packageFloor; }

std::string TagoraModel::artifactFor(ModelPlatform platform) const {
  return variant.artifactFor(platform);
}

} // namespace vkl
