#pragma once

#include "ModelCatalog/ModelDeclaration.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the redaction model `blotti`: what the rest of the system needs to
// know about its files without running it. A process-wide constant; every member is pure and may
// be called from any thread.
class BlottiModel final : public ModelDeclaration {
public:
  static const BlottiModel &shared();

  // File names inside the model folder.
  static constexpr const char *tokenizer = "blotti_tokenizer.bin";
  static constexpr const char *labels = "labels.json";
  static constexpr const char *tflite = "blotti.tflite";
  static constexpr const char *coreML = "blotti.mlmodelc";

  // `tokenizer`, then `labels`.
  static const std::vector<std::string> &sidecars();

  std::string id() const override;
  std::string product() const override;
  std::string revision() const override;
  std::string sdkVersion() const override;
  std::string summary() const override;
  // apple: "blotti.mlmodelc/" (a folder), then the sidecars; every other platform:
  // "blotti.tflite", then the sidecars.
  std::map<ModelPlatform, std::vector<std::string>> files() const override;
  OSFloor osFloor() const override;
  // "blotti.mlmodelc" for apple, "blotti.tflite" otherwise.
  std::string artifactFor(ModelPlatform platform) const override;

private:
  BlottiModel() = default;
};

} // namespace vkl
