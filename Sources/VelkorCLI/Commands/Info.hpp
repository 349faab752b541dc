#pragma once

#include "VelkorCLI/Commands/ModelSummary.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

class ParsedArguments;

// `velkor info <model>`: one catalog model's card, also for models this program cannot run.
struct Info {
  struct Card : ModelSummary {
    std::optional<std::int64_t> languages;
    std::vector<std::string> variants;
    std::optional<std::string> weightsRepo;
    std::optional<std::string> weightsRevision;
    std::optional<std::string> weightsURL;
    std::optional<std::string> demo;
    std::map<std::string, std::string> sdks;
    bool runnableHere = false;
    std::optional<bool> downloaded;
    bool operator==(const Card &) const = default;
  };

  std::string model;
  GlobalOptions options;

  static Info from(const ParsedArguments &arguments);
  // Throws ValidationError "No model named <model>. Try `velkor models`." for an id the catalog
  // lacks.
  void run(const RunnerRegistry &registry = Runners::shared()) const;
};

void to_json(nlohmann::json &json, const Info::Card &card);

} // namespace vkl
