#pragma once

#include "ModelCatalog/ModelDeclaration.hpp"
#include "Sonvel/ModelVariant.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the speech-enhancement model `sonvel`: the studio variant's files,
// whatever variant a façade opens. A process-wide constant; every member may be called from any
// thread.
class SonvelModel final : public ModelDeclaration {
public:
  static const SonvelModel &shared();

  static constexpr sonvel::ModelVariant variant = sonvel::ModelVariant::sonvelStudio;
  static constexpr const char *coreML = "sonvel-studio.mlmodelc";
  static constexpr const char *tflite = "sonvel-studio.tflite";
  static constexpr const char *coreAI = "sonvel-studio.aimodel";

  std::string id() const override;
  std::string product() const override;
  std::string revision() const override;
  std::string sdkVersion() const override;
  std::string summary() const override;
  std::map<ModelPlatform, std::vector<std::string>> files() const override;
  std::map<ModelRuntime, std::vector<std::string>> runtimeFiles() const override;
  OSFloor osFloor() const override;
  std::string artifactFor(ModelPlatform platform) const override;

private:
  SonvelModel() = default;
};

} // namespace vkl
