#pragma once

#include "ModelCatalog/DeclaredModel.hpp"
#include "ModelCatalog/Deliverable.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the clip-selection model `snippa`. Both deliverables share the
// code and differ only in the values of their row in the table behind `forDeliverable`. Every
// member is pure and may be called from any thread.
class SnippaModel final : public DeclaredModel {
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

private:
  explicit SnippaModel(Deliverable deliverable);
  Deliverable deliverable_;
};

} // namespace vkl
