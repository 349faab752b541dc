#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"
#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/GlobalOptions.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

class ParsedArguments;
namespace catalog {
struct Manifest;
}

// The model verbs: one record per model, its fields the parsed values in declaration order (the
// order of the verb's help). Every record offers the same five members:
//   id             the model id, which is also the command name;
//   configuration  the verb's command (name, abstract from the catalog's summary or the bare id,
//                  discussion, argument rows), built once on first use from any thread;
//   decode         the record filled from a parse of its own command, by field name;
//   arguments      the runner's option map: one entry per given model option, keyed by its long
//                  name without dashes; never the positional input or --recursive;
//   run            hands the id, the input and the map to the execution path, letting its
//                  errors pass unchanged (RunError, the runner's, the store's). A verb checks
//                  nothing itself: the parser has read the values, the runner judges them.
// Integers are 64-bit and decimals finite doubles, as the parser reads them. `decode` and
// `arguments` only read; any thread may call them, and `configuration`.

struct PiktoVerb {
  std::optional<std::string> text{};
  std::optional<long long> limit{};
  GlobalOptions global{};

  static constexpr std::string_view id = "pikto";
  static const CommandDefinition &configuration();
  static PiktoVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const PiktoVerb &) const = default;
};

struct BlottiVerb {
  std::optional<std::string> text{};
  std::optional<double> minConfidence{};
  GlobalOptions global{};

  static constexpr std::string_view id = "blotti";
  static const CommandDefinition &configuration();
  static BlottiVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const BlottiVerb &) const = default;
};

struct TagoraVerb {
  std::optional<std::string> text{};
  std::optional<long long> top{};
  GlobalOptions global{};

  static constexpr std::string_view id = "tagora";
  static const CommandDefinition &configuration();
  static TagoraVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const TagoraVerb &) const = default;
};

struct GloskVerb {
  std::optional<std::string> text{};
  std::optional<long long> top{};
  GlobalOptions global{};

  static constexpr std::string_view id = "glosk";
  static const CommandDefinition &configuration();
  static GloskVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const GloskVerb &) const = default;
};

struct NamoraVerb {
  std::optional<std::string> text{};
  GlobalOptions global{};

  static constexpr std::string_view id = "namora";
  static const CommandDefinition &configuration();
  static NamoraVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const NamoraVerb &) const = default;
};

struct SonvelVerb {
  std::vector<std::string> files{};
  std::optional<std::string> output{};
  bool force = false;
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "sonvel";
  static const CommandDefinition &configuration();
  static SonvelVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const SonvelVerb &) const = default;
};

struct TonkelVerb {
  std::vector<std::string> files{};
  std::optional<long long> top{};
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "tonkel";
  static const CommandDefinition &configuration();
  static TonkelVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const TonkelVerb &) const = default;
};

struct HeskoVerb {
  std::vector<std::string> files{};
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "hesko";
  static const CommandDefinition &configuration();
  static HeskoVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const HeskoVerb &) const = default;
};

struct GuardelVerb {
  std::vector<std::string> files{};
  std::optional<double> threshold{};
  std::optional<std::string> policy{};
  std::optional<std::string> quality{};
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "guardel";
  static const CommandDefinition &configuration();
  static GuardelVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const GuardelVerb &) const = default;
};

struct SaylaVerb {
  std::vector<std::string> files{};
  bool timestamps = false;
  bool srt = false;
  bool vtt = false;
  bool txt = false;
  std::optional<std::string> output{};
  std::optional<std::string> format{};
  bool force = false;
  bool speakers = false;
  std::optional<std::string> names{};
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "sayla";
  static const CommandDefinition &configuration();
  static SaylaVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const SaylaVerb &) const = default;
};

struct DorvikVerb {
  std::vector<std::string> files{};
  std::optional<std::string> names{};
  std::optional<double> minShare{};
  std::optional<double> join{};
  std::optional<std::string> transcript{};
  std::optional<std::string> format{};
  std::optional<std::string> output{};
  bool force = false;
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "dorvik";
  static const CommandDefinition &configuration();
  static DorvikVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const DorvikVerb &) const = default;
};

struct LumekVerb {
  std::vector<std::string> files{};
  std::optional<std::string> has{};
  // The field `not` (a reserved word here); its decoding key and option stay "not".
  std::optional<std::string> not_{};
  bool strict = false;
  bool duplicates = false;
  bool best = false;
  std::optional<std::string> similarTo{};
  std::optional<std::string> sort{};
  std::optional<long long> limit{};
  std::optional<std::string> crop{};
  bool thumbnail = false;
  std::optional<double> every{};
  std::optional<std::string> outputDir{};
  bool force = false;
  std::optional<std::string> parts{};
  std::optional<long long> maxFaces{};
  std::optional<long long> tags{};
  bool allTags = false;
  bool embedding = false;
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "lumek";
  static const CommandDefinition &configuration();
  static LumekVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const LumekVerb &) const = default;
};

// Every caption value is text, so the one caption-style parser checks it with its own messages.
struct SnippaVerb {
  std::vector<std::string> files{};
  std::optional<long long> count{};
  std::optional<std::string> outputDir{};
  std::optional<std::string> transcript{};
  bool selectOnly = false;
  bool force = false;
  std::optional<std::string> captions{};
  std::optional<std::string> captionPosition{};
  std::optional<std::string> captionAlign{};
  std::optional<std::string> captionFont{};
  std::optional<std::string> captionSize{};
  std::optional<std::string> captionWeight{};
  std::optional<std::string> captionColor{};
  std::optional<std::string> captionLines{};
  std::optional<std::string> captionWords{};
  std::optional<std::string> captionStyle{};
  std::optional<std::string> quality{};
  bool recursive = false;
  GlobalOptions global{};

  static constexpr std::string_view id = "snippa";
  static const CommandDefinition &configuration();
  static SnippaVerb decode(const ParsedArguments &parsed);
  RunArguments arguments() const;
  void run(const RunnerRegistry &registry = Runners::shared()) const;
  bool operator==(const SnippaVerb &) const = default;
};

// The ids of the thirteen model verbs, in the root command's order.
const std::vector<std::string> &modelVerbIds();

// A copy of the verb's `configuration`. Throws std::out_of_range for another id.
CommandDefinition modelVerbCommand(const std::string &id);

// The verb's command as it reads with `catalog` in place of the embedded one (the abstract is
// the catalog's summary, or the id when it has no entry). Throws std::out_of_range for another id.
CommandDefinition modelVerbCommand(const std::string &id, const catalog::Manifest &catalog);

// Decodes a parse of the verb `id` and runs it against `registry`: what the verb's command does
// with the process's registry. Throws std::out_of_range for another id, else what `run` throws.
void runModelVerb(const std::string &id, const ParsedArguments &parsed,
                  const RunnerRegistry &registry = Runners::shared());

// The runner's option map of a parsed verb (its argument rows): one entry per given model option,
// keyed by its long name; a flag as "true", an integer in decimal, a decimal number in its shortest
// form with a fraction ("1.0", "0.6"), a text as typed.
std::map<std::string, std::string> modelOptionValues(const std::vector<ArgumentDefinition> &rows,
                                                     const ParsedArguments &arguments);

} // namespace vkl
