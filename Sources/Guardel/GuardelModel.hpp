#pragma once

#include "ModelCatalog/ModelDeclaration.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the moderation model `guardel`. A process-wide constant; every
// member is pure and may be called from any thread.
class GuardelModel final : public ModelDeclaration {
public:
  static const GuardelModel &shared();

  static constexpr const char *coreML = "guardel.mlmodelc";
  static constexpr const char *tflite = "guardel.tflite";

  std::string id() const override;
  std::string product() const override;
  std::string revision() const override;
  std::string sdkVersion() const override;
  std::string summary() const override;
  // apple: "guardel.mlmodelc/" (a folder); every other platform: "guardel.tflite".
  std::map<ModelPlatform, std::vector<std::string>> files() const override;
  // "guardel.mlmodelc" for apple, "guardel.tflite" otherwise.
  std::string artifactFor(ModelPlatform platform) const override;

private:
  GuardelModel() = default;
};

} // namespace vkl
