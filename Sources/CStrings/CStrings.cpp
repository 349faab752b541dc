/*
 * Copies 0-terminated C text into owned results: both decoders pass the bytes before the
 * terminator through repairUTF8, while cStringBytes keeps them unchanged.
 */
#include "CStrings/CStrings.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "PlatformSupport/UTF8.hpp"

namespace vkl {

std::string decodeCString(const char *text) {
  if (text == nullptr)
    return {};
  return repairUTF8(std::string_view(text, std::strlen(text)));
}

std::string decodeCString(std::span<const std::int8_t> bytes) {
  // Without a 0 byte, find returns the end, so the length covers the whole span and no terminator
  // is needed.
  const auto end = std::find(bytes.begin(), bytes.end(), std::int8_t{0});
  const auto length = static_cast<std::size_t>(end - bytes.begin());
  return repairUTF8(std::string_view(reinterpret_cast<const char *>(bytes.data()), length));
}

std::vector<std::uint8_t> cStringBytes(const char *text) {
  if (text == nullptr)
    return {};
  const auto *begin = reinterpret_cast<const std::uint8_t *>(text);
  return std::vector<std::uint8_t>(begin, begin + std::strlen(text));
}

} // namespace vkl
