#pragma once

#include "VelkorCLI/GlobalOptions.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {
class ParsedArguments;
struct Output;
} // namespace vkl

// The `flow` subcommands that read flows without running a step: templates, show, new, check
// (`flow run` lives in FlowRunCommand.hpp).
// Each `run` prints through the output layer and throws RunError for the program to report.
namespace vkl::flows {

struct Flow;
struct FlowSource;

// `velkor flow templates`: the templates, as JSON or grouped by their input for a person.
struct FlowTemplatesCommand {
  struct Entry {
    std::string name;
    std::string title;
    std::string summary;
    // Each step's type, in file order.
    std::vector<std::string> steps;
    // Reading the template recorded no problem.
    bool runsHere = false;
    bool operator==(const Entry &) const = default;
  };

  // A heading of the listing and the first-step types of the templates under it.
  struct Group {
    std::string title;
    std::set<std::string> types;
  };

  GlobalOptions global;

  // Recordings, Text, Photos and files, in that order.
  static const std::vector<Group> &groups();
  // One entry per template that reads, in template order; a template that does not read is
  // left out.
  static std::vector<Entry> entries();

  // The listing for a person: the entries under their groups' titles (an entry whose first step
  // is in no group is left out, so is a group left empty), names padded to the longest, a mark
  // on those that cannot run here, then the hints.
  static void list(const Output &out, const std::vector<Entry> &entries);

  static FlowTemplatesCommand from(const ParsedArguments &arguments);
  void run() const;
};
void to_json(nlohmann::json &json, const FlowTemplatesCommand::Entry &entry);

// `velkor flow show <template>`: a template's text.
struct FlowShowCommand {
  struct Shown {
    std::string name;
    std::string yaml;
  };

  std::string templateName;
  GlobalOptions global;

  static FlowShowCommand from(const ParsedArguments &arguments);
  // Throws RunError for a name that matches no template.
  void run() const;
};
void to_json(nlohmann::json &json, const FlowShowCommand::Shown &shown);

// `velkor flow new <template> [path] [--force]`: a template written out in full as a flow file.
struct FlowNewCommand {
  struct Written {
    std::string templateName;
    std::string file;
  };

  std::string templateName;
  std::optional<std::string> path;
  bool force = false;
  GlobalOptions global;

  // Writes `text` to `target` atomically: a complete file there or none, through a temporary
  // file beside it, and gives the absolute path written. With `replace` an existing file is
  // replaced; without, the final move never replaces anything: a file that appeared after the
  // name was chosen makes it step aside to the next free numbered name. Throws
  // std::system_error with the system's error, RunError when every numbered name is taken.
  static std::string save(const std::string &target, std::string_view text, bool replace);

  static FlowNewCommand from(const ParsedArguments &arguments);
  // Writes atomically: a complete file or none, and reports it by its absolute path. Without
  // --force a taken name steps aside to the first free numbered name, also when it is taken
  // while the file is written, and the final move never replaces a file. Throws RunError for an
  // unknown template, a target that is the current folder itself, a failed write ("could not
  // write <target>: <reason>") and when every numbered name is taken.
  void run() const;
};
void to_json(nlohmann::json &json, const FlowNewCommand::Written &written);

// `velkor flow check <flow>`: how a flow's steps connect and what keeps it from running.
struct FlowCheckCommand {
  struct Step {
    std::string id;
    std::string type;
    // Every wired input to "step.output".
    std::map<std::string, std::string> uses;
    // The inputs that implicit wiring filled, ascending.
    std::vector<std::string> implied;
    // The first problem that names this step.
    std::optional<std::string> problem;
    bool operator==(const Step &) const = default;
  };

  struct Checked {
    // The source's name: the path as typed, or the template's name.
    std::string flow;
    std::string title;
    bool runnable = false;
    std::vector<Step> steps;
    std::vector<std::string> problems;
    bool operator==(const Checked &) const = default;
  };

  std::string flow;
  GlobalOptions global;

  // The document for a read flow.
  static Checked checked(const FlowSource &source, const Flow &flow);
  // Its pretty JSON text, byte for byte as `emittedText` writes `checked(source, flow)`, without
  // building either: at the limits both are many times the size of the text. Throws
  // JSONEncodingError for a text that is not UTF-8. Thread-safe.
  static std::string checkedJSON(const FlowSource &source, const Flow &flow);

  static FlowCheckCommand from(const ParsedArguments &arguments);
  // Prints the check, then throws RunError "<name> cannot run here. The steps above say why."
  // when the flow has a problem (under --json too); the source's own errors pass as RunError.
  void run() const;
};
void to_json(nlohmann::json &json, const FlowCheckCommand::Step &step);
void to_json(nlohmann::json &json, const FlowCheckCommand::Checked &checked);

// Gives the command tree the bodies above and the one of `flow run`. The program calls it once
// before it parses.
void installFlowCommands();

} // namespace vkl::flows
