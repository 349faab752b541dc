#pragma once

#include "ModelCatalog/Deliverable.hpp"
#include "ModelCatalog/ModelDeclaration.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the clip-selection model `snippa`. Both deliverables share the
// code and differ only in the values of their row in the table behind `forDeliverable`. Every
// member is pure and may be called from any thread.
class SnippaModel final : public ModelDeclaration {
public:
  // One model function as the clip model runs it.
  struct Export {
    std::string file; // relative to the snapshot folder
    std::optional<std::string> function;
    std::vector<std::string> inputs;  // in the order the clip model fills them
    std::vector<std::string> outputs; // in the order the clip model reads them
    bool operator==(const Export &) const = default;
  };

  // The declaration of that deliverable's build (a process-wide constant).
  static const SnippaModel &forDeliverable(Deliverable deliverable);
  // The declaration of this process's build (`currentDeliverable`).
  static const SnippaModel &shared() { return forDeliverable(currentDeliverable()); }

  static constexpr const char *stem = "snippa";
  static constexpr const char *tokenizer = "snippa_tokenizer.bin";
  static constexpr const char *coreML = "snippa.mlmodelc";
  static constexpr const char *selectFunction = "select";
  static constexpr const char *scoreFunction = "score";
  static constexpr const char *selectorTFLite = "snippa-selector.tflite";
  static constexpr const char *scorerTFLite = "snippa-scorer.tflite";

  // `tokenizer` only.
  static const std::vector<std::string> &sidecars();

  // The select and score functions of a platform's files: the two functions of `coreML` on
  // apple, one file each elsewhere.
  static Export selector(ModelPlatform platform);
  static Export scorer(ModelPlatform platform);
  // The apple exports.
  static Export selector() { return selector(ModelPlatform::apple); }
  static Export scorer() { return scorer(ModelPlatform::apple); }

  Deliverable deliverable() const noexcept { return deliverable_; }

  std::string id() const override;
  std::string product() const override;
  std::string revision() const override;
  std::string sdkVersion() const override;
  std::string summary() const override;
  // apple: "snippa.mlmodelc/" (a folder), then the sidecars; android, linux and windows: the
  // two .tflite files, then the sidecars; nothing for web.
  std::map<ModelPlatform, std::vector<std::string>> files() const override;
  OSFloor osFloor() const override;
  // The selector's file, without the folder's trailing "/".
  std::string artifactFor(ModelPlatform platform) const override;

private:
  explicit SnippaModel(Deliverable deliverable) : deliverable_(deliverable) {}
  Deliverable deliverable_;
};

} // namespace vkl
