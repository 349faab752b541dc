/*
 * Flattens a catalog model into plain strings and string lists, turning each enum into its catalog
 * text, so that addSummary can write the result to JSON without knowing the catalog's types.
 */
#include "VelkorCLI/Commands/ModelSummary.hpp"

namespace vkl {

ModelSummary ModelSummary::of(const catalog::Model &model) {
  ModelSummary summary;
  summary.id = model.id;
  summary.name = model.name;
  summary.tagline = model.tagline;
  summary.summary = model.summary;
  summary.category = model.category;
  summary.group = std::string(catalog::textValue(catalog::groupOf(model)));
  summary.lifecycle = std::string(catalog::textValue(model.lifecycle));
  for (catalog::Runtime runtime : model.runtime)
    summary.runtime.emplace_back(catalog::textValue(runtime));
  // A model without a Swift SDK entry, or with one that names no platforms, ends with an empty
  // list, which addSummary still writes under its key.
  if (const catalog::Model::SDK *swift = model.sdk("swift"); swift && swift->platforms)
    for (catalog::Platform platform : *swift->platforms)
      summary.platforms.emplace_back(catalog::textValue(platform));
  return summary;
}

void addSummary(nlohmann::json &json, const ModelSummary &summary) {
  json["id"] = summary.id;
  json["name"] = summary.name;
  json["tagline"] = summary.tagline;
  json["summary"] = summary.summary;
  json["category"] = summary.category;
  json["group"] = summary.group;
  json["lifecycle"] = summary.lifecycle;
  json["runtime"] = summary.runtime;
  json["platforms"] = summary.platforms;
}

} // namespace vkl
