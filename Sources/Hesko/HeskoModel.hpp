#pragma once

#include "ModelCatalog/ModelDeclaration.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the filler model `hesko` at revision "v1.2.0": the frame classifier
// (a compiled Core ML folder, or a Core AI one for that runtime) and the uncompiled label model.
// A process-wide constant; every member is pure and thread-safe.
class HeskoModel final : public ModelDeclaration {
public:
  static const HeskoModel &shared();

  static constexpr const char *coreML = "hesko.mlmodelc";
  static constexpr const char *coreAI = "hesko.aimodel";
  static constexpr const char *labeler = "HeskoLabel.mlmodel";

  std::string id() const override;
  std::string product() const override;
  std::string revision() const override;
  std::string sdkVersion() const override;
  std::string summary() const override;
  // apple only: "hesko.mlmodelc/", "HeskoLabel.mlmodel".
  std::map<ModelPlatform, std::vector<std::string>> files() const override;
  // coreAI only: "hesko.aimodel/", "HeskoLabel.mlmodel".
  std::map<ModelRuntime, std::vector<std::string>> runtimeFiles() const override;
  OSFloor osFloor() const override;
  // "hesko.mlmodelc" for every platform.
  std::string artifactFor(ModelPlatform platform) const override;

private:
  HeskoModel() = default;
};

} // namespace vkl
