#include "Guardel/GuardelModel.hpp"

namespace vkl {

const GuardelModel &GuardelModel::shared() {
  static const GuardelModel model;
  return model;
}

std::string GuardelModel::id() const { return "guardel"; }
std::string GuardelModel::product() const { return "Guardel"; }
std::string GuardelModel::revision() const { return "v1.0.0"; }
std::string GuardelModel::sdkVersion() const { return "4.1.0"; }
std::string GuardelModel::summary() const {
  return "On-device NSFW image detection, trained only on licensed and synthetic data.";
}

std::map<ModelPlatform, std::vector<std::string>> GuardelModel::files() const {
  static const std::map<ModelPlatform, std::vector<std::string>> table = [] {
    std::map<ModelPlatform, std::vector<std::string>> files;
    for (ModelPlatform platform : kAllModelPlatforms)
      files[platform] = {platform == ModelPlatform::apple ? std::string(coreML) + "/"
                                                          : std::string(tflite)};
    return files;
  }();
  return table;
}

std::string GuardelModel::artifactFor(ModelPlatform platform) const {
  return platform == ModelPlatform::apple ? coreML : tflite;
}

} // namespace vkl
