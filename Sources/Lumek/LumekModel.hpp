#pragma once

#include "ModelCatalog/DeclaredModel.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vkl {

// The catalog declaration of the photo model `lumek`: one compiled multi-function model and one
// sidecar. A process-wide constant; every member is pure and may be called from any thread.
class LumekModel final : public DeclaredModel {
public:
  static const LumekModel &shared();

  static constexpr const char *meta = "lumek_meta.json";
  static constexpr const char *coreML = "lumek.mlmodelc";
  static constexpr const char *tflite = "lumek.tflite";

  // An input shape of a sharpness function, in pixels.
  struct SharpShape {
    std::string name;
    std::int64_t height = 0;
    std::int64_t width = 0;
  };

  // "4x3" 576 × 768, "3x4" 768 × 576, "16x9" 432 × 768, "9x16" 768 × 432 (height × width).
  static const std::vector<SharpShape> &sharpShapes();
  // "photo_peak", "spatial", "faces_detect", "faces_analyze", then "sharp_" with each
  // sharp-shape name in order.
  static const std::vector<std::string> &functions();

private:
  LumekModel();
};

} // namespace vkl
