/*
 * Walks the step registry once and turns each record into a JSON object, with `port` writing its
 * inputs and outputs.
 */
#include "VelkorFlows/SchemaEntries.hpp"

#include "VelkorFlows/Steps.hpp"

namespace vkl::flows {
namespace {

// `input` decides which flags can appear: `list` and `optional` on inputs, `each` on outputs. A
// reader must take a missing flag as false.
nlohmann::json port(const Port &port, bool input) {
  nlohmann::json entry = {{"id", port.id}, {"type", std::string(textValue(port.type))}};
  if (input && port.list)
    entry["list"] = true;
  if (input && port.optional)
    entry["optional"] = true;
  if (!input && port.each)
    entry["each"] = true;
  return entry;
}

} // namespace

nlohmann::json schemaEntries() {
  nlohmann::json entries = nlohmann::json::array();
  for (const StepDef &step : Steps::all()) {
    nlohmann::json entry = {{"type", step.type},
                            {"summary", step.summary},
                            {"category", std::string(textValue(step.category))},
                            {"inputs", nlohmann::json::array()},
                            {"outputs", nlohmann::json::array()},
                            {"settings", nlohmann::json::object()},
                            {"runsHere", !step.unavailable.has_value()}};
    // A step without a model has no `model` key at all, whereas empty ports and settings still
    // appear as [] and {}.
    if (step.model)
      entry["model"] = *step.model;
    for (const Port &input : step.inputs)
      entry["inputs"].push_back(port(input, true));
    for (const Port &output : step.outputs)
      entry["outputs"].push_back(port(output, false));
    for (const auto &[name, value] : step.defaults)
      entry["settings"][name] = value.encoded();
    entries.push_back(std::move(entry));
  }
  return entries;
}

} // namespace vkl::flows
