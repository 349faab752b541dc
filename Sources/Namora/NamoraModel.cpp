#include "Namora/NamoraModel.hpp"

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

const NamoraModel &NamoraModel::forDeliverable(Deliverable deliverable) {
  static const NamoraModel velkorModel(Deliverable::velkor);
  static const NamoraModel workerModel(Deliverable::worker);
  return deliverable == Deliverable::worker ? workerModel : velkorModel;
}

std::string NamoraModel::id() const { return "namora"; }
std::string NamoraModel::product() const { return "Namora"; }
std::string NamoraModel::revision() const { return "v0.1.0"; }
std::string NamoraModel::sdkVersion() const { return valuesOf(deliverable_).sdkVersion; }

std::string NamoraModel::summary() const {
  return "On-device titles and descriptions: a short factual title and a one- to two-sentence "
         "description for any passage of text.";
}

std::map<ModelPlatform, std::vector<std::string>> NamoraModel::files() const {
  return {{ModelPlatform::apple,
           {weights, weightsIndex, config, generationConfig, tokenizer, tokenizerConfig,
            chatTemplate}}};
}

OSFloor NamoraModel::osFloor() const { return OSFloor::mlx; }

std::string NamoraModel::artifactFor(ModelPlatform) const { return weights; }

} // namespace vkl
