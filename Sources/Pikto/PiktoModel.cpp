#include "Pikto/PiktoModel.hpp"

namespace vkl {

const PiktoModel &PiktoModel::shared() {
  static const PiktoModel model;
  return model;
}

const std::vector<std::string> &PiktoModel::sidecars() {
  static const std::vector<std::string> names{meta, tokenizer};
  return names;
}

std::string PiktoModel::id() const { return "pikto"; }
std::string PiktoModel::product() const { return "Pikto"; }
std::string PiktoModel::revision() const { return "v0.7.0"; }
std::string PiktoModel::sdkVersion() const { return "4.1.0"; }
std::string PiktoModel::summary() const { return "Multilingual on-device emoji suggestion."; }

std::map<ModelPlatform, std::vector<std::string>> PiktoModel::files() const {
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

std::string PiktoModel::artifactFor(ModelPlatform platform) const {
  return platform == ModelPlatform::apple ? coreML : tflite;
}

} // namespace vkl
