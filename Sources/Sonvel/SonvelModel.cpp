#include "Sonvel/SonvelModel.hpp"

namespace vkl {

const SonvelModel &SonvelModel::shared() {
  static const SonvelModel model;
  return model;
}

std::string SonvelModel::id() const { return "sonvel"; }
std::string SonvelModel::product() const { return "Sonvel"; }
std::string SonvelModel::revision() const { return sonvel::kModelRevision; }
std::string SonvelModel::sdkVersion() const { return "4.1.0"; }
std::string SonvelModel::summary() const {
  return "On-device speech enhancement: denoise, dereverb, and loudness-normalize.";
}

std::map<ModelPlatform, std::vector<std::string>> SonvelModel::files() const {
  return sonvel::filesOf(variant);
}

std::map<ModelRuntime, std::vector<std::string>> SonvelModel::runtimeFiles() const {
  return sonvel::runtimeFilesOf(variant);
}

OSFloor SonvelModel::osFloor() const { return OSFloor::packageFloor; }

std::string SonvelModel::artifactFor(ModelPlatform platform) const {
  return sonvel::artifactFor(variant, platform);
}

} // namespace vkl
