#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vkl::blotti {

// The characters (extended grapheme clusters) of a UTF-16 text, as views into it.
std::vector<std::u16string_view> graphemes(std::u16string_view text);

// Full Unicode lower- and upper-casing (root locale).
std::u16string lowercased(std::u16string_view text);
std::u16string uppercased(std::u16string_view text);

// The first scalar of a text, or U+FFFD for an empty one (or a lone surrogate).
char32_t firstScalar(std::u16string_view text);

// Whether a scalar is a letter. Wherever the redaction passes speak of a "letter" they mean a
// scalar with the Unicode Alphabetic property (for a character: its first scalar).
bool isLetterScalar(char32_t scalar);

} // namespace vkl::blotti
