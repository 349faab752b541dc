#pragma once

#include "VelkorFlows/Value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

// What one run of a flow did: the document `flow run --json` writes.
struct FlowReport {
  enum class Status { done, skipped, failed };

  struct Step {
    std::string id;
    std::string type;
    Status status = Status::done;
    // Whole milliseconds; none for a skipped step.
    std::optional<std::int64_t> ms;
    std::optional<std::string> note;
    bool operator==(const Step &) const = default;
  };

  // The flow's name: the path as typed, or the template's name.
  std::string flow;
  // The empty text when the file has none.
  std::string title;
  // The paths of a paths binding; empty otherwise.
  std::vector<std::string> inputs;
  std::vector<Step> steps;
  // Step id → the last value that step showed.
  std::map<std::string, Value> outputs;
  std::vector<std::string> files;

  // The failed steps, in order.
  std::vector<Step> failed() const;
  // Every key always; a step's "ms" and "note" only when present. Throws
  // vkl::JSONEncodingError only when a shown value holds text that is not UTF-8 (on dumping).
  nlohmann::json encoded() const;
};

// "done", "skipped" or "failed".
std::string_view textValue(FlowReport::Status status) noexcept;

void to_json(nlohmann::json &json, const FlowReport::Step &step);
void to_json(nlohmann::json &json, const FlowReport &report);

} // namespace vkl::flows
