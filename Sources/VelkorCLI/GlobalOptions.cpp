#include "VelkorCLI/GlobalOptions.hpp"

#include "VelkorCLI/Arguments/Parser.hpp"

namespace vkl {

const std::vector<ArgumentSpec> &GlobalOptions::rows() {
  static const std::vector<ArgumentSpec> rows = [] {
    std::vector<ArgumentSpec> table = {
        flagRow("json", "json", "Print the result as JSON, for scripts and agents."),
        flagRow("quiet", "quiet", "Print only the result, without headings, notes, or progress."),
        flagRow("no-color", "noColor", "Print without color, even on a terminal."),
    };
    for (ArgumentSpec &row : table)
      row.global = true;
    return table;
  }();
  return rows;
}

GlobalOptions GlobalOptions::from(const ParsedArguments &arguments) {
  return GlobalOptions{arguments.flag("json"), arguments.flag("quiet"), arguments.flag("noColor")};
}

} // namespace vkl
