/*
 * Formats help screens, usage lines and the argument descriptions that parse errors quote.
 * helpText() builds on usageText(), and both describe the last command of a path whose earlier
 * entries serve only to spell the full command, so the path must not be empty.
 */
#include "VelkorCLI/Arguments/HelpText.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"

namespace vkl {

namespace {

// Counted after the two-space indent, so help starts at offset 26.
constexpr size_t kLabelColumn = 24;

std::string valueName(const ArgumentDefinition &row) { return "<" + row.name + ">"; }

// One labelled row of a help section: two spaces, the label, and the help from column 26 (on
// the next line when the label is longer).
std::string helpRow(const std::string &label, const std::string &help) {
  std::string text = "  " + label;
  if (help.empty())
    return text + "\n";
  // Keeps at least two spaces before the help: a label of 22 characters still fits, one of 23
  // pushes the help to the next line.
  if (label.size() + 2 <= kLabelColumn)
    text += std::string(kLabelColumn - label.size(), ' ');
  else
    text += "\n" + std::string(kLabelColumn + 2, ' ');
  return text + help + "\n";
}

// Unlike argumentSynopsis(), puts the short name first and marks repeated options: "-o, --output
// <output> ...".
std::string helpLabel(const ArgumentDefinition &row) {
  if (row.kind == ArgumentKind::positional)
    return argumentSynopsis(row);
  std::string label;
  if (row.shortName != 0)
    label = std::string("-") + row.shortName + ", ";
  label += "--" + row.name;
  if (row.takesValue())
    label += " " + valueName(row);
  if (row.repeated)
    label += " ...";
  return label;
}

// Brackets mean the argument may be left out: an optional repeated positional gives "[<files>
// ...]", a required one "<files> ...". Options and flags are always bracketed.
std::string usageWord(const ArgumentDefinition &row) {
  std::string word;
  switch (row.kind) {
  case ArgumentKind::positional:
    word = valueName(row) + (row.repeated ? " ..." : "");
    return row.required ? word : "[" + word + "]";
  case ArgumentKind::option:
    word = "--" + row.name + " " + valueName(row) + (row.repeated ? " ..." : "");
    return "[" + word + "]";
  case ArgumentKind::flag:
    return "[--" + row.name + "]";
  }
  return word;
}

} // namespace

std::string argumentSynopsis(const ArgumentDefinition &row) {
  if (row.kind == ArgumentKind::positional)
    return valueName(row) + (row.repeated ? " ..." : "");
  std::string text = "--" + row.name;
  if (row.takesValue())
    text += " " + valueName(row);
  return text;
}

// The parser attaches this line to errors about missing or invalid values.
std::string argumentHelpLine(const ArgumentDefinition &row) {
  return argumentSynopsis(row) + "  " + row.help;
}

std::string usageText(const std::vector<const CommandDefinition *> &path) {
  std::string text = commandPathText(path);
  const CommandDefinition &command = *path.back();
  // A group shows only the placeholder, even if it has argument rows of its own.
  if (!command.subcommands.empty())
    return text + " <subcommand>";
  for (const ArgumentDefinition &row : command.arguments)
    text += " " + usageWord(row);
  return text;
}

std::string helpText(const std::vector<const CommandDefinition *> &path) {
  const CommandDefinition &command = *path.back();
  std::string text;
  if (!command.abstract.empty())
    text += "OVERVIEW: " + command.abstract + "\n\n";
  if (!command.discussion.empty())
    text += command.discussion + "\n\n";
  text += "USAGE: " + usageText(path) + "\n";

  std::string positionals, options;
  // The conditional yields a reference to one of the two strings, so one pass sorts the rows into
  // sections and keeps table order in each.
  for (const ArgumentDefinition &row : command.arguments)
    (row.kind == ArgumentKind::positional ? positionals : options) +=
        helpRow(helpLabel(row), row.help);
  if (!command.version.empty())
    options += helpRow("--version", "Show the version.");
  // Added for every command, so the options section is never empty and needs no check, unlike the
  // arguments.
  options += helpRow("-h, --help", "Show help information.");

  if (!positionals.empty())
    text += "\nARGUMENTS:\n" + positionals;
  text += "\nOPTIONS:\n" + options;
  if (!command.subcommands.empty()) {
    text += "\nSUBCOMMANDS:\n";
    for (const CommandDefinition &sub : command.subcommands) {
      std::string label = sub.name;
      // Compared with the primary name alone; a default given by alias would not be marked.
      if (sub.name == command.defaultSubcommand)
        label += " (default)";
      text += helpRow(label, sub.abstract);
    }
    text += "\n  See '" + commandPathText(path) + " help <subcommand>' for detailed help.\n";
  }
  return text;
}

} // namespace vkl
