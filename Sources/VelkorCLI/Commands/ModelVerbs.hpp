#pragma once

#include "VelkorCLI/Arguments/CommandSpec.hpp"

#include <map>
#include <string>
#include <vector>

namespace vkl {

class ParsedArguments;

// The ids of the thirteen model verbs, in the root command's order.
const std::vector<std::string> &modelVerbIds();

// The command of one model verb: its name is the id, its abstract the catalog summary (or the
// id when the catalog lacks it), its rows the positional input, the model options, --recursive
// for file verbs and the global flags. Throws std::out_of_range for another id.
CommandSpec modelVerbCommand(const std::string &id);

// The runner's option map of a parsed verb (its argument rows): one entry per given model option,
// keyed by its long name; a flag as "true", an integer in decimal, a decimal number in its shortest
// form with a fraction ("1.0", "0.6"), a text as typed.
std::map<std::string, std::string> modelOptionValues(const std::vector<ArgumentSpec> &rows,
                                                     const ParsedArguments &arguments);

// The shortest text that reads back as the same number, with a fractional part ("1.0").
std::string decimalText(double value);

} // namespace vkl
