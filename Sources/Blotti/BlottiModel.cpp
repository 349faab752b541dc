#include "Blotti/BlottiModel.hpp"

namespace vkl {

std::string BlottiModel::repo() { return "velkor-labs/" + std::string(id); }

const std::vector<std::string> &BlottiModel::sidecars() {
  static const std::vector<std::string> names{std::string(tokenizer), std::string(labels)};
  return names;
}

const std::vector<std::string> &BlottiModel::files(Platform platform) {
  static const std::vector<std::string> apple{std::string(coreML) + "/", std::string(tokenizer),
                                              std::string(labels)};
  static const std::vector<std::string> others{std::string(tflite), std::string(tokenizer),
                                               std::string(labels)};
  return platform == Platform::apple ? apple : others;
}

std::string_view BlottiModel::artifact(Platform platform) {
  return platform == Platform::apple ? coreML : tflite;
}

} // namespace vkl
