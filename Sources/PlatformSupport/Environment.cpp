/*
 * Copies a variable's value out of the process environment, keeping unset distinct from empty.
 */
#include "PlatformSupport/Environment.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <cstdlib>

namespace vkl {

std::optional<std::string> environmentVariable(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  return repairUTF8(value);
}

} // namespace vkl
