#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Text measures shared by the caption and transcript code. Thread-safe; never throw except
// std::bad_alloc.
namespace vkl::clipping {

// The number of characters (extended grapheme clusters) of a UTF-8 text; an invalid sequence
// counts as one character per byte it spans, as `characters` of TextLayout counts it.
std::size_t characterCount(std::string_view text);

// The last character of a text (empty for the empty text).
std::string_view lastCharacter(std::string_view text);

// The text's last character is one of the single-byte characters of `set`.
bool endsWithOneOf(std::string_view text, std::string_view set);

// The whole text read as a floating-point number in the C locale (no white space around it);
// infinities and not-a-number included. Absent otherwise.
std::optional<double> readDouble(std::string_view text);

} // namespace vkl::clipping
