#include "Snippa/SnippaModel.hpp"

#include <array>

namespace vkl {
namespace {

// What differs between the two deliverables' builds.
struct DeclaredValues {
  Deliverable deliverable;
  const char *sdkVersion;
};

constexpr std::array kDeclaredValues = {
    DeclaredValues{Deliverable::velkor, "4.1.0"},
    DeclaredValues{Deliverable::worker, "4.3.0"},
};
static_assert(kDeclaredValues.size() == 2, "every Deliverable needs its row");

const DeclaredValues &valuesOf(Deliverable deliverable) {
  for (const auto &row : kDeclaredValues)
    if (row.deliverable == deliverable)
      return row;
  return kDeclaredValues.front();
}

} // namespace

const SnippaModel &SnippaModel::forDeliverable(Deliverable deliverable) {
  static const SnippaModel velkorModel(Deliverable::velkor);
  static const SnippaModel workerModel(Deliverable::worker);
  return deliverable == Deliverable::worker ? workerModel : velkorModel;
}

const std::vector<std::string> &SnippaModel::sidecars() {
  static const std::vector<std::string> names{tokenizer};
  return names;
}

SnippaModel::Export SnippaModel::selector(ModelPlatform platform) {
  if (platform == ModelPlatform::apple)
    return Export{
        coreML, selectFunction, {"ids", "mask", "disc"}, {"saliency", "start_p", "end_p"}};
  return Export{selectorTFLite,
                std::nullopt,
                {"args_0", "args_1", "args_2"},
                {"output_0", "output_1", "output_2"}};
}

SnippaModel::Export SnippaModel::scorer(ModelPlatform platform) {
  if (platform == ModelPlatform::apple)
    return Export{coreML, scoreFunction, {"ids", "mask"}, {"score"}};
  return Export{scorerTFLite, std::nullopt, {"args_0", "args_1"}, {"output_0"}};
}

std::string SnippaModel::id() const { return "snippa"; }
std::string SnippaModel::product() const { return "Snippa"; }
std::string SnippaModel::revision() const { return "v0.1.0"; }
std::string SnippaModel::sdkVersion() const { return valuesOf(deliverable_).sdkVersion; }
std::string SnippaModel::summary() const {
  return "Short clips and highlights from talking video and audio: podcasts, interviews, "
         "meetings. On-device.";
}

std::map<ModelPlatform, std::vector<std::string>> SnippaModel::files() const {
  static const std::map<ModelPlatform, std::vector<std::string>> table = [] {
    std::map<ModelPlatform, std::vector<std::string>> files;
    for (ModelPlatform platform : kAllModelPlatforms) {
      if (platform == ModelPlatform::web)
        continue;
      std::vector<std::string> list;
      if (platform == ModelPlatform::apple)
        list = {std::string(coreML) + "/"};
      else
        list = {selectorTFLite, scorerTFLite};
      list.insert(list.end(), sidecars().begin(), sidecars().end());
      files[platform] = std::move(list);
    }
    return files;
  }();
  return table;
}

OSFloor SnippaModel::osFloor() const { return OSFloor::multifunction; }

std::string SnippaModel::artifactFor(ModelPlatform platform) const {
  return selector(platform).file;
}

} // namespace vkl
