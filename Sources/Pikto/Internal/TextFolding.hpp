#pragma once

#include <string>
#include <string_view>

namespace vkl::pikto {

// The full Unicode lower-case mapping of `text` (root locale, so "ẞ" and "İ" expand as the
// standard says). Invalid UTF-8 becomes U+FFFD first. Thread-safe.
std::string fullLowercase(std::string_view text);

// `text` (valid UTF-8) without the White_Space scalars at either end.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace vkl::pikto
