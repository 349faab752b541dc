#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::blotti {

// The characters (extended grapheme clusters) of a UTF-16 text, as views into it.
std::vector<std::u16string_view> graphemes(std::u16string_view text);

// The characters of a UTF-16 text one after another, without a list of them all: a unit of
// ASCII followed by ASCII (but CR LF) is a character of its own, anything else follows ICU's
// break rules. Not thread-safe; the text must outlive the walk.
class GraphemeWalk {
public:
  explicit GraphemeWalk(std::u16string_view text);
  ~GraphemeWalk();
  GraphemeWalk(const GraphemeWalk &) = delete;
  GraphemeWalk &operator=(const GraphemeWalk &) = delete;

  // The next character, or an empty view at the end.
  std::u16string_view next();

private:
  std::u16string_view text_;
  std::size_t at_ = 0;
  struct ICUState;
  std::unique_ptr<ICUState> icu_; // set up at the first unit that is not ASCII
};

// Full Unicode lower- and upper-casing (root locale).
std::u16string lowercased(std::u16string_view text);
std::u16string uppercased(std::u16string_view text);

// The first scalar of a text, or U+FFFD for an empty one (or a lone surrogate).
char32_t firstScalar(std::u16string_view text);

// Whether a scalar is a letter. Wherever the redaction passes speak of a "letter" they mean a
// scalar with the Unicode Alphabetic property (for a character: its first scalar).
bool isLetterScalar(char32_t scalar);

} // namespace vkl::blotti
