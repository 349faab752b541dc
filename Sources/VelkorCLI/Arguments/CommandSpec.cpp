/*
 * Searches a tree of CommandSpec nodes for subcommands and argument rows, and builds ArgumentSpec
 * rows of the three kinds.
 */
#include "VelkorCLI/Arguments/CommandSpec.hpp"

#include <algorithm>

namespace vkl {

// Matches the name or any alias exactly. The result points into subcommands, so changing that
// vector can invalidate it.
const CommandSpec *CommandSpec::subcommand(const std::string &word) const {
  for (const CommandSpec &command : subcommands) {
    if (command.name == word ||
        std::find(command.aliases.begin(), command.aliases.end(), word) != command.aliases.end())
      return &command;
  }
  return nullptr;
}

// A positional's name is only a label, so it never answers to a long option.
const ArgumentSpec *CommandSpec::option(const std::string &longName) const {
  for (const ArgumentSpec &row : arguments)
    if (row.kind != ArgumentKind::positional && row.name == longName)
      return &row;
  return nullptr;
}

// 0 marks a row without a short name and must not match, even when 0 is asked for.
const ArgumentSpec *CommandSpec::shortOption(char shortName) const {
  for (const ArgumentSpec &row : arguments)
    if (row.kind != ArgumentKind::positional && row.shortName != 0 && row.shortName == shortName)
      return &row;
  return nullptr;
}

ArgumentSpec flagRow(std::string name, std::string key, std::string help) {
  ArgumentSpec row;
  row.kind = ArgumentKind::flag;
  row.name = std::move(name);
  row.key = std::move(key);
  row.help = std::move(help);
  return row;
}

ArgumentSpec optionRow(std::string name, std::string key, ValueType type, std::string help) {
  ArgumentSpec row;
  row.kind = ArgumentKind::option;
  row.name = std::move(name);
  row.key = std::move(key);
  row.type = type;
  row.help = std::move(help);
  return row;
}

// Sets no type, so a caller that needs checked values has to set it on the returned row.
ArgumentSpec positionalRow(std::string name, std::string key, std::string help, bool required,
                           bool repeated) {
  ArgumentSpec row;
  row.kind = ArgumentKind::positional;
  row.name = std::move(name);
  row.key = std::move(key);
  row.help = std::move(help);
  row.required = required;
  row.repeated = repeated;
  return row;
}

} // namespace vkl
