#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

// Brings a text into the form the language model was trained on: NFC, with full-width and
// half-width forms read as the letters, digits and signs they stand for; web addresses, e-mail
// addresses, mentions and hashtags, and digit runs replaced by a space; symbols and invisible
// format characters dropped; lower case (with the final-sigma rule); single spaces; trimmed by
// grapheme clusters; at most `maxCharacters` scalars. The patterns are compiled once per
// process; every function is thread-safe and never fails (invalid UTF-8 is repaired first).
struct Normalizer {
  static constexpr std::int64_t maxCharacters = 512;

  static std::string normalize(std::string_view text);

  // `text` split at every U+0020, empty pieces kept; an empty text gives no pieces.
  static std::vector<std::string> tokens(std::string_view text);
};

namespace detail {
// Appends the full root lower-case mapping of `c` (not U+03A3, which depends on its context).
void appendLowerCase(char32_t c, std::vector<char32_t> &out);
} // namespace detail

} // namespace vkl::glosk
