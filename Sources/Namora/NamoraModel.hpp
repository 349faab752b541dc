#pragma once

#include "ModelCatalog/DeclaredModel.hpp"
#include "ModelCatalog/Deliverable.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the title model `namora`: the seven files of a language-model
// snapshot. Both deliverables share the code and differ only in the values of their row in the
// table behind `forDeliverable`. Every member is pure and may be called from any thread.
class NamoraModel final : public DeclaredModel {
public:
  // The declaration of that deliverable's build (a process-wide constant).
  static const NamoraModel &forDeliverable(Deliverable deliverable);
  // The declaration of this process's build (`currentDeliverable`, which the worker sets at
  // start-up).
  static const NamoraModel &shared() { return forDeliverable(currentDeliverable()); }

  // The snapshot's files, all read by the generation layer.
  static constexpr const char *weights = "model.safetensors";
  static constexpr const char *weightsIndex = "model.safetensors.index.json";
  static constexpr const char *config = "config.json";
  static constexpr const char *generationConfig = "generation_config.json";
  static constexpr const char *tokenizer = "tokenizer.json";
  static constexpr const char *tokenizerConfig = "tokenizer_config.json";
  static constexpr const char *chatTemplate = "chat_template.jinja";

  Deliverable deliverable() const noexcept { return deliverable_; }

private:
  explicit NamoraModel(Deliverable deliverable);
  Deliverable deliverable_;
};

} // namespace vkl
