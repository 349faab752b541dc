#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"

#include <string>
#include <vector>

namespace vkl {

// "--limit <limit>", "-o, --output <output>", "<files> ...": how an argument is written.
std::string argumentSynopsis(const ArgumentDefinition &row);
// The argument's "Help:  " line text: its synopsis, two spaces and its help.
std::string argumentHelpLine(const ArgumentDefinition &row);
// The usage of the last command of the path, after "Usage: " ("velkor pikto [<text>] …").
std::string usageText(const std::vector<const CommandDefinition *> &path);
// The whole help screen of the last command of the path, ending in a newline.
std::string helpText(const std::vector<const CommandDefinition *> &path);

} // namespace vkl
