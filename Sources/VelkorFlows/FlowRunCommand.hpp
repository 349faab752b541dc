#pragma once

#include "VelkorCLI/GlobalOptions.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/Param.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl {
class ParsedArguments;
struct Output;
} // namespace vkl

namespace vkl::flows {

struct Flow;
struct FlowReport;

// `velkor flow run <flow> [<inputs>…]`: runs a flow once per binding, every model downloaded
// first and loaded at most once for the whole command, and prints or emits each run's report.
struct FlowRunCommand {
  // Step id → setting key → value.
  using Settings = std::map<std::string, std::map<std::string, Param>>;

  std::string flow;
  std::vector<std::string> inputs;
  std::optional<std::string> outputDir;
  // `--set` texts in command-line order.
  std::vector<std::string> sets;
  bool apply = false;
  bool force = false;
  bool recursive = false;
  GlobalOptions global;

  // The `--set` texts as per-step settings; a later text for the same step and key wins.
  // Throws RunError for a malformed text, an unknown step, a step without settings and a key
  // the step does not have.
  static Settings settings(const std::vector<std::string> &texts, const Flow &flow);

  // One entry per run: paths, stdin's text, or none for a run fed by the flow itself. Expands
  // the inputs for the input step's kind and writes the "Skipped …" line on stderr unless
  // --quiet. Throws RunError for inputs without an input step, for nothing to run on, and the
  // expansion's errors.
  std::vector<std::optional<Binding>> bindings(const Flow &flow, const Settings &settings,
                                               const Output &out) const;

  // The model ids the flow's steps name, each once, in first-use order.
  static std::vector<std::string> models(const Flow &flow);

  // The text report of one run: failed steps on stderr (under --json too), then shown values,
  // saved files, step notes and the summary note on stdout. Never throws for the report itself.
  static void show(const FlowRun &run, const FlowReport &report, double elapsed, const Output &out);

  static FlowRunCommand from(const ParsedArguments &arguments);
  // Throws RunError for every refusal, before any step runs, and "<n> step(s) failed. The
  // messages are above." after the reports when a step failed.
  void run() const;
};

} // namespace vkl::flows
