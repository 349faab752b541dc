#pragma once

#include "VelkorCLI/Execution/Runners.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace vkl {

// `velkor schema`: the tool catalog for agents, always as JSON, whatever the global flags.
struct Schema {
  // The flow step types as JSON entries. The step registry lives above the command-line core,
  // so the program's main hands this over before it runs (none: an empty list).
  using FlowSteps = std::function<nlohmann::json()>;
  static void installFlowSteps(FlowSteps steps);

  // The whole document from the embedded catalog, `registry` and the installed step list.
  static nlohmann::json catalog(const RunnerRegistry &registry = Runners::shared());
  void run(const RunnerRegistry &registry = Runners::shared()) const;
};

} // namespace vkl
