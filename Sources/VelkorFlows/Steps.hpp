#pragma once

#include "PlatformSupport/MessageError.hpp"
#include "VelkorFlows/Param.hpp"
#include "VelkorFlows/Value.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl::flows {

class StepContext;

// What a port carries; implicit wiring matches on it.
enum class PortType { text, audio, image, any };

// input, model, logic or output; the first input step of a flow is the one the command line
// fills.
enum class StepCategory { input, model, logic, output };

// The raw value of each case ("text", "input", ...), which is also its JSON form.
std::string_view textValue(PortType type) noexcept;
std::string_view textValue(StepCategory category) noexcept;
// The case with this raw value, exactly; none for any other text.
std::optional<PortType> portTypeFrom(std::string_view text) noexcept;
std::optional<StepCategory> stepCategoryFrom(std::string_view text) noexcept;

void to_json(nlohmann::json &json, PortType type);
void to_json(nlohmann::json &json, StepCategory category);

// An input or output of a step type. `list` and `optional` apply to inputs, `each` to outputs.
struct Port {
  std::string id;
  PortType type = PortType::any;
  bool list = false;
  bool optional = false;
  bool each = false;
  bool operator==(const Port &) const = default;
};

// What a step's run function receives: the inputs that have a value, the settings (defaults
// overlaid by the step's `with` and by `--set`) and the run's context.
struct StepRun {
  std::map<std::string, Value> inputs;
  std::map<std::string, Param> params;
  StepContext *context = nullptr;
};

// A step's outputs, by output id; an output missing from the map has no value.
using StepOutputs = std::map<std::string, Value>;

// A step's work. Throws StepError for a bad input or setting; any other error passes through.
using StepFunction = std::function<StepOutputs(const StepRun &)>;

// A bad input or setting of a step: the whole message, one lower-case sentence ending in ".".
class StepError : public MessageError {
public:
  explicit StepError(const std::string &description) : MessageError(description) {}
  std::string description() const { return what(); }
};

// One step type. The built-in records are constants made once and shared read-only.
struct StepDef {
  std::string type;
  std::string summary;
  StepCategory category = StepCategory::logic;
  std::optional<std::string> model;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  // Every setting the type accepts with its default, in the order the type declares them.
  std::vector<std::pair<std::string, Param>> defaults;
  bool noMap = false;
  bool anyInput = false;
  // Why the type cannot run on this machine; none when it can.
  std::optional<std::string> unavailable;
  StepFunction run;

  // The input or output with this id; null when the type has none.
  const Port *input(std::string_view id) const noexcept;
  const Port *output(std::string_view id) const noexcept;
  // The default of a setting; null when the type has no such setting.
  const Param *setting(std::string_view name) const noexcept;
};

// Step types by name; the records pointed to outlive the mapping.
using StepDefs = std::map<std::string, const StepDef *, std::less<>>;

// The registry of built-in step types. Each table is built once, on its first use from any
// thread, and read-only afterwards; all functions are thread-safe.
struct Steps {
  // The 34 built-in types: the input, model, photo, logic, output and file groups in turn.
  static const std::vector<StepDef> &all();
  // `all` by type name.
  static const StepDefs &byType();
  // The types the flow file reader passes over: "note" alone.
  static const std::set<std::string, std::less<>> &ignored();
  // The built-in type with this name; null when there is none.
  static const StepDef *find(std::string_view type);

  // The mapping of these records by type. A repeated name is a programming error: the
  // program stops.
  static StepDefs index(const std::vector<StepDef> &defs);
};

} // namespace vkl::flows
