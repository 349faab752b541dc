#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Texts that arrive from C as 0-terminated bytes.
namespace vkl {

// The bytes up to the first 0 byte, as UTF-8 with each invalid sequence replaced by U+FFFD.
// NULL gives the empty text. Thread-safe.
std::string decodeCString(const char *text);

// The same for an array of signed bytes: stops at the first 0 byte or at the end of the array.
std::string decodeCString(std::span<const std::int8_t> bytes);

// The bytes up to the first 0 byte (not included); NULL gives none. Thread-safe.
std::vector<std::uint8_t> cStringBytes(const char *text);

} // namespace vkl
