#include "Blotti/BlottiModel.hpp"

namespace vkl {

const BlottiModel &BlottiModel::shared() {
  static const BlottiModel model;
  return model;
}

const std::vector<std::string> &BlottiModel::sidecars() {
  static const std::vector<std::string> names{tokenizer, labels};
  return names;
}

std::string BlottiModel::id() const { return "blotti"; }
std::string BlottiModel::product() const { return "Blotti"; }
std::string BlottiModel::revision() const { return "v0.4.0"; }
std::string BlottiModel::sdkVersion() const { return "4.1.0"; }
std::string BlottiModel::summary() const {
  return "Multilingual on-device PII detection and redaction.";
}

std::map<ModelPlatform, std::vector<std::string>> BlottiModel::files() const {
  static const std::map<ModelPlatform, std::vector<std::string>> table = [] {
    std::map<ModelPlatform, std::vector<std::string>> files;
    for (ModelPlatform platform : kAllModelPlatforms) {
      std::vector<std::string> list{platform == ModelPlatform::apple ? std::string(coreML) + "/"
                                                                     : std::string(tflite)};
      list.insert(list.end(), sidecars().begin(), sidecars().end());
      files[platform] = std::move(list);
    }
    return files;
  }();
  return table;
}

OSFloor BlottiModel::osFloor() const { return OSFloor{16, 13, 16, 1, 9}; }

std::string BlottiModel::artifactFor(ModelPlatform platform) const {
  return platform == ModelPlatform::apple ? coreML : tflite;
}

} // namespace vkl
