/*
 * Runs a model by its id, or fetches its weights ahead of use. Both commands are filled from the
 * parsed arguments and leave the real work to `Execute`; `Pull` adds a sweep of stale partial
 * downloads and a closing report as JSON or one line of text.
 */
#include "VelkorCLI/Commands/RunAndPull.hpp"

#include "ModelStore/ModelStore.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/Terminal/Color.hpp"

namespace vkl {

Run Run::from(const ParsedArguments &arguments) {
  Run command;
  command.model = arguments.value("model").value_or("");
  command.input = arguments.value("input");
  command.file = arguments.values("file");
  command.recursive = arguments.flag("recursive");
  command.options = arguments.values("options");
  command.global = GlobalOptions::from(arguments);
  return command;
}

void Run::run(const RunnerRegistry &registry) const {
  const Output out(global);
  const RunArguments arguments(options);
  // One file is enough to choose the file path; the input text is then not passed on, and
  // `recursive` matters only here.
  if (!file.empty())
    Execute::run(model, file, recursive, arguments, out, registry);
  else
    Execute::run(model, input, arguments, out, registry);
}

Pull Pull::from(const ParsedArguments &arguments) {
  return Pull{arguments.value("model").value_or(""), GlobalOptions::from(arguments)};
}

void Pull::run(const RunnerRegistry &registry) const {
  const Output out(global);
  const ModelRunner &runner = Execute::resolveRunner(model, registry);
  // What killed pulls left behind goes, as when a model verb loads its model; a model found
  // complete below is otherwise never opened.
  ModelStore::platformDefault().sweepStalePartials();
  // Read before the download, since afterwards the closing line could no longer tell a model that
  // was already there from one just fetched.
  const bool already = runner.isDownloaded();
  if (!already)
    Execute::ensureDownloaded(runner, out);
  if (out.json) {
    out.emit(Report{runner.id(), true});
    return;
  }
  const Palette palette = Palette::resolve(out.noColor, out.json);
  out.line(palette.paint(already ? palette.dim() : Color::sage, "ready") + "  " + runner.id() +
           (already ? " was already downloaded." : " is downloaded."));
}

void to_json(nlohmann::json &json, const Pull::Report &report) {
  json = {{"model", report.model}, {"downloaded", report.downloaded}};
}

} // namespace vkl
