#include "Dorvik/DorvikModel.hpp"

namespace vkl {

const DorvikModel &DorvikModel::shared() {
  static const DorvikModel model;
  return model;
}

std::string DorvikModel::id() const { return "dorvik"; }
std::string DorvikModel::product() const { return "Dorvik"; }
std::string DorvikModel::revision() const { return "v0.3.1"; }
std::string DorvikModel::sdkVersion() const { return "4.1.0"; }
std::string DorvikModel::summary() const {
  return "On-device speaker labeling: per-person turns with timestamps.";
}

std::map<ModelPlatform, std::vector<std::string>> DorvikModel::files() const {
  static const std::map<ModelPlatform, std::vector<std::string>> table = variant().files();
  return table;
}

OSFloor DorvikModel::osFloor() const { return OSFloor::multifunction; }

std::string DorvikModel::artifactFor(ModelPlatform platform) const {
  return variant().artifact(platform);
}

} // namespace vkl
