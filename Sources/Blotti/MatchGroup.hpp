#pragma once

#include "Regex/Regex.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace vkl {

// The text of capture group `n` of a match, or nothing when the group took no part in it (or
// does not exist).
std::optional<std::string> group(const UTF16Match &match, std::ptrdiff_t n);

} // namespace vkl
