#pragma once

#include "ModelCatalog/DeclaredModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the emoji model `pikto`: what the rest of the system needs to know
// about its files without running it. A process-wide constant; every member is pure and may be
// called from any thread.
class PiktoModel final : public DeclaredModel {
public:
  static const PiktoModel &shared();

  // File names inside the model folder.
  static constexpr const char *meta = "pikto_meta.json";
  static constexpr const char *tokenizer = "pikto_tokenizer.bin";
  static constexpr const char *coreML = "pikto.mlmodelc";
  static constexpr const char *tflite = "pikto.tflite";

  // `meta`, then `tokenizer`.
  static const std::vector<std::string> &sidecars();

private:
  PiktoModel();
};

} // namespace vkl
