/*
 * Trims a UTF-8 view by decoding one code point at a time, forward from the start and then
 * backward from the end, so a multi-byte space goes as a whole and the result still points into
 * the caller's bytes.
 */
#include "VelkorFlows/Internal/WhiteSpace.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vkl::flows::internal {

namespace {

// U8_NEXT and U8_PREV give a negative code point for ill-formed bytes, so such bytes stop the
// trim.
bool isWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

} // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isWhiteSpace(c))
      break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (!isWhiteSpace(c))
      break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

} // namespace vkl::flows::internal
