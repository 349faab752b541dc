#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"

namespace vkl {

// The root command `velkor` with its 26 subcommands in their fixed order and `home` as the
// default. Built once, on first use (reading the embedded catalog); any thread.
const CommandDefinition &velkorCommand();

} // namespace vkl
