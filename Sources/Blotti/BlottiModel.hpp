#pragma once

#include "ModelCatalog/DeclaredModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the redaction model `blotti`: what the rest of the system needs to
// know about its files without running it. A process-wide constant; every member is pure and may
// be called from any thread.
class BlottiModel final : public DeclaredModel {
public:
  static const BlottiModel &shared();

  // File names inside the model folder.
  static constexpr const char *tokenizer = "blotti_tokenizer.bin";
  static constexpr const char *labels = "labels.json";
  static constexpr const char *tflite = "blotti.tflite";
  static constexpr const char *coreML = "blotti.mlmodelc";

  // `tokenizer`, then `labels`.
  static const std::vector<std::string> &sidecars();

private:
  BlottiModel();
};

} // namespace vkl
