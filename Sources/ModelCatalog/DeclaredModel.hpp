#pragma once

#include <map>
#include <string>
#include <vector>

#include "ModelCatalog/Deliverable.hpp"
#include "ModelCatalog/ModelDeclaration.hpp"
#include "ModelCatalog/OSFloor.hpp"

namespace vkl {

// Everything a model's catalog declaration says, as one record: a model module fills one (per
// deliverable where its values differ) and hands it to `DeclaredModel`.
struct ModelFacts {
  std::string id = {};
  std::string product = {};
  std::string revision = {};
  std::string sdkVersion = {};
  std::string summary = {};
  std::map<ModelPlatform, std::vector<std::string>> files = {};
  std::map<ModelRuntime, std::vector<std::string>> runtimeFiles = {};
  OSFloor osFloor = OSFloor::packageFloor;
  // The main file or folder of each platform; a platform missing here falls back to apple's.
  std::map<ModelPlatform, std::string> artifacts = {};
};

// The usual file layout: on apple the compiled-model folder `coreML` (with its "/"), on every
// other platform the single `liteRT` file, each followed by `sidecars`.
std::map<ModelPlatform, std::vector<std::string>>
compiledOrLiteRTFiles(const std::string &coreML, const std::string &liteRT,
                      const std::vector<std::string> &sidecars = {});

// `coreML` for apple and `liteRT` for every other platform.
std::map<ModelPlatform, std::string> compiledOrLiteRTArtifacts(const std::string &coreML,
                                                               const std::string &liteRT);

// `artifact(platform)` for every platform.
template <class Artifact>
std::map<ModelPlatform, std::string> artifactsFrom(const Artifact &artifact) {
  std::map<ModelPlatform, std::string> artifacts = {};
  for (ModelPlatform platform : kAllModelPlatforms)
    artifacts[platform] = artifact(platform);
  return artifacts;
}

// A declaration that answers every requirement from its `ModelFacts`. The model modules derive
// their declaration types from it and keep them as process-wide constants; every member is pure
// and may be called from any thread.
class DeclaredModel : public ModelDeclaration {
public:
  explicit DeclaredModel(ModelFacts facts) : facts_(std::move(facts)) {}

  std::string id() const override { return facts_.id; }
  std::string product() const override { return facts_.product; }
  std::string revision() const override { return facts_.revision; }
  std::string sdkVersion() const override { return facts_.sdkVersion; }
  std::string summary() const override { return facts_.summary; }
  std::map<ModelPlatform, std::vector<std::string>> files() const override { return facts_.files; }
  std::map<ModelRuntime, std::vector<std::string>> runtimeFiles() const override {
    return facts_.runtimeFiles;
  }
  OSFloor osFloor() const override { return facts_.osFloor; }
  std::string artifactFor(ModelPlatform platform) const override;

private:
  ModelFacts facts_;
};

} // namespace vkl
