#include "Pikto/Internal/TextFolding.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <stdexcept>

namespace vkl::pikto {

std::string fullLowercase(std::string_view text) {
  // ICU indexes strings with 32-bit integers.
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::length_error("text too long for lower-casing");
  icu::UnicodeString units = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  units.toLower(icu::Locale::getRoot());
  std::string out;
  units.toUTF8String(out);
  return out;
}

std::string_view trimWhiteSpace(std::string_view text) {
  const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = begin + text.size();
  const unsigned char *first = begin;
  while (first < end) {
    const unsigned char *next = first;
    if (!u_isUWhiteSpace(static_cast<UChar32>(nextScalar(next))))
      break;
    first = next;
  }
  const unsigned char *last = first; // one past the last scalar that is not white space
  for (const unsigned char *p = first; p < end;) {
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(nextScalar(p)));
    if (!space)
      last = p;
  }
  return text.substr(static_cast<std::size_t>(first - begin),
                     static_cast<std::size_t>(last - first));
}

} // namespace vkl::pikto
