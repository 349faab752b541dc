#include "Lumek/LumekModel.hpp"

namespace vkl {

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
    std::vector<std::string> all{"photo_peak", "spatial", "faces_detect", "faces_analyze"};
    for (const SharpShape &shape : sharpShapes())
      all.push_back("sharp_" + shape.name);
    return all;
  }();
  return names;
}

std::string LumekModel::id() const { return "lumek"; }
std::string LumekModel::product() const { return "Lumek"; }
std::string LumekModel::revision() const { return "v1.0.0"; }
std::string LumekModel::sdkVersion() const { return "4.1.0"; }
std::string LumekModel::summary() const {
  return "On-device photo understanding: scenes, quality, faces, people, pets, crops and "
         "sharpness.";
}

std::map<ModelPlatform, std::vector<std::string>> LumekModel::files() const {
  static const std::map<ModelPlatform, std::vector<std::string>> table = [] {
    std::map<ModelPlatform, std::vector<std::string>> files;
    for (ModelPlatform platform : kAllModelPlatforms)
      files[platform] = {
          platform == ModelPlatform::apple ? std::string(coreML) + "/" : std::string(tflite), meta};
    return files;
  }();
  return table;
}

OSFloor LumekModel::osFloor() const { return OSFloor::multifunction; }

std::string LumekModel::artifactFor(ModelPlatform platform) const {
  return platform == ModelPlatform::apple ? coreML : tflite;
}

} // namespace vkl
