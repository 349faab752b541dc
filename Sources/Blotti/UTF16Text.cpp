/*
 * Converts text between UTF-8 and UTF-16, and answers slices, searches and character tests by
 * UTF-16 offset. The two conversion functions feed the constructors, which fill the byte form and
 * the unit form of one text together. Lookups then read the units, and slice goes back through
 * fromUTF16 while view points straight into them.
 */
#include "Blotti/UTF16Text.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace vkl {
namespace {

bool isSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

} // namespace

std::u16string toUTF16(std::string_view utf8) {
  std::string repaired;
  // The repaired copy is declared outside this block because utf8 is made to view it and is read
  // until the end of the function.
  if (!isValidUTF8(utf8)) {
    repaired = repairUTF8(utf8);
    utf8 = repaired;
  }
  std::u16string out;
  out.reserve(utf8.size());
  const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
  const auto *end = p + utf8.size();
  while (p < end) {
    char32_t c = nextScalar(p);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Above U+FFFF the 20 bits left after the subtraction are split in two tens: U+1F600 leaves
      // 0xF600, which gives 0xD83D and 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (isSurrogate(u)) {
      // Reached by a high half without a low half after it, or by a low half on its own; one unit
      // is consumed, so the next is still read normally.
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

bool isWordScalar(char32_t scalar) {
  auto c = static_cast<UChar32>(scalar);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
    return true;
  }
  if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
    return true;
  }
  // Marks such as U+0301 are not alphabetic, yet they count here so that a decomposed accented
  // letter does not end a word.
  switch (u_charType(c)) {
  case U_NON_SPACING_MARK:
  case U_COMBINING_SPACING_MARK:
  case U_ENCLOSING_MARK:
  case U_DECIMAL_DIGIT_NUMBER:
  case U_LETTER_NUMBER:
  case U_OTHER_NUMBER:
    return true;
  default:
    return false;
  }
}

bool isWhiteSpaceScalar(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

// The units are built from the member text, not from the input, so text must stay declared before
// units.
UTF16Text::UTF16Text(std::string_view input)
    : text(isValidUTF8(input) ? std::string(input) : repairUTF8(input)), units(toUTF16(text)) {}

// The text is made first, while the parameter still holds its units; the move comes second by
// member order.
UTF16Text::UTF16Text(std::u16string unitsOfText)
    : text(fromUTF16(unitsOfText)), units(std::move(unitsOfText)) {}

std::string UTF16Text::slice(int start, int end) const {
  if (end < 0) {
    return {};
  }
  int lo = std::max(start, 0);
  int hi = std::min(end, count());
  if (lo > count()) {
    lo = count();
  }
  if (lo >= hi) {
    return {};
  }
  // A bound inside a surrogate pair leaves half of it in the range, which comes out as U+FFFD.
  return fromUTF16(std::u16string_view(units).substr(lo, hi - lo));
}

std::u16string_view UTF16Text::view(int start, int end) const {
  const int lo = std::clamp(start, 0, count());
  const int hi = std::clamp(end, lo, count());
  return std::u16string_view(units).substr(lo, hi - lo);
}

std::optional<char32_t> UTF16Text::scalar(int offset) const {
  // Both halves of a pair give nothing, so isWordChar is false for characters above U+FFFF.
  if (offset < 0 || offset >= count() || isSurrogate(units[offset])) {
    return std::nullopt;
  }
  return static_cast<char32_t>(units[offset]);
}

bool UTF16Text::isWordChar(int offset) const {
  auto s = scalar(offset);
  return s && isWordScalar(*s);
}

std::optional<std::pair<int, int>> UTF16Text::find(std::u16string_view needle, int from) const {
  if (needle.empty()) {
    return std::nullopt;
  }
  std::size_t start = static_cast<std::size_t>(std::max(from, 0));
  // Testing the start first keeps the unsigned subtraction from wrapping round.
  if (start > units.size() || needle.size() > units.size() - start) {
    return std::nullopt;
  }
  auto at = std::u16string_view(units).find(needle, start);
  if (at == std::u16string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<int>(at), static_cast<int>(at + needle.size()));
}

std::optional<std::pair<int, int>> UTF16Text::find(std::string_view needle, int from) const {
  return find(std::u16string_view(toUTF16(needle)), from);
}

} // namespace vkl
