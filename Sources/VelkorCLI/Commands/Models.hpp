#pragma once

#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Commands/ModelSummary.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vkl {

class ParsedArguments;

// `velkor models` (alias `ls`): the catalog models that run here, or all of them with why not.
struct Models {
  struct Row : ModelSummary {
    bool ships = false;
    bool runnableHere = false;
    bool operator==(const Row &) const = default;
  };

  std::optional<catalog::Group> group;
  bool all = false;
  GlobalOptions options;

  static Models from(const ParsedArguments &arguments);
  // The catalog sorted by id, kept to the group and (without --all) to the runnable models.
  std::vector<catalog::Model> selected(const RunnerRegistry &registry = Runners::shared()) const;
  // Why the model cannot run here; none for a runnable model.
  static std::optional<std::string> tag(const catalog::Model &model,
                                        const RunnerRegistry &registry = Runners::shared());
  void run(const RunnerRegistry &registry = Runners::shared()) const;
};

// `velkor search <query>`: the catalog models whose text holds the query, ignoring case.
struct Search {
  struct Hit {
    std::string id;
    std::string name;
    std::string tagline;
    std::string summary;
    bool operator==(const Hit &) const = default;
  };

  std::string query;
  GlobalOptions options;

  static Search from(const ParsedArguments &arguments);
  std::vector<catalog::Model> hits() const;
  void run() const;
};

void to_json(nlohmann::json &json, const Models::Row &row);
void to_json(nlohmann::json &json, const Search::Hit &hit);

} // namespace vkl
