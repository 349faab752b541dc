/*
 * Finds subcommands and argument rows in the command tree by linear search, and builds argument
 * rows whose remaining fields keep their struct defaults.
 */
#include "VelkorCLI/Arguments/CommandDefinition.hpp"

#include <algorithm>

namespace vkl {

// The first match in table order wins. The pointer leads into this command's own vector, so it
// holds only while the tree stays unchanged.
const CommandDefinition *CommandDefinition::subcommand(const std::string &word) const {
  for (const CommandDefinition &command : subcommands) {
    if (command.name == word ||
        std::find(command.aliases.begin(), command.aliases.end(), word) != command.aliases.end())
      return &command;
  }
  return nullptr;
}

// Positionals are passed over, so a positional named "files" does not make --files an option.
const ArgumentDefinition *CommandDefinition::option(const std::string &longName) const {
  for (const ArgumentDefinition &row : arguments)
    if (row.kind != ArgumentKind::positional && row.name == longName)
      return &row;
  return nullptr;
}

// Rows without a short name hold 0, so the extra test keeps a zero character from matching them.
const ArgumentDefinition *CommandDefinition::shortOption(char shortName) const {
  for (const ArgumentDefinition &row : arguments)
    if (row.kind != ArgumentKind::positional && row.shortName != 0 && row.shortName == shortName)
      return &row;
  return nullptr;
}

ArgumentDefinition flagRow(std::string name, std::string key, std::string help) {
  ArgumentDefinition row;
  row.kind = ArgumentKind::flag;
  row.name = std::move(name);
  row.key = std::move(key);
  row.help = std::move(help);
  return row;
}

ArgumentDefinition optionRow(std::string name, std::string key, ValueType type, std::string help) {
  ArgumentDefinition row;
  row.kind = ArgumentKind::option;
  row.name = std::move(name);
  row.key = std::move(key);
  row.type = type;
  row.help = std::move(help);
  return row;
}

// The type stays text, which accepts any word, unless the caller changes it.
ArgumentDefinition positionalRow(std::string name, std::string key, std::string help, bool required,
                                 bool repeated) {
  ArgumentDefinition row;
  row.kind = ArgumentKind::positional;
  row.name = std::move(name);
  row.key = std::move(key);
  row.help = std::move(help);
  row.required = required;
  row.repeated = repeated;
  return row;
}

} // namespace vkl
