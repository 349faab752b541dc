/*
 * Runs a flow from the command line. `from` fills the command from the parsed arguments; `run`
 * loads the flow, turns the `--set` texts into settings, splits the inputs into bindings and hands
 * each binding to the engine as a run of its own. The settings come before the bindings, because
 * they help decide whether the input step still needs something from outside. Argument checks and
 * model downloads come before the first step. The runs share one model cache; results are shown
 * after each run, the JSON and the closing error after the last.
 */
#include "VelkorFlows/FlowRunCommand.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/Execution/Inputs.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorFlows/Engine.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowReport.hpp"
#include "VelkorFlows/FlowSource.hpp"
#include "VelkorFlows/InputSteps.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

namespace vkl::flows {

namespace {

namespace fs = std::filesystem;

// How many skipped names the "Skipped …" line spells out.
constexpr std::size_t kSkippedNamesShown = 5;

// Input types that take every path in one run.
const std::set<std::string, std::less<>> kListTypes = {"photos", "files", "watch", "textlist"};

constexpr std::string_view kShowsNothingNote =
    "The flow has no view, table, or folder step, so it ran without showing or saving anything.";

// A step's message may carry text from outside (a file name, a server's answer): no escape
// sequence in it reaches the terminal.
void writeError(const std::string &text) {
  // Pushes out pending stdout text first, so that on a terminal showing both streams the message
  // lands after the lines printed before it.
  std::fflush(stdout);
  const std::string shown = terminalText(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

RunError malformedSet(const std::string &text) {
  return RunError("--set takes step.setting=value, as snippa.count=3, not " + text + ".");
}

std::string nounFor(const std::string &type) {
  if (type == "audio")
    return "audio or video";
  if (type == "image" || type == "photos")
    return "image";
  return "";
}

// Expects at least one name. Seven names skipped by a photos step give "Skipped 7 files the photos
// step does not take: a, b, c, d, e, and more."
std::string skippedLine(const std::vector<std::string> &skipped, const std::string &type) {
  const std::size_t n = skipped.size();
  std::string line = "Skipped " + std::to_string(n) + " file" + (n == 1 ? "" : "s") + " the " +
                     type + " step does not take: ";
  for (std::size_t i = 0; i < std::min(n, kSkippedNamesShown); ++i)
    line += (i == 0 ? "" : ", ") + skipped[i];
  if (n > kSkippedNamesShown)
    line += ", and more";
  return line + ".";
}

// The defaults, the step's own `with` over them, the `--set` values over both.
std::map<std::string, Param> effectiveSettings(const FlowStep &step,
                                               const FlowRunCommand::Settings &settings) {
  std::map<std::string, Param> params;
  // A type the registry does not know adds no defaults; the step's own settings and the `--set`
  // values still apply.
  if (const StepDef *def = step.def())
    for (const auto &[key, value] : def->defaults)
      params.insert_or_assign(key, value);
  // Assigning over the earlier layer makes the later one win: a default of 5, a `with` of 4 and a
  // `--set` of 3 end as 3.
  for (const auto &[key, value] : step.with)
    params.insert_or_assign(key, value);
  if (const auto found = settings.find(step.id); found != settings.end())
    for (const auto &[key, value] : found->second)
      params.insert_or_assign(key, value);
  return params;
}

const Param *settingOf(const std::map<std::string, Param> &params, const std::string &key) {
  const auto found = params.find(key);
  return found == params.end() ? nullptr : &found->second;
}

// Tells `bindings` whether the input step can run with nothing from the command line. It takes the
// merged settings, so a `--set` value can feed the step just as the file can.
bool fedByItsSettings(const std::map<std::string, Param> &params) {
  const auto hasStrings = [&](const char *key) {
    const Param *setting = settingOf(params, key);
    return setting && !setting->strings().empty();
  };
  if (InputSteps::given(settingOf(params, "file")) ||
      InputSteps::given(settingOf(params, "folder")))
    return true;
  if (hasStrings("files") || hasStrings("folders"))
    return true;
  // As the text step reads it: any setting with a text reading.
  if (const Param *text = settingOf(params, "text"); text && !text->string().value_or("").empty())
    return true;
  return hasStrings("items");
}

// "an" before a type that starts with a vowel, else "a".
std::string article(const std::string &type) {
  return !type.empty() && std::string_view("aeiou").find(type.front()) != std::string_view::npos
             ? "an"
             : "a";
}

// Failed steps count in neither number: three done, one skipped and one failed read "Ran 3 steps
// in …, and skipped 1."
std::string summary(const FlowReport &report, double elapsed) {
  std::size_t done = 0, skipped = 0;
  for (const FlowReport::Step &step : report.steps) {
    done += step.status == FlowReport::Status::done;
    skipped += step.status == FlowReport::Status::skipped;
  }
  std::string text = "Ran " + std::to_string(done) + " step" + (done == 1 ? "" : "s") + " in " +
                     Format::elapsed(elapsed);
  if (skipped > 0)
    text += ", and skipped " + std::to_string(skipped);
  return text + ".";
}

// Under --json, before any step runs: every path the report may carry (the flow, the inputs,
// the folder files are saved into) must be one JSON can hold.
void requireEncodable(const std::string &flow, const std::vector<std::optional<Binding>> &runs,
                      const FlowOptions &options, const Output &out) {
  if (!out.json)
    return;
  // The report names the flow as it was given.
  if (!isValidUTF8(flow))
    Execute::requireEncodablePath(flow, out);
  // Stays false for text bindings and for runs without a binding, which leave the current folder
  // as the place to save into.
  bool anyPath = false;
  for (const std::optional<Binding> &run : runs)
    if (const std::vector<std::string> *paths = run ? run->ifPaths() : nullptr)
      for (const std::string &path : *paths) {
        Execute::requireEncodablePath(path, out);
        anyPath = true;
      }
  // Without inputs and --output-dir, files are saved into the current folder.
  if (options.outputDir || !anyPath)
    Execute::requireEncodablePath(options.outputDir.value_or("."), out);
}

} // namespace

// Every text is checked against the flow's steps and their types' defaults, and the first bad one
// throws, so the result names known steps and settings only.
FlowRunCommand::Settings FlowRunCommand::settings(const std::vector<std::string> &texts,
                                                  const Flow &flow) {
  Settings settings;
  // The keys are views of the ids inside `flow.steps`, which must outlive this map. With a
  // repeated id the first step is kept, as in `Flow::step`.
  std::unordered_map<std::string_view, const FlowStep *> byId;
  if (!texts.empty())
    for (const FlowStep &step : flow.steps)
      byId.try_emplace(step.id, &step);
  for (const std::string &text : texts) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
      throw malformedSet(text);
    // The first dot must come before the first equals sign: "a=b.c" is malformed, while in
    // "a.b=c.d=e" the value is "c.d=e", with its dot and equals sign kept.
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot > equals)
      throw malformedSet(text);
    const std::string id = text.substr(0, dot);
    // For "snippa.count=3" the dot is at 6 and the equals sign at 12, so the key is the 5
    // characters from 7, "count", and the value starts at 13.
    const std::string key = text.substr(dot + 1, equals - dot - 1);
    const auto found = byId.find(id);
    const FlowStep *step = found == byId.end() ? nullptr : found->second;
    if (!step) {
      std::vector<std::string> ids;
      for (const FlowStep &each : flow.steps)
        ids.push_back(each.id);
      throw RunError("--set " + text + " names step " + id + ", and the flow has no step " + id +
                     ". Its steps are " + listPhrase(ids) + ".");
    }
    std::vector<std::string> keys;
    if (const StepDef *def = step->def())
      for (const auto &[name, value] : def->defaults)
        keys.push_back(name);
    // Needed by the binary search below, and it lists the settings in alphabetical order in the
    // error message.
    std::sort(keys.begin(), keys.end());
    if (!std::binary_search(keys.begin(), keys.end(), key)) {
      if (keys.empty())
        throw RunError("--set " + text + ": the " + step->type + " step has no settings.");
      throw RunError("--set " + text + ": the " + step->type + " step has no setting " + key +
                     ". Its settings are " + listPhrase(keys) + ".");
    }
    // When the same setting is given twice, the later text wins.
    settings[id].insert_or_assign(key, Param::parse(text.substr(equals + 1)));
  }
  return settings;
}

// Gives one element per run. An element without a binding means the flow runs once on its own,
// either for lack of an input step or because that step's settings feed it.
std::vector<std::optional<Binding>>
FlowRunCommand::bindings(const Flow &flow, const Settings &settings, const Output &out) const {
  const FlowStep *input = flow.input();
  if (!input) {
    if (!inputs.empty())
      throw RunError("this flow has no input step, so it takes no files.");
    return {std::nullopt};
  }
  const std::string &type = input->type;
  // Command-line inputs come first, then the step's own settings, then stdin, so stdin is left
  // unread whenever one of the others applies.
  if (!inputs.empty()) {
    const Inputs::Expanded expanded =
        Inputs::expand(inputs, InputSteps::extensions(type), nounFor(type), recursive);
    if (!expanded.skipped.empty() && !out.quiet)
      writeError(skippedLine(expanded.skipped, type) + "\n");
    // Three pictures given to a photos step make one run with three paths; given to an image step
    // they make three runs with one path each.
    if (kListTypes.count(type) != 0)
      return {Binding::paths(expanded.files)};
    std::vector<std::optional<Binding>> bindings;
    for (const std::string &file : expanded.files)
      bindings.push_back(Binding::paths({file}));
    return bindings;
  }
  if (fedByItsSettings(effectiveSettings(*input, settings)))
    return {std::nullopt};
  if (type == "text" || type == "textlist")
    if (std::optional<std::string> text = Execute::readStdin())
      return {Binding::text(std::move(*text))};
  throw RunError(
      "this flow starts with " + article(type) + " " + type + " step. Pass " +
      (type == "text" || type == "textlist" ? "text on stdin, or a file" : "a file or a folder") +
      " after the flow's name.");
}

// Lists each model id once, in the order the steps first need it, so that steps sharing a model
// lead to one download check.
std::vector<std::string> FlowRunCommand::models(const Flow &flow) {
  std::vector<std::string> ids;
  for (const FlowStep &step : flow.steps) {
    const StepDef *def = step.def();
    if (def && def->model && std::find(ids.begin(), ids.end(), *def->model) == ids.end())
      ids.push_back(*def->model);
  }
  return ids;
}

void FlowRunCommand::show(const FlowRun &run, const FlowReport &report, double elapsed,
                          const Output &out) {
  // Failures go to stderr even under --json, where stdout is kept for the report that `run` writes
  // after the last run.
  const std::vector<FlowReport::Step> failed = report.failed();
  for (const FlowReport::Step &step : failed) {
    std::string text = step.note && !step.note->empty() ? *step.note : std::string("no message");
    if (!text.ends_with('.'))
      text += ".";
    writeError(step.id + " failed: " + text + "\n");
  }
  if (out.json)
    return;

  // Paths are printed as they are reported under --json: absolute, wherever they lie.
  const std::vector<ShownValue> shown = run.shownValues();
  // Remembers the lines already printed, so that a saved file whose path a step has shown is not
  // listed a second time below.
  std::set<std::string> shownLines;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0)
      Spacing::shared().requestGap();
    for (const std::string &line : shown[i].text) {
      shownLines.insert(line);
      out.line(line);
    }
  }
  std::vector<std::string> files;
  for (const std::string &file : report.files)
    if (shownLines.count(file) == 0)
      files.push_back(file);
  if (!shown.empty() && !files.empty())
    out.line("");
  for (const std::string &file : files)
    out.line(file);

  for (const FlowReport::Step &step : report.steps)
    if (step.status == FlowReport::Status::done && step.note)
      out.note(step.id + ": " + *step.note);
  // Tests the report's files rather than the filtered list, which is also empty when the saved
  // paths were already printed as shown lines.
  if (shown.empty() && report.files.empty() && failed.empty())
    out.note(kShowsNothingNote);
  out.note(summary(report, elapsed));
}

FlowRunCommand FlowRunCommand::from(const ParsedArguments &arguments) {
  FlowRunCommand command;
  command.flow = arguments.value("flow").value_or("");
  command.inputs = arguments.values("inputs");
  command.outputDir = arguments.value("outputDir");
  command.sets = arguments.values("sets");
  command.apply = arguments.flag("apply");
  command.force = arguments.flag("force");
  command.recursive = arguments.flag("recursive");
  command.global = GlobalOptions::from(arguments);
  return command;
}

void FlowRunCommand::run() const {
  const Output out(global);
  const FlowSource source = FlowSource::load(flow);
  const Flow read = source.flow();
  // Problems do not make loading throw, so they are collected here into one error, each on its own
  // line, before settings or inputs are looked at.
  if (!read.problems.empty()) {
    std::string text = source.name + " cannot run here:";
    for (const FlowProblem &problem : read.problems)
      text += "\n  " + problem.message;
    throw RunError(text);
  }

  FlowOptions options;
  options.outputDir = outputDir;
  if (!inputs.empty()) {
    // With an error code, a path that does not exist or cannot be read counts as no folder here
    // instead of throwing.
    std::error_code error;
    if (fs::is_directory(inputs.front(), error))
      options.inputFolder = inputs.front();
  }
  options.force = force;
  options.apply = apply;
  // Must be set before `bindings` is called, which reads these settings, and before the options
  // are copied into each run.
  options.sets = settings(sets, read);
  const std::vector<std::optional<Binding>> runs = bindings(read, options.sets, out);
  requireEncodable(source.name, runs, options, out);
  // Done before the first run, so a flow does not stop halfway through its inputs to fetch a
  // model.
  for (const std::string &id : models(read))
    Execute::ensureDownloaded(Execute::resolveRunner(id), out);

  // One cache for all runs: a model object made for the first input is used again for the next
  // ones.
  const auto shared = std::make_shared<FlowModels>();
  if (!out.json)
    Spacing::shared().requestGap();

  const Palette palette = Palette::resolve(global.noColor, global.json);
  const std::size_t n = runs.size();
  // A copy, so that the indent under each input's heading leaves `out`, which prints the headings
  // themselves, as it was.
  Output perRun = out;
  perRun.indent = n >= 2 ? "  " : "";
  std::vector<FlowReport> reports;
  for (std::size_t i = 0; i < n; ++i) {
    auto run = std::make_unique<FlowRun>(read, runs[i], options, shared,
                                         std::make_unique<Progress>(palette, global.quiet));
    if (n >= 2 && runs[i])
      if (const auto *paths = runs[i]->ifPaths(); paths && !paths->empty()) {
        if (i > 0)
          out.line("");
        out.line(palette.bold(paths->front()) + "  " +
                 palette.paint(palette.dim(), std::to_string(i + 1) + "/" + std::to_string(n)));
      }
    const auto started = std::chrono::steady_clock::now();
    FlowReport report = Engine::run(*run, source.name);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Ends the progress line before `show` prints, so the results do not mix with it.
    run->progress().finish();
    // Kept for the JSON and the failure count after the loop. Failed steps are noted in the
    // report, so the next input still gets its run.
    reports.push_back(report);
    show(*run, report, elapsed, perRun);
    // Destroying the run removes its temporary folder before the next run makes its own; `show`
    // has read the shown values by then.
    run.reset();
  }

  // A single run is written as one object; two or more, or none at all, as an array.
  if (out.json) {
    if (reports.size() == 1)
      out.emit(reports.front());
    else
      out.emit(reports);
  } else {
    Spacing::shared().requestGap();
  }

  // Counted over all runs and thrown last, so every result is out before the command fails: one
  // failed step in each of two runs gives "2 steps failed."
  std::size_t failed = 0;
  for (const FlowReport &report : reports)
    failed += report.failed().size();
  if (failed > 0)
    throw RunError(std::to_string(failed) + (failed == 1 ? " step" : " steps") +
                   " failed. The messages are above.");
}

} // namespace vkl::flows
