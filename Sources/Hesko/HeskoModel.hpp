#pragma once

#include "ModelCatalog/DeclaredModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the filler model `hesko` at revision "v1.2.0": the frame classifier
// (a compiled Core ML folder, or a Core AI one for that runtime) and the uncompiled label model.
// A process-wide constant; every member is pure and thread-safe.
class HeskoModel final : public DeclaredModel {
public:
  static const HeskoModel &shared();

  static constexpr const char *coreML = "hesko.mlmodelc";
  static constexpr const char *coreAI = "hesko.aimodel";
  static constexpr const char *labeler = "HeskoLabel.mlmodel";

private:
  HeskoModel();
};

} // namespace vkl
