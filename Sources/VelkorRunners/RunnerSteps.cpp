/*
 * Times a model's first load while the progress line names it, supplies the default steady clock,
 * and prints notes for the files written.
 */
#include "VelkorRunners/RunnerSteps.hpp"

#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"

#include <chrono>
#include <optional>

namespace vkl::runners {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double timedFirstLoad(const std::string &id, Progress &progress, const std::function<void()> &load,
                      const std::function<double()> &clock) {
  progress.update(std::nullopt, FirstLoad::label(id));
  const double started = clock();
  load();
  const double seconds = clock() - started;
  // Reached only when load returned: an exception skips it, so a failed load is not remembered as
  // a run.
  FirstLoad::remember(id);
  return seconds;
}

void noteFiles(const std::map<std::string, std::string> &files, const Output &out) {
  if (!out.json)
    Spacing::shared().requestGap();
  for (const auto &[kind, path] : files)
    out.note(kind + "  " + path);
}

} // namespace vkl::runners
