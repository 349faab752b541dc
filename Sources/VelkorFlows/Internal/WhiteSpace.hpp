#pragma once

#include <string_view>

namespace vkl::flows::internal {

// `text` without the Unicode white space (line breaks included) at both ends. Invalid UTF-8
// is never white space. Thread-safe.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace vkl::flows::internal
