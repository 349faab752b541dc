#pragma once

#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vkl {

// `velkor home`, the landing page: the verbs that run here by input, the flow, chain and help
// rows, the versions and, on a terminal, the update notice.
struct Home {
  struct Entry {
    std::string command;
    std::string input;
    std::string does;
    bool operator==(const Entry &) const = default;
  };

  GlobalOptions options;

  // The input placeholder of a runner kind: "\"<text>\"", "<file>", "<image>", "<photo or video>".
  static std::string placeholder(RunInputKind kind);
  // The root command's verbs in declared order whose runner `registry` holds.
  static std::vector<Entry> verbs(const RunnerRegistry &registry = Runners::shared());
  void run(const RunnerRegistry &registry = Runners::shared()) const;
};

void to_json(nlohmann::json &json, const Home::Entry &entry);

} // namespace vkl
