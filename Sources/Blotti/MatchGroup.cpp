/*
 * Looks up a capture group by index and returns its substring.
 */
#include "Blotti/MatchGroup.hpp"

namespace vkl {

std::optional<std::string> group(const UTF16Match &match, std::ptrdiff_t n) {
  return match[n].substring;
}

} // namespace vkl
