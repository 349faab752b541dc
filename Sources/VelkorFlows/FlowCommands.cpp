#include "VelkorFlows/FlowCommands.hpp"

#include "PlatformSupport/TemporaryFile.hpp"
#include "VelkorCLI/Arguments/Parser.hpp"
#include "VelkorCLI/Commands/CommandTree.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Execution/Execute.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowRunCommand.hpp"
#include "VelkorFlows/FlowSource.hpp"
#include "VelkorFlows/OutputSteps.hpp"
#include "VelkorFlows/Templates.hpp"
#include "VelkorFlows/YAMLEmitter.hpp"
#include "JSON/JSON.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

namespace vkl::flows {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImpliedNote =
    "Inputs without `uses` take the nearest earlier output of the same name, else of the same "
    "type.";
// The mark of a template that cannot run here (a step type this platform lacks).
constexpr std::string_view kNotHere = "  not on this machine";

Templates::Entry resolveTemplate(const std::string &typed) {
  if (auto entry = Templates::find(typed))
    return std::move(*entry);
  throw RunError("no template named " + typed + ". `velkor flow templates` lists them.");
}

// ---- flow new ----

// Without a final "/", so that a taken folder's free name lies beside it, not in it.
std::string absolutePath(const std::string &path) {
  fs::path made = fs::absolute(fs::path(path)).lexically_normal();
  if (!made.has_filename() && made.has_parent_path() && made != made.root_path())
    made = made.parent_path();
  return made.string();
}

bool exists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

[[noreturn]] void failWithErrno(int error) {
  throw std::system_error(error, std::generic_category());
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      failWithErrno(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- flow check ----

// Appends the step's wiring cell: "input from step.output", joined by commas.
void appendWiring(std::string &cells, const FlowStep &step) {
  bool first = true;
  for (const auto &[input, wire] : step.uses) {
    if (!first)
      cells += ", ";
    first = false;
    cells.append(input).append(" from ").append(wire.step).append(1, '.').append(wire.port);
  }
}

bool runsHere(const FlowStep &step) {
  const StepDef *def = step.def();
  return def && !def->unavailable;
}

void printCheck(const Output &out, const Flow &flow) {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  out.line("");
  if (!flow.title.empty())
    out.line(palette.bold(flow.title));
  // Every step's wiring cell in one text, step i's ending at ends[i]: a flow of many steps
  // makes no text per step.
  std::string wirings;
  std::vector<std::size_t> ends;
  ends.reserve(flow.steps.size());
  for (const FlowStep &step : flow.steps) {
    appendWiring(wirings, step);
    ends.push_back(wirings.size());
  }
  std::array<std::string_view, 3> row;
  const auto cells = [&](std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    row = {flow.steps[i].id, flow.steps[i].type,
           std::string_view(wirings).substr(begin, ends[i] - begin)};
    return std::span<const std::string_view>(row);
  };
  bool anyImplied = false;
  // One write for all the rows, however many steps the flow has.
  std::string block;
  OutputSteps::align(flow.steps.size(), cells, [&](std::size_t i, std::string_view line) {
    const FlowStep &step = flow.steps[i];
    block += out.indent;
    if (palette.enabled && !runsHere(step))
      block += palette.paint(palette.dim(), line);
    else
      block += line;
    block += '\n';
    anyImplied = anyImplied || !step.implied.empty();
  });
  out.text(block);
  if (anyImplied)
    out.note(kImpliedNote);
  if (!flow.problems.empty()) {
    out.line("");
    // One write, as the rows; a problem's message is never empty, so each is a line of its own.
    std::string problems;
    for (const FlowProblem &problem : flow.problems)
      problems.append(out.indent).append(problem.message).append(1, '\n');
    out.text(problems);
  }
  out.line("");
}

} // namespace

// ---- flow templates ----

const std::vector<FlowTemplatesCommand::Group> &FlowTemplatesCommand::groups() {
  static const std::vector<Group> table = {
      {"Recordings", {"audio", "watch"}},
      {"Text", {"text", "textlist"}},
      {"Photos and files", {"photos", "image", "files"}},
  };
  return table;
}

void FlowTemplatesCommand::list(const Output &out, const std::vector<Entry> &entries) {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  const bool dark = palette.theme == Theme::dark;
  std::size_t width = 0;
  for (const auto &entry : entries)
    width = std::max(width, characters(entry.name).size());
  out.line("");
  const auto &groups = FlowTemplatesCommand::groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<const FlowTemplatesCommand::Entry *> members;
    for (const auto &entry : entries) {
      const std::string first = entry.steps.empty() ? "" : entry.steps.front();
      if (groups[g].types.count(first) != 0)
        members.push_back(&entry);
    }
    if (members.empty())
      continue;
    if (g != 0)
      out.line("");
    out.line(palette.paint(Color::hex(dark ? "#6E7975" : "#9AA1A5"), groups[g].title));
    for (const auto *entry : members) {
      const std::string padded =
          entry->name + std::string(width - characters(entry->name).size(), ' ');
      out.line("  " + palette.model(padded) + "  " + entry->summary +
               (entry->runsHere ? "" : palette.paint(palette.dim(), kNotHere)));
    }
  }
  out.hints({{"flow run <template> <files>", "runs a template on your files"},
             {"flow new <template>", "copies a template to edit"},
             {"flow show <template>", "prints a template's steps"}});
  out.line("");
}

std::vector<FlowTemplatesCommand::Entry> FlowTemplatesCommand::entries() {
  std::vector<Entry> entries;
  for (const Templates::Entry &entry : Templates::all()) {
    Flow flow;
    try {
      flow = FlowFile::read(entry.yaml);
    } catch (const FlowFile::ReadError &) {
      continue;
    }
    Entry made{entry.name, flow.title, flow.summary, {}, flow.problems.empty()};
    for (const FlowStep &step : flow.steps)
      made.steps.push_back(step.type);
    entries.push_back(std::move(made));
  }
  return entries;
}

FlowTemplatesCommand FlowTemplatesCommand::from(const ParsedArguments &arguments) {
  return FlowTemplatesCommand{GlobalOptions::from(arguments)};
}

void FlowTemplatesCommand::run() const {
  const Output out(global);
  const auto listed = entries();
  if (out.json) {
    out.emit(listed);
    return;
  }
  list(out, listed);
}

void to_json(nlohmann::json &json, const FlowTemplatesCommand::Entry &entry) {
  json = {{"name", entry.name},
          {"title", entry.title},
          {"summary", entry.summary},
          {"steps", entry.steps},
          {"runsHere", entry.runsHere}};
}

// ---- flow show ----

FlowShowCommand FlowShowCommand::from(const ParsedArguments &arguments) {
  return FlowShowCommand{arguments.value("template").value_or(""), GlobalOptions::from(arguments)};
}

void FlowShowCommand::run() const {
  const Templates::Entry entry = resolveTemplate(templateName);
  const Output out(global);
  if (out.json) {
    out.emit(Shown{entry.name, entry.yaml});
    return;
  }
  out.text(entry.yaml);
}

void to_json(nlohmann::json &json, const FlowShowCommand::Shown &shown) {
  json = {{"name", shown.name}, {"yaml", shown.yaml}};
}

// ---- flow new ----

std::string FlowNewCommand::save(const std::string &target, std::string_view text, bool replace) {
  const fs::path path(target);
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  const std::string name = "." + path.filename().string() + ".tmp-";
  try {
    // The usual mode (the umask applies), as the file it becomes.
    TemporaryFile temporary([&] { return folder + "/" + randomFileName(name); }, 0666);
    writeAll(temporary.fd(), text);
    if (::fsync(temporary.fd()) != 0 || temporary.close() != 0)
      failWithErrno(errno);
    const std::string written = Destination::place(temporary.path(), target, replace);
    temporary.keep();
    return written;
  } catch (const TemporaryFileError &error) {
    failWithErrno(error.code().value());
  }
}

FlowNewCommand FlowNewCommand::from(const ParsedArguments &arguments) {
  return FlowNewCommand{arguments.value("template").value_or(""), arguments.value("path"),
                        arguments.flag("force"), GlobalOptions::from(arguments)};
}

void FlowNewCommand::run() const {
  const Templates::Entry entry = resolveTemplate(templateName);
  const Flow flow = FlowFile::read(entry.yaml);
  std::string target = path.value_or(entry.name + ".flow");
  // By device and inode, so ./, a link to the folder and the folder's own path all count.
  if (Destination::sameFile(target, "."))
    throw RunError("the output would replace the input. Choose another --output.");
  // A taken name steps aside when the file is placed, numbered from it, since other runs may
  // take the numbered names meanwhile; only a name with none of them left is refused now.
  if (!force && exists(target)) {
    target = absolutePath(target);
    Destination::firstFreeName(target);
  }
  const Output out(global);
  Execute::requireEncodablePath(target, out);
  std::string written;
  try {
    written = save(target, FlowFile::write(flow), force);
  } catch (const std::system_error &error) {
    throw RunError("could not write " + target + ": " + error.code().message());
  } catch (const yaml::EmitError &error) {
    throw RunError("could not write " + target + ": " + error.what());
  }
  if (out.json) {
    out.emit(Written{entry.name, written});
    return;
  }
  out.line(written);
  out.hints({{"flow check " + written, "shows how the steps connect"},
             {"flow run " + written + " <files>", "runs the flow on your files"}});
}

void to_json(nlohmann::json &json, const FlowNewCommand::Written &written) {
  json = {{"template", written.templateName}, {"file", written.file}};
}

// ---- flow check ----

FlowCheckCommand::Checked FlowCheckCommand::checked(const FlowSource &source, const Flow &flow) {
  Checked checked{source.name, flow.title, flow.problems.empty(), {}, {}};
  // Each step shows the first problem found for it.
  std::unordered_map<std::string_view, const std::string *> firstProblem;
  for (const FlowProblem &problem : flow.problems) {
    checked.problems.push_back(problem.message);
    firstProblem.try_emplace(problem.step, &problem.message);
  }
  checked.steps.reserve(flow.steps.size());
  for (const FlowStep &step : flow.steps) {
    Step made{step.id, step.type, {}, {step.implied.begin(), step.implied.end()}, std::nullopt};
    for (const auto &[input, wire] : step.uses)
      made.uses[input] = wire.step + "." + wire.port;
    if (const auto found = firstProblem.find(step.id); found != firstProblem.end())
      made.problem = *found->second;
    checked.steps.push_back(std::move(made));
  }
  return checked;
}

namespace {

// Writes pretty JSON as `writeJSON` lays it out, member by member. The caller gives every
// object's members in code-point order of their keys.
class CheckWriter {
public:
  explicit CheckWriter(std::string &out) : out_(out) {}

  void open(char bracket) {
    out_ += bracket;
    first_.push_back(true);
  }
  // An empty collection stays on its line: `{}`, `[]`.
  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty)
      newline(first_.size());
    out_ += bracket;
  }
  void key(std::string_view name) {
    element();
    string(name);
    out_ += " : ";
  }
  // Starts an array's element.
  void element() {
    if (!first_.back())
      out_ += ',';
    first_.back() = false;
    newline(first_.size());
  }
  void string(std::string_view text) { writeJSONString(out_, text, kOptions); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }

private:
  static constexpr JSONWriteOptions kOptions{.pretty = true, .escapeSlashes = false};

  void newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  std::string &out_;
  std::vector<bool> first_;
};

// One step's object: keys id, implied, problem, type, uses.
void writeStep(CheckWriter &json, const FlowStep &step, const std::string *problem,
               std::string &source) {
  json.open('{');
  json.key("id");
  json.string(step.id);
  json.key("implied");
  json.open('[');
  for (const std::string &input : step.implied) {
    json.element();
    json.string(input);
  }
  json.close(']');
  if (problem) {
    json.key("problem");
    json.string(*problem);
  }
  json.key("type");
  json.string(step.type);
  json.key("uses");
  json.open('{');
  // std::map orders its keys bytewise unsigned, which is code-point order for UTF-8.
  for (const auto &[input, wire] : step.uses) {
    json.key(input);
    source.assign(wire.step).append(1, '.').append(wire.port);
    json.string(source);
  }
  json.close('}');
  json.close('}');
}

// The most bytes of layout (indents, keys, quotes, commas) around the texts in the check's JSON.
constexpr std::size_t kStepBytes = 160;
constexpr std::size_t kWireBytes = 24;
constexpr std::size_t kImpliedBytes = 16;
constexpr std::size_t kProblemBytes = 16;

} // namespace

std::string FlowCheckCommand::checkedJSON(const FlowSource &source, const Flow &flow) {
  std::unordered_map<std::string_view, const std::string *> firstProblem;
  firstProblem.reserve(flow.problems.size());
  std::size_t size = source.name.size() + flow.title.size();
  for (const FlowProblem &problem : flow.problems) {
    firstProblem.try_emplace(problem.step, &problem.message);
    size += 2 * (problem.message.size() + kProblemBytes);
  }
  // Each step's object takes fewer than 160 bytes beside its texts, each wire fewer than 24
  // and each implied input fewer than 16; each problem shows twice at most. Sized once, the text
  // is never copied to grow: at the limits it is tens of megabytes.
  for (const FlowStep &step : flow.steps) {
    size += kStepBytes + step.id.size() + step.type.size();
    for (const auto &[input, wire] : step.uses)
      size += kWireBytes + input.size() + wire.step.size() + wire.port.size();
    for (const std::string &input : step.implied)
      size += kImpliedBytes + input.size();
  }
  std::string out;
  out.reserve(size + 256);
  CheckWriter json(out);
  json.open('{');
  json.key("flow");
  json.string(source.name);
  json.key("problems");
  json.open('[');
  for (const FlowProblem &problem : flow.problems) {
    json.element();
    json.string(problem.message);
  }
  json.close(']');
  json.key("runnable");
  json.boolean(flow.problems.empty());
  json.key("steps");
  json.open('[');
  std::string wire;
  for (const FlowStep &step : flow.steps) {
    const auto found = firstProblem.find(step.id);
    json.element();
    writeStep(json, step, found == firstProblem.end() ? nullptr : found->second, wire);
  }
  json.close(']');
  json.key("title");
  json.string(flow.title);
  json.close('}');
  return out;
}

FlowCheckCommand FlowCheckCommand::from(const ParsedArguments &arguments) {
  return FlowCheckCommand{arguments.value("flow").value_or(""), GlobalOptions::from(arguments)};
}

void FlowCheckCommand::run() const {
  const FlowSource source = FlowSource::load(flow);
  const Flow read = source.flow();
  const Output out(global);
  if (out.json) {
    out.emitJSONText([&] { return checkedJSON(source, read); });
  } else {
    printCheck(out, read);
  }
  if (!read.problems.empty())
    throw RunError(source.name + " cannot run here. The steps above say why.");
}

// Members placed one by one: a braced list builds and converts a copy of every value, which a
// document of many steps pays for many times over.
void to_json(nlohmann::json &json, const FlowCheckCommand::Step &step) {
  json = nlohmann::json::object();
  json.emplace("id", step.id);
  json.emplace("type", step.type);
  json.emplace("uses", step.uses);
  json.emplace("implied", step.implied);
  if (step.problem)
    json.emplace("problem", *step.problem);
}

void to_json(nlohmann::json &json, const FlowCheckCommand::Checked &checked) {
  nlohmann::json steps = nlohmann::json::array();
  steps.get_ref<nlohmann::json::array_t &>().reserve(checked.steps.size());
  for (const FlowCheckCommand::Step &step : checked.steps)
    steps.emplace_back(step);
  json = nlohmann::json::object();
  json.emplace("flow", checked.flow);
  json.emplace("title", checked.title);
  json.emplace("runnable", checked.runnable);
  json.emplace("steps", std::move(steps));
  json.emplace("problems", checked.problems);
}

// ---- the command tree ----

void installFlowCommands() {
  installCommandBody("flow templates", [](const ParsedArguments &arguments) {
    FlowTemplatesCommand::from(arguments).run();
  });
  installCommandBody("flow show", [](const ParsedArguments &arguments) {
    FlowShowCommand::from(arguments).run();
  });
  installCommandBody(
      "flow new", [](const ParsedArguments &arguments) { FlowNewCommand::from(arguments).run(); });
  installCommandBody("flow check", [](const ParsedArguments &arguments) {
    FlowCheckCommand::from(arguments).run();
  });
  installCommandBody(
      "flow run", [](const ParsedArguments &arguments) { FlowRunCommand::from(arguments).run(); });
}

} // namespace vkl::flows
