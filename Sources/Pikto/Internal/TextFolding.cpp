/*
 * Folds the case and compatibility forms of UTF-8 text through ICU and trims white space scalar by
 * scalar. Both folds share the same UTF-16 conversion and NFKC step, and differ in which step runs
 * first and in the encoding they return. Trimming copies nothing: its result is a view into the
 * caller's bytes, which must outlive it.
 */
#include "Pikto/Internal/TextFolding.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace vkl::pikto {
namespace {

icu::UnicodeString utf16(std::string_view text) {
  // ICU indexes strings with 32-bit integers.
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::length_error("text too long for case folding");
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

icu::UnicodeString nfkc(const icu::UnicodeString &text) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance is shared and owned by ICU, so it must not be deleted here.
  const icu::Normalizer2 *normalizer = icu::Normalizer2::getNFKCInstance(status);
  // The normalisation data is built into ICU's data library; it cannot be missing.
  if (U_FAILURE(status) || normalizer == nullptr)
    throw std::bad_alloc();
  icu::UnicodeString normalized = normalizer->normalize(text, status);
  if (U_FAILURE(status))
    throw std::bad_alloc();
  return normalized;
}

} // namespace

bool isASCII(std::string_view text) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

std::string nfkcThenLowered(std::string_view text) {
  if (isASCII(text)) {
    // ASCII is its own NFKC, and lower-casing it stays ASCII.
    std::string out(text);
    for (char &byte : out)
      if (byte >= 'A' && byte <= 'Z')
        byte = static_cast<char>(byte - 'A' + 'a');
    return out;
  }
  icu::UnicodeString units = nfkc(utf16(text));
  // The root locale keeps the result the same on every system; under Turkish rules "I" would
  // become "ı".
  units.toLower(icu::Locale::getRoot());
  std::string out;
  units.toUTF8String(out);
  return out;
}

icu::UnicodeString loweredThenNFKC(std::string_view text) {
  icu::UnicodeString units = utf16(text);
  units.toLower(icu::Locale::getRoot());
  return nfkc(units);
}

std::string_view trimWhiteSpace(std::string_view text) {
  const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = begin + text.size();
  const unsigned char *first = begin;
  while (first < end) {
    // Reads through a copy, so that `first` stays in front of the first scalar that is not white
    // space.
    const unsigned char *next = first;
    if (!u_isUWhiteSpace(static_cast<UChar32>(nextScalar(next))))
      break;
    first = next;
  }
  const unsigned char *last = first; // one past the last scalar that is not white space
  // Scans to the end instead of stopping at the first space, so inner white space is kept: " a b "
  // gives "a b". For a text of white space alone, `first` and `last` both stand at the end and the
  // result is empty.
  for (const unsigned char *p = first; p < end;) {
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(nextScalar(p)));
    if (!space)
      last = p;
  }
  return text.substr(static_cast<std::size_t>(first - begin),
                     static_cast<std::size_t>(last - first));
}

} // namespace vkl::pikto
