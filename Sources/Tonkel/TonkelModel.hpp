#pragma once

#include "ModelCatalog/ModelDeclaration.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the spoken-language model `tonkel` at revision "v0.2.0". A
// process-wide constant; every member is pure and thread-safe.
class TonkelModel final : public ModelDeclaration {
public:
  static const TonkelModel &shared();

  static constexpr const char *coreML = "tonkel.mlmodelc";
  static constexpr const char *liteRT = "tonkel.tflite";
  static constexpr const char *languages = "languages.json";
  static constexpr const char *meta = "tonkel_meta.json";
  static constexpr const char *melFilters = "mel_filters.f32";
  // languages, meta, melFilters.
  static const std::vector<std::string> &sidecars();

  std::string id() const override;
  std::string product() const override;
  std::string revision() const override;
  std::string sdkVersion() const override;
  std::string summary() const override;
  // apple: the compiled-model folder (with its "/"), then the sidecars; every other platform:
  // the LiteRT file, then the sidecars.
  std::map<ModelPlatform, std::vector<std::string>> files() const override;
  OSFloor osFloor() const override;
  std::string artifactFor(ModelPlatform platform) const override;

private:
  TonkelModel() = default;
};

} // namespace vkl
