#pragma once

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vkl {

class ParsedArguments;

// `velkor run <id>`: any model by its id, with the same flags for every model.
struct Run {
  std::string model;
  std::optional<std::string> input;
  std::vector<std::string> file;
  bool recursive = false;
  std::vector<std::string> options;
  GlobalOptions global;

  static Run from(const ParsedArguments &arguments);
  // Hands everything to the execution path; its errors pass on.
  void run(const RunnerRegistry &registry = Runners::shared()) const;
};

// `velkor pull <id>`: a model's weights into the cache ahead of use.
struct Pull {
  struct Report {
    std::string model;
    bool downloaded = true;
    bool operator==(const Report &) const = default;
  };

  std::string model;
  GlobalOptions global;

  static Pull from(const ParsedArguments &arguments);
  void run(const RunnerRegistry &registry = Runners::shared()) const;
};

void to_json(nlohmann::json &json, const Pull::Report &report);

} // namespace vkl
