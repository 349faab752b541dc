#pragma once

#include "ModelCatalog/ModelDeclaration.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl::glosk {

// The catalog declaration of the text-language model. Its files ship with the program in the
// resource bundle; nothing resolves or downloads them through the model store. A process-wide
// constant; every member is pure and may be called from any thread.
class GloskModel final : public ModelDeclaration {
public:
  static const GloskModel &shared();

  static constexpr const char *weights = "glosk_int8.bin";
  static constexpr const char *meta = "glosk_meta.json";

  std::string id() const override;
  std::string product() const override;
  std::string revision() const override;
  std::string sdkVersion() const override;
  std::string summary() const override;
  // [weights, meta] for apple, android, linux and web; no windows entry.
  std::map<ModelPlatform, std::vector<std::string>> files() const override;
  OSFloor osFloor() const override;
  // `weights` for every platform.
  std::string artifactFor(ModelPlatform platform) const override;

private:
  GloskModel() = default;
};

} // namespace vkl::glosk
