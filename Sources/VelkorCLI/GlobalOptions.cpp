/*
 * Defines the flags shared by the commands and reads their parsed values back into a struct.
 */
#include "VelkorCLI/GlobalOptions.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"

namespace vkl {

const std::vector<ArgumentDefinition> &GlobalOptions::rows() {
  static const std::vector<ArgumentDefinition> rows = [] {
    std::vector<ArgumentDefinition> table = {
        flagRow("json", "json", "Print the result as JSON, for scripts and agents."),
        flagRow("quiet", "quiet", "Print only the result, without headings, notes, or progress."),
        flagRow("no-color", "noColor", "Print without color, even on a terminal."),
    };
    // Marks the rows in one place, so a flag added to the table becomes global too.
    for (ArgumentDefinition &row : table)
      row.global = true;
    return table;
  }();
  return rows;
}

GlobalOptions GlobalOptions::from(const ParsedArguments &arguments) {
  // Filled by position, so the order must match the struct's fields.
  return GlobalOptions{arguments.flag("json"), arguments.flag("quiet"), arguments.flag("noColor")};
}

} // namespace vkl
