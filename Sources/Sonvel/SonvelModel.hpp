#pragma once

#include "ModelCatalog/DeclaredModel.hpp"
#include "Sonvel/ModelVariant.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the speech-enhancement model `sonvel`: the studio variant's files,
// whatever variant a façade opens. A process-wide constant; every member may be called from any
// thread.
class SonvelModel final : public DeclaredModel {
public:
  static const SonvelModel &shared();

  static constexpr sonvel::ModelVariant variant = sonvel::ModelVariant::sonvelStudio;
  static constexpr const char *coreML = "sonvel-studio.mlmodelc";
  static constexpr const char *tflite = "sonvel-studio.tflite";
  static constexpr const char *coreAI = "sonvel-studio.aimodel";

private:
  SonvelModel();
};

} // namespace vkl
