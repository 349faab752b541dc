#pragma once

#include "VelkorCLI/Arguments/CommandDefinition.hpp"

#include <vector>

namespace vkl {

class ParsedArguments;

// The three global flags that every leaf command embeds.
struct GlobalOptions {
  bool json = false;
  bool quiet = false;
  bool noColor = false;

  // The group's rows, in order: --json, --quiet, --no-color (keys "json", "quiet", "noColor").
  static const std::vector<ArgumentDefinition> &rows();
  // The flags as parsed.
  static GlobalOptions from(const ParsedArguments &arguments);

  bool operator==(const GlobalOptions &) const = default;
};

} // namespace vkl
