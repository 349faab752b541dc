/*
 * Turns a finished run's report into JSON: `encoded` builds the top level, and the `to_json`
 * overloads let nlohmann::json convert steps and whole reports, also inside arrays.
 */
#include "VelkorFlows/FlowReport.hpp"

#include <array>

namespace vkl::flows {

namespace {

constexpr std::array<std::string_view, 3> kStatusTexts{"done", "skipped", "failed"};
// The texts are indexed by the enum's value, so their order must match `Status`; a status added
// before `failed` without its text stops the build here.
static_assert(kStatusTexts.size() == static_cast<std::size_t>(FlowReport::Status::failed) + 1);

} // namespace

std::string_view textValue(FlowReport::Status status) noexcept {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

std::vector<FlowReport::Step> FlowReport::failed() const {
  std::vector<Step> failed;
  for (const Step &step : steps)
    if (step.status == Status::failed)
      failed.push_back(step);
  return failed;
}

void to_json(nlohmann::json &json, const FlowReport::Step &step) {
  json = nlohmann::json::object();
  json["id"] = step.id;
  json["type"] = step.type;
  json["status"] = std::string(textValue(step.status));
  // Absent values are left out, never written as null.
  if (step.ms)
    json["ms"] = *step.ms;
  if (step.note)
    json["note"] = *step.note;
}

nlohmann::json FlowReport::encoded() const {
  nlohmann::json json = nlohmann::json::object();
  json["flow"] = flow;
  json["title"] = title;
  json["inputs"] = inputs;
  // Set before the loop so that a report without steps still carries "steps" as an empty array;
  // "outputs" below starts as an empty object likewise.
  json["steps"] = nlohmann::json::array();
  for (const Step &step : steps)
    json["steps"].push_back(step);
  json["outputs"] = nlohmann::json::object();
  for (const auto &[id, value] : outputs)
    json["outputs"][id] = value.encoded();
  json["files"] = files;
  return json;
}

void to_json(nlohmann::json &json, const FlowReport &report) { json = report.encoded(); }

} // namespace vkl::flows
