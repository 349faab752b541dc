#include "TextNormalization/TextNormalization.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace vkl {
namespace {

std::string normalize(std::string_view text, const icu::Normalizer2 *(*instance)(UErrorCode &)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *normalizer = instance(status);
  // The normalisation data is built into ICU's data library; it cannot be missing.
  if (U_FAILURE(status) || normalizer == nullptr)
    throw std::bad_alloc();
  // ICU indexes strings with 32-bit integers, and takes a negative length as "up to a NUL".
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::length_error("text too long for normalisation");
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status))
    throw std::bad_alloc();
  std::string out;
  result.toUTF8String(out);
  return out;
}

} // namespace

std::string nfc(std::string_view text) {
  return normalize(text, &icu::Normalizer2::getNFCInstance);
}

std::string nfkc(std::string_view text) {
  return normalize(text, &icu::Normalizer2::getNFKCInstance);
}

std::string lowercased(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lower(text);
    for (char &c : lower)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return lower;
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lower;
  unicode.toUTF8String(lower);
  return lower;
}

} // namespace vkl
