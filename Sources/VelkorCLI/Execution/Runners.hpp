#pragma once

#include "VelkorCLI/Execution/ModelRunner.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// What the program knows of one runner before it exists: its id, input, result kind, intakes
// and option rows, and how to make it (empty while its model module is not built).
struct RunnerRow {
  std::string id;
  RunInputKind inputKind;
  std::optional<std::string> emits;
  std::vector<Intake> accepts;
  std::vector<RunOption> options;
  std::function<std::shared_ptr<const ModelRunner>()> make;
};

// A set of runners by id, with the catalog ids that have none and why.
class RunnerRegistry {
public:
  RunnerRegistry() = default;
  // Runners are stored under their lower-case ids, a later one replacing an earlier one.
  // `pending` names the ids whose runner this build does not have yet.
  RunnerRegistry(const std::vector<std::shared_ptr<const ModelRunner>> &runners,
                 std::map<std::string, std::string> excluded,
                 std::map<std::string, std::string> unavailable,
                 std::vector<std::string> pending = {});

  // The runner under the lower-cased id, or null.
  const ModelRunner *find(const std::string &id) const;
  const std::map<std::string, std::shared_ptr<const ModelRunner>> &all() const { return all_; }
  const std::map<std::string, std::string> &excluded() const { return excluded_; }
  const std::map<std::string, std::string> &unavailable() const { return unavailable_; }
  bool isPending(const std::string &id) const;

private:
  std::map<std::string, std::shared_ptr<const ModelRunner>> all_;
  std::map<std::string, std::string> excluded_;
  std::map<std::string, std::string> unavailable_;
  std::vector<std::string> pending_;
};

struct Runners {
  // The thirteen rows in registry order (the ten portable runners, then sayla, hesko, namora).
  static const std::vector<RunnerRow> &table();
  // The option rows of a runner id (empty for an unknown id).
  static std::vector<RunOption> optionRows(const std::string &id);
  // Catalog ids without a runner: kurvo and pendro, with their reasons.
  static const std::map<std::string, std::string> &excludedReasons();
  // The process's registry, built once on first use from `table()`: it creates the model
  // objects and loads or downloads nothing. Any thread.
  static const RunnerRegistry &shared();
};

} // namespace vkl
