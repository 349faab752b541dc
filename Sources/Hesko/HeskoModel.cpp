#include "Hesko/HeskoModel.hpp"

namespace vkl {

const HeskoModel &HeskoModel::shared() {
  static const HeskoModel model;
  return model;
}

std::string HeskoModel::id() const { return "hesko"; }
std::string HeskoModel::product() const { return "Hesko"; }
std::string HeskoModel::revision() const { return "v1.2.0"; }
std::string HeskoModel::sdkVersion() const { return "4.1.0"; }
std::string HeskoModel::summary() const {
  return "On-device filler-word detection: frame-precise \"uh\"/\"um\"/\"hmm\" spans.";
}

std::map<ModelPlatform, std::vector<std::string>> HeskoModel::files() const {
  return {{ModelPlatform::apple, {std::string(coreML) + "/", labeler}}};
}

std::map<ModelRuntime, std::vector<std::string>> HeskoModel::runtimeFiles() const {
  return {{ModelRuntime::coreAI, {std::string(coreAI) + "/", labeler}}};
}

OSFloor HeskoModel::osFloor() const { return OSFloor{16, 13, 16, 1, 9}; }

std::string HeskoModel::artifactFor(ModelPlatform) const { return coreML; }

} // namespace vkl
