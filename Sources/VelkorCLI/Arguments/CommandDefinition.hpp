#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vkl {

class ParsedArguments;

enum class ArgumentKind { flag, option, positional };

// How an option's or positional's text is read; a text that does not read is a usage error.
enum class ValueType { text, integer, decimal, choice };

// One row of a command's argument table. Parsing, help, usage, completion scripts and the
// commands that describe other commands all read these rows.
struct ArgumentDefinition {
  ArgumentKind kind = ArgumentKind::flag;
  // The long name without dashes ("min-confidence"), or a positional's value name ("files").
  std::string name;
  // The member it fills, by which the command reads it ("minConfidence").
  std::string key;
  // A one-letter short name ('o' for -o), or 0.
  char shortName = 0;
  std::string help;
  ValueType type = ValueType::text;
  // An option given once per value, or a positional that takes every remaining word.
  bool repeated = false;
  // A positional that must be given (a repeated one at least once).
  bool required = false;
  // The allowed values of a choice.
  std::vector<std::string> choices;
  // A model option: given, it enters the runner's option map under `name`.
  bool modelOption = false;
  // Member of the global flags group.
  bool global = false;

  bool takesValue() const { return kind != ArgumentKind::flag; }
};

// One node of the command tree.
struct CommandDefinition {
  std::string name;
  std::string abstract;
  std::string discussion;
  std::vector<std::string> aliases;
  std::vector<ArgumentDefinition> arguments;
  std::vector<CommandDefinition> subcommands;
  // Name of the subcommand that receives the arguments when none is named.
  std::string defaultSubcommand;
  // Printed by --version; only the root has one.
  std::string version;
  // The command's work; may throw. Empty for a group.
  std::function<void(const ParsedArguments &)> run;

  // The subcommand called `word` by name or alias, or null.
  const CommandDefinition *subcommand(const std::string &word) const;
  // The argument row whose long name (or short name, when `shortName` is set) matches, or null.
  const ArgumentDefinition *option(const std::string &longName) const;
  const ArgumentDefinition *shortOption(char shortName) const;
};

// Argument rows.
ArgumentDefinition flagRow(std::string name, std::string key, std::string help);
ArgumentDefinition optionRow(std::string name, std::string key, ValueType type, std::string help);
ArgumentDefinition positionalRow(std::string name, std::string key, std::string help, bool required,
                                 bool repeated);

} // namespace vkl
