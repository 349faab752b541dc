#pragma once

#include <string>
#include <string_view>

namespace vkl {

// Returns `bytes` as valid UTF-8: each invalid sequence (its maximal ill-formed subpart) becomes
// U+FFFD. Valid input comes back unchanged. Thread-safe.
std::string repairUTF8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool isValidUTF8(std::string_view bytes);

} // namespace vkl
