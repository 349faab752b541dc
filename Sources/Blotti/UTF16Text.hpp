#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vkl {

// UTF-8 to UTF-16; invalid UTF-8 is repaired (U+FFFD) first.
std::u16string toUTF16(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string fromUTF16(std::u16string_view units);

// A text together with its UTF-16 code units, over which every detector and pass of the
// redaction model works. All offsets are UTF-16 units; ranges are half-open. Immutable, so it
// may be read from several threads.
struct UTF16Text {
  std::string text;
  std::u16string units;

  // Invalid UTF-8 in `text` is repaired; `text` then holds the repaired form.
  explicit UTF16Text(std::string_view text);
  // Units without lone surrogates, and their text.
  explicit UTF16Text(std::u16string units);

  int count() const { return static_cast<int>(units.size()); }

  // The text of units start ..< end, start clamped to 0 … count and end to at most count, lone
  // surrogates decoded as U+FFFD; "" for an empty or inverted range or a negative end.
  std::string slice(int start, int end) const;

  // The units start ..< end, clamped as `slice` clamps them, without a copy.
  std::u16string_view view(int start, int end) const;

  // The scalar of the unit at `offset`, or nothing outside the text or for a surrogate unit.
  std::optional<char32_t> scalar(int offset) const;

  // Whether the unit at `offset` is a word character: alphabetic, numeric, or a mark.
  bool isWordChar(int offset) const;

  // The first occurrence of `needle` at or after `from` (negative counts as 0), compared unit
  // by unit; nothing for an empty needle or no occurrence.
  std::optional<std::pair<int, int>> find(std::u16string_view needle, int from) const;
  std::optional<std::pair<int, int>> find(std::string_view needle, int from) const;
};

// Whether a scalar is a word character: the Alphabetic property, a numeric type, or the general
// category Mn, Mc, Me, Nd, Nl or No.
bool isWordScalar(char32_t scalar);

// Whether a scalar has the Unicode White_Space property.
bool isWhiteSpaceScalar(char32_t scalar);

} // namespace vkl
