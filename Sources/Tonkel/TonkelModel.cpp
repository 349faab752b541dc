#include "Tonkel/TonkelModel.hpp"

namespace vkl {

const TonkelModel &TonkelModel::shared() {
  static const TonkelModel model;
  return model;
}

const std::vector<std::string> &TonkelModel::sidecars() {
  static const std::vector<std::string> names{languages, meta, melFilters};
  return names;
}

std::string TonkelModel::id() const { return "tonkel"; }
std::string TonkelModel::product() const { return "Tonkel"; }
std::string TonkelModel::revision() const { return "v0.2.0"; }
std::string TonkelModel::sdkVersion() const { return "4.1.0"; }
std::string TonkelModel::summary() const {
  return "On-device spoken language identification across 102 languages.";
}

std::map<ModelPlatform, std::vector<std::string>> TonkelModel::files() const {
  static const std::map<ModelPlatform, std::vector<std::string>> table = [] {
    std::map<ModelPlatform, std::vector<std::string>> files;
    for (ModelPlatform platform : kAllModelPlatforms) {
      std::vector<std::string> list{platform == ModelPlatform::apple ? std::string(coreML) + "/"
                                                                     : std::string(liteRT)};
      list.insert(list.end(), sidecars().begin(), sidecars().end());
      files[platform] = std::move(list);
    }
    return files;
  }();
  return table;
}

OSFloor TonkelModel::osFloor() const { return OSFloor::packageFloor; }

std::string TonkelModel::artifactFor(ModelPlatform platform) const {
  return platform == ModelPlatform::apple ? coreML : liteRT;
}

} // namespace vkl
