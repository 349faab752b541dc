#pragma once

#include <optional>
#include <string>

namespace vkl {

// The value of the process environment variable `name`, read now (never cached), with invalid
// UTF-8 repaired to U+FFFD. Absent when unset; an empty value is the empty text. Never throws.
std::optional<std::string> environmentVariable(const std::string &name);

} // namespace vkl
