#include "TextNormalization/TextNormalization.hpp"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>

namespace vkl {
namespace {

const icu::Normalizer2 &normalizerFor(std::string_view text,
                                      const icu::Normalizer2 *(*instance)(UErrorCode &)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *normalizer = instance(status);
  // The normalisation data is built into ICU's data library; it cannot be missing.
  if (U_FAILURE(status) || normalizer == nullptr)
    throw std::bad_alloc();
  // ICU indexes strings with 32-bit integers, and takes a negative length as "up to a NUL".
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::length_error("text too long for normalisation");
  return *normalizer;
}

// Well-formed UTF-8 as ICU's conversion reads it: no surrogates, overlong forms or scalars past
// U+10FFFF.
bool isWellFormed(std::string_view text) {
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      return false;
  }
  return true;
}

std::string normalize(std::string_view text, const icu::Normalizer2 *(*instance)(UErrorCode &)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *normalizer = &normalizerFor(text, instance);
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

void nfkc(std::string_view text, std::string &out) {
  const icu::Normalizer2 &normalizer = normalizerFor(text, &icu::Normalizer2::getNFKCInstance);
  // A text read from `out` itself would be overwritten while it is read.
  const std::less_equal<const char *> atOrBefore;
  const bool insideOut =
      atOrBefore(out.data(), text.data()) && atOrBefore(text.data(), out.data() + out.size());
  if (insideOut || !isWellFormed(text)) {
    out = normalize(text, &icu::Normalizer2::getNFKCInstance);
    return;
  }
  // Straight from UTF-8 into the caller's buffer: no UTF-16 copies of a long text, and the
  // runs already in normal form are copied as they are.
  out.clear();
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  normalizer.normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                           sink, nullptr, status);
  if (U_FAILURE(status))
    throw std::bad_alloc();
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
