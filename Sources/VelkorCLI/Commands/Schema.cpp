/*
 * Builds one JSON document that describes the tool to a calling program: its models, global flags,
 * exit codes and usage texts. `catalog` joins two sources, the embedded manifest for what exists
 * and the registry for what runs here, and appends the flow step list. That list comes from a
 * function which `installFlowSteps` stores under a lock, so it has to be installed before
 * `catalog` is called to appear in the document.
 */
#include "VelkorCLI/Commands/Schema.hpp"

#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Catalog/Version.hpp"
#include "VelkorCLI/Output/Output.hpp"

#include <mutex>

namespace vkl {
namespace {

constexpr const char *kInvocation =
    "velkor <verb> <input> [--json]  |  velkor run <id> --input <text> | --file <path> "
    "[--option k=v]";
constexpr const char *kFolders =
    "A file or image verb takes several paths, or a folder (--recursive walks its folders). The "
    "--json result is then an array of the single-file documents, in order. A file that fails is "
    "left out and its message goes to stderr. The exit code is 1 after the rest have run.";
constexpr const char *kComposition =
    "A command whose `emits` matches another's `accepts.kind` feeds it: pass the --json output as "
    "a file through that option, or `-` to read it from stdin. velkor docs pipelines explains the "
    "rest.";
constexpr const char *kFlows =
    "A flow file chains steps in YAML: `flow: 1`, then `steps`, each with a `type`, an optional "
    "`id`, `uses` mapping its inputs to earlier outputs as step.output, and `with` for its "
    "settings. `flowSteps` lists the types. `velkor flow run <file> <inputs>` runs a flow, and "
    "`velkor docs flows` explains the rest.";

std::mutex flowStepsLock;
Schema::FlowSteps installedFlowSteps; // guarded by flowStepsLock

} // namespace

// Replaces whatever was installed before; an empty function brings back the empty list.
void Schema::installFlowSteps(FlowSteps steps) {
  std::lock_guard guard(flowStepsLock);
  installedFlowSteps = std::move(steps);
}

nlohmann::json Schema::catalog(const RunnerRegistry &registry) {
  const catalog::Manifest &manifest = catalog::Manifest::shared();
  nlohmann::json models = nlohmann::json::array();
  for (const catalog::Model &model : manifest.byID()) {
    if (!model.ships())
      continue;
    // These defaults are what a shipping model without a runner keeps: not runnable, with empty
    // arrays. Its entry has no `input` or `emits` key at all, so a reader must treat both as
    // optional.
    nlohmann::json entry = {{"id", model.id},
                            {"summary", model.summary},
                            {"verb", model.id},
                            {"runnableHere", false},
                            {"options", nlohmann::json::array()},
                            {"accepts", nlohmann::json::array()}};
    if (const ModelRunner *runner = registry.find(model.id)) {
      entry["input"] = std::string(textValue(runner->inputKind()));
      entry["runnableHere"] = true;
      for (const RunOption &option : runner->options())
        entry["options"].push_back({{"name", option.name}, {"help", option.help}});
      // The key is left out, not set to null, when the runner emits nothing that another command
      // accepts.
      if (const auto emits = runner->emits())
        entry["emits"] = *emits;
      for (const Intake &intake : runner->accepts())
        entry["accepts"].push_back({{"kind", intake.kind}, {"option", intake.option}});
    }
    models.push_back(std::move(entry));
  }

  // The function is copied under the lock and called only after its release. Called inside, a step
  // function that itself used `installFlowSteps` would lock the same non-recursive mutex twice,
  // and a slow one would hold up other threads.
  FlowSteps steps;
  {
    std::lock_guard guard(flowStepsLock);
    steps = installedFlowSteps;
  }
  // Nested braces become an object only when every element is a pair starting with a string;
  // `globalFlags` and `exitCodes` hold objects, so they stay arrays. The test on `steps` is needed
  // because calling an empty std::function throws.
  return {{"tool", "velkor"},
          {"version", catalog::Version::current()},
          {"coreVersion", manifest.sdkVersion},
          {"invocation", kInvocation},
          {"folders", kFolders},
          {"composition", kComposition},
          {"flows", kFlows},
          {"globalFlags",
           {{{"flag", "--json"}, {"help", "Print the result as JSON, for scripts and agents."}},
            {{"flag", "--quiet"},
             {"help", "Print only the result, without headings, notes, or progress."}},
            {{"flag", "--no-color"}, {"help", "Print without color, even on a terminal."}}}},
          {"exitCodes",
           {{{"code", 0}, {"meaning", "success"}},
            {{"code", 1}, {"meaning", "runtime error, message on stderr"}},
            {{"code", 64}, {"meaning", "usage error, message on stderr"}}}},
          {"models", models},
          {"flowSteps", steps ? steps() : nlohmann::json::array()}};
}

void Schema::run(const RunnerRegistry &registry) const {
  // The document is the same under every global flag.
  Output out;
  out.emit(catalog(registry));
}

} // namespace vkl
