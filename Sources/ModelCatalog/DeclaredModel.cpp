/*
 * Builds the per-platform file lists and artifact names that a facts record can carry, and looks
 * up one platform's artifact in such a record.
 */
#include "ModelCatalog/DeclaredModel.hpp"

namespace vkl {

std::map<ModelPlatform, std::vector<std::string>>
compiledOrLiteRTFiles(const std::string &coreML, const std::string &liteRT,
                      const std::vector<std::string> &sidecars) {
  std::map<ModelPlatform, std::vector<std::string>> files;
  for (ModelPlatform platform : kAllModelPlatforms) {
    // With "m", "t" and one sidecar "s", apple gets {"m/", "s"} and each other platform {"t",
    // "s"}.
    std::vector<std::string> list{platform == ModelPlatform::apple ? coreML + "/" : liteRT};
    list.insert(list.end(), sidecars.begin(), sidecars.end());
    files[platform] = std::move(list);
  }
  return files;
}

std::map<ModelPlatform, std::string> compiledOrLiteRTArtifacts(const std::string &coreML,
                                                               const std::string &liteRT) {
  return artifactsFrom(
      [&](ModelPlatform platform) { return platform == ModelPlatform::apple ? coreML : liteRT; });
}

std::string DeclaredModel::artifactFor(ModelPlatform platform) const {
  if (auto found = facts_.artifacts.find(platform); found != facts_.artifacts.end())
    return found->second;
  // With no apple entry either, the caller gets an empty string, not an error.
  if (auto apple = facts_.artifacts.find(ModelPlatform::apple); apple != facts_.artifacts.end())
    return apple->second;
  return {};
}

} // namespace vkl
