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
// and option rows.
struct RunnerRow {
  std::string id;
  RunInputKind inputKind;
  std::optional<std::string> emits;
  std::vector<Intake> accepts;
  std::vector<RunOption> options;
};

// How a runner of this build is made: the registration row a runner library hands the core.
struct RunnerMaker {
  std::string id;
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

// What a runner uses for an option it is not given, stated once: the option's row prints it in
// its help and the runner reads it.
struct RunnerDefaults {
  static constexpr double blottiMinimumConfidence = 0.6;
  static constexpr int piktoLimit = 3;
  static constexpr int tagoraTop = 3;
  static constexpr int tonkelTop = 3;
  static constexpr int gloskTop = 3;
  static constexpr double guardelThreshold = 0.5;
};

struct Runners {
  // The thirteen rows in registry order (the ten portable runners, then sayla, hesko, namora).
  static const std::vector<RunnerRow> &table();
  // The option rows of a runner id (empty for an unknown id).
  static std::vector<RunOption> optionRows(const std::string &id);
  // Catalog ids without a runner: kurvo and pendro, with their reasons.
  static const std::map<std::string, std::string> &excludedReasons();
  // A registry of `table()`: each row whose id has a maker gets its runner, the others are
  // pending. Creates the model objects; loads or downloads nothing. Throws std::logic_error for
  // a maker whose id has no row, or a second maker of one id.
  static RunnerRegistry registry(const std::vector<RunnerMaker> &makers);
  // Sets the makers of `shared()`; the program's main calls it once, before anything reads
  // `shared()` (later it throws std::logic_error). Any thread.
  static void install(std::vector<RunnerMaker> makers);
  // The process's registry, built once on first use from the installed makers (none installed:
  // every runner is pending). Any thread.
  static const RunnerRegistry &shared();
};

} // namespace vkl
