#pragma once

#include "PlatformSupport/MessageError.hpp"
#include "VelkorFlows/Param.hpp"
#include "VelkorFlows/Steps.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl::flows {

// Where an input comes from: an earlier step's id and one of its outputs.
struct Wire {
  std::string step;
  std::string port;
  bool operator==(const Wire &) const = default;
  auto operator<=>(const Wire &) const = default;
  std::size_t hash() const noexcept;
};

// One step of a read flow.
struct FlowStep {
  // The file's id, or the type when the file gave none.
  std::string id;
  std::string type;
  // Whether the file gave the id.
  bool named = false;
  // The settings exactly as written; the type's defaults are not merged in.
  std::map<std::string, Param> with;
  // Every wired input, explicit and implied.
  std::map<std::string, Wire> uses;
  // The inputs among `uses` that implicit wiring filled.
  std::set<std::string> implied;

  // The step's built-in type; null when the registry has none of that name.
  const StepDef *def() const;
  bool operator==(const FlowStep &) const = default;
};

// Something that keeps a read flow from running; the message starts with the step's id.
struct FlowProblem {
  std::string step;
  std::string message;
  bool operator==(const FlowProblem &) const = default;
};

struct Flow {
  std::string title;
  std::string description;
  std::string summary;
  // The file's steps in order, `note` steps left out.
  std::vector<FlowStep> steps;
  // In the order found; empty for a flow that can run.
  std::vector<FlowProblem> problems;

  // The first step of a built-in input type; null when there is none.
  const FlowStep *input() const;
  // The first step with this id; null when there is none.
  const FlowStep *step(std::string_view id) const;
  // Both scan the steps: a caller that asks once per step asks once and keeps the answer
  // (`FlowRun::inputStep`), or indexes the steps by id.
};

// How a list reads in a message: "a", "a and b", "a, b, and c" (or the same with "or").
enum class ListWord { andWord, orWord };
std::string listPhrase(std::span<const std::string> items, ListWord word = ListWord::andWord);

struct FlowFile {
  // The text is not a well-formed flow; the message is a whole sentence for the user.
  class ReadError : public MessageError {
  public:
    explicit ReadError(const std::string &description) : MessageError(description) {}
    std::string description() const { return what(); }
  };

  // What implicit wiring found for one input.
  struct Implied {
    enum class Case { wire, ambiguous, none };
    Case which = Case::none;
    // One wire for `wire`; the candidates, in the source step's output order, for `ambiguous`.
    std::vector<Wire> wires;

    static Implied to(Wire wire) { return {Case::wire, {std::move(wire)}}; }
    static Implied among(std::vector<Wire> wires) { return {Case::ambiguous, std::move(wires)}; }
    static Implied nothing() { return {}; }
    bool operator==(const Implied &) const = default;
  };

  // The largest flow file read, in UTF-8 bytes, and the most values (YAML nodes) it may hold.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxNodes = 1000000;

  // The flow a flow file's whole text stands for: parsed, checked and wired. Throws ReadError
  // at the first check that fails; problems that only keep the flow from running come back in
  // `problems`. Time and memory grow with the text only (an alias counts as the whole tree it
  // stands for, but is never expanded). Thread-safe.
  static Flow read(std::string_view text);
  // The same against these step types in place of the built-in ones.
  static Flow read(std::string_view text, const StepDefs &defs);

  // The first line of every written flow file.
  static constexpr std::string_view kWrittenHeader =
      "# A velkor flow. `velkor docs flows` explains the format.";

  // The flow as an editable flow file: the header line, then one document that names every
  // step's id, spells out every wire (implied ones too) and lists each step's settings, its
  // type's defaults overlaid by its own, without nulls and names that begin with "_". Reading
  // the text again gives the same steps and wires. Throws yaml::EmitError when a text cannot be
  // written (it is not UTF-8). Thread-safe.
  static std::string write(const Flow &flow);

  // Where an input without an explicit source comes from, given the steps before its own
  // and the types known: the nearest earlier output of its name and a fitting type, else (for
  // a required input) the outputs of the fitting type of the nearest step that has any.
  // Steps of unknown types are invisible. Reads nothing else; never throws.
  static Implied implied(const Port &input, std::span<const FlowStep> before, const StepDefs &defs);
};

} // namespace vkl::flows

template <> struct std::hash<vkl::flows::Wire> {
  std::size_t operator()(const vkl::flows::Wire &wire) const noexcept { return wire.hash(); }
};
