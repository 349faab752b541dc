#pragma once

#include "VelkorCLI/Arguments/CommandSpec.hpp"

#include <string>
#include <vector>

namespace vkl {

// "--limit <limit>", "-o, --output <output>", "<files> ...": how an argument is written.
std::string argumentSynopsis(const ArgumentSpec &row);
// The argument's "Help:  " line text: its synopsis, two spaces and its help.
std::string argumentHelpLine(const ArgumentSpec &row);
// The usage of the last command of the path, after "Usage: " ("velkor pikto [<text>] …").
std::string usageText(const std::vector<const CommandSpec *> &path);
// The whole help screen of the last command of the path, ending in a newline.
std::string helpText(const std::vector<const CommandSpec *> &path);

} // namespace vkl
