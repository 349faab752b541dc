#include "Glosk/GloskModel.hpp"

namespace vkl::glosk {

const GloskModel &GloskModel::shared() {
  static const GloskModel model;
  return model;
}

std::string GloskModel::id() const { return "glosk"; }
std::string GloskModel::product() const { return "Glosk"; }
std::string GloskModel::revision() const { return "v1.0.0"; }
std::string GloskModel::sdkVersion() const { return "4.1.0"; }
std::string GloskModel::summary() const {
  return "On-device language identification for short text across 84 languages.";
}

std::map<ModelPlatform, std::vector<std::string>> GloskModel::files() const {
  static const std::map<ModelPlatform, std::vector<std::string>> table = [] {
    std::map<ModelPlatform, std::vector<std::string>> files;
    for (ModelPlatform platform : kAllModelPlatforms) {
      if (platform != ModelPlatform::windows) {
        files[platform] = {weights, meta};
      }
    }
    return files;
  }();
  return table;
}

OSFloor GloskModel::osFloor() const { return OSFloor::packageFloor; }

std::string GloskModel::artifactFor(ModelPlatform) const { return weights; }

} // namespace vkl::glosk
