/*
 * Declares the photo model to the catalog and supplies the function names under which its sessions
 * are opened. The sharpness names are derived from the shape table, so a shape added there also
 * adds a function that the model must contain.
 */
#include "Lumek/LumekModel.hpp"

namespace vkl {

LumekModel::LumekModel()
    : DeclaredModel({.id = "lumek",
                     .product = "Lumek",
                     .revision = "v1.0.0",
                     .sdkVersion = sdkVersionOf(Deliverable::velkor),
                     .summary = "On-device photo understanding: scenes, quality, faces, people, "
                                "pets, crops and sharpness.",
                     .files = compiledOrLiteRTFiles(coreML, tflite, {meta}),
                     .osFloor = OSFloor::multifunction,
                     .artifacts = compiledOrLiteRTArtifacts(coreML, tflite)}) {}

const LumekModel &LumekModel::shared() {
  static const LumekModel model;
  return model;
}

const std::vector<LumekModel::SharpShape> &LumekModel::sharpShapes() {
  static const std::vector<SharpShape> shapes{
      {"4x3", 576, 768}, {"3x4", 768, 576}, {"16x9", 432, 768}, {"9x16", 768, 432}};
  return shapes;
}

const std::vector<std::string> &LumekModel::functions() {
  static const std::vector<std::string> names = [] {
    // Four fixed names come first, then one for each shape: "4x3" becomes "sharp_4x3", which makes
    // eight names with the present table.
    std::vector<std::string> all{"photo_peak", "spatial", "faces_detect", "faces_analyze"};
    for (const SharpShape &shape : sharpShapes())
      all.push_back("sharp_" + shape.name);
    return all;
  }();
  return names;
}

} // namespace vkl
