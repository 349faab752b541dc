#pragma once

#include "ModelCatalog/DeclaredModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the moderation model `guardel`. A process-wide constant; every
// member is pure and may be called from any thread.
class GuardelModel final : public DeclaredModel {
public:
  static const GuardelModel &shared();

  static constexpr const char *coreML = "guardel.mlmodelc";
  static constexpr const char *tflite = "guardel.tflite";

private:
  GuardelModel();
};

} // namespace vkl
