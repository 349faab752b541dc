#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"

#include <functional>
#include <string>

namespace vkl {

// The root command `velkor` with its 26 subcommands in their fixed order and `home` as the
// default. Built once, on first use (reading the embedded catalog); any thread.
const CommandDefinition &velkorCommand();

using CommandBody = std::function<void(const ParsedArguments &)>;

// Gives the command at `path` ("flow check") the body that a library built on this one
// provides; until then it parses and answers that it is not built yet. Replaces an earlier
// body of the same path. Any thread, before or after the tree is built.
void installCommandBody(const std::string &path, CommandBody body);

} // namespace vkl
