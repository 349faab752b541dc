#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"
#include "VelkorCLI/Execution/Runners.hpp"

#include <string>
#include <vector>

namespace vkl {

// The exit statuses of the program; no other place spells them.
enum class ExitStatus { success = 0, failure = 1, usage = 64 };

// Parses the arguments (without the program path) against `root`, runs the chosen command and
// writes what ends the process: help or the version on stdout, a usage block or "Error: " and a
// message on stderr. Returns the exit status; never throws.
ExitStatus runCommandLine(const CommandDefinition &root, const std::vector<std::string> &arguments);

// The program: `runCommandLine` on the root command `velkor` over the given runners (installed
// as `Runners::shared()`), with stdout flushed.
int velkorMain(int argc, char **argv, const std::vector<RunnerMaker> &runners);

} // namespace vkl
