#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vkl {

// The whole of `text` read as a decimal integer: an optional "+" or "-", then one or more ASCII
// digits and nothing else (no spaces), within the 64-bit range; else absent. Thread-safe.
std::optional<std::int64_t> parseInteger(std::string_view text) noexcept;

} // namespace vkl
