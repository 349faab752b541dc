#pragma once

#include "VelkorCLI/Catalog/Manifest.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vkl {

// What `velkor models` and `velkor info` both say of a catalog model, under the same JSON keys.
struct ModelSummary {
  std::string id;
  std::string name;
  std::string tagline;
  std::string summary;
  std::string category;
  std::string group;
  std::string lifecycle;
  std::vector<std::string> runtime;
  std::vector<std::string> platforms; // the Swift SDK's
  bool operator==(const ModelSummary &) const = default;

  static ModelSummary of(const catalog::Model &model);
};

// Sets the summary's keys in `json`, an object, leaving its other keys.
void addSummary(nlohmann::json &json, const ModelSummary &summary);

} // namespace vkl
