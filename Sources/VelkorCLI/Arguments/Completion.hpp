#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"

#include <string>

namespace vkl {

// A completion script for "bash", "zsh" or "fish" that completes the subcommands and options
// of the tree, for the program names velkor and vk. Throws std::invalid_argument for another
// shell.
std::string completionScript(const CommandDefinition &root, const std::string &shell);

} // namespace vkl
