#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vkl::tagora {

// Hashed word and character n-grams of a text. Thread-safe.
class NGrams {
public:
  // A vector of `dim` counts, one added per feature at its CRC-32 (of the UTF-8 bytes) modulo
  // `dim`, then scaled to unit length unless all zero. The features: every word (a maximal run
  // of a-z, 0-9 and "'" after the Unicode default lower-case mapping), every neighbouring pair
  // joined by "_", then per word the marked word "^word$" and each of its substrings of 3, 4
  // and 5 characters. An empty vector for `dim` below 1.
  static std::vector<float> features(std::string_view text, int dim);

  // `text` as the word scanner sees it: its Unicode default lower-case mapping in which every
  // code point that is no word character is one separator (a space).
  static std::string lowercased(std::string_view text);

private:
  static std::vector<std::string_view> words(std::string_view lowered);
};

} // namespace vkl::tagora
