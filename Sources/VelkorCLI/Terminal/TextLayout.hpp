#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vkl {

struct Terminal {
  // The width of stdout's terminal when it reports one above 0; else COLUMNS when it reads as a
  // decimal integer of at least 1; else 100. Reads now. Never throws.
  static int columns();
};

// The characters (extended grapheme clusters) of a UTF-8 text, as views into it. Invalid UTF-8
// sequences count as one character each. Never throws except std::bad_alloc.
std::vector<std::string_view> characters(std::string_view text);

// Greedy word wrap at spaces (runs of spaces collapse), counting characters; a width below 2
// counts as 1; a word longer than the width stands alone. Always at least one line.
std::vector<std::string> wrap(std::string_view text, int width);

// Terminal columns of a text: 2 for an emoji-presentation or East Asian wide character, else 1.
int displayWidth(std::string_view text);

// At most `width` characters: the text itself when short enough, else its first width - 1
// characters cut before their last space when they hold one, followed by "…".
std::string truncate(std::string_view text, int width);

// The text without the line breaks at either end: U+000A to U+000D, U+0085, U+2028, U+2029.
// Trimming stops at an invalid UTF-8 sequence. Never throws.
std::string_view trimLineBreaks(std::string_view text);
// The text without white space or line breaks at either end: those line breaks, the tab and
// every space separator (U+0020, U+00A0, U+3000 …). Trimming stops at invalid UTF-8.
std::string_view trimWhitespace(std::string_view text);

} // namespace vkl
