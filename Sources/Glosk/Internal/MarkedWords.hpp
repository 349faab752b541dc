#pragma once

// How a text becomes the marked words its n-grams are taken from, shared by the reference
// hashing and the embedding's fast path so that both always split the same way.

#include "PlatformSupport/UTF8.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

// The Unicode scalars of `text` in place of `out`'s contents; invalid UTF-8 is read as repaired
// (U+FFFD).
inline void decodeScalars(std::string_view text, std::vector<char32_t> &out) {
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = repairUTF8(text);
    text = repaired;
  }
  out.clear();
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    out.push_back(nextScalar(p));
  }
}

// Calls visit(marked) for each word of `scalars`, split at U+0020 only, with `marked` holding
// "^", the word and "$". `marked` is the caller's buffer, reused from word to word.
template <class Visit>
void forEachMarkedWord(const std::vector<char32_t> &scalars, std::vector<char32_t> &marked,
                       Visit &&visit) {
  constexpr char32_t kSpace = U' ';
  constexpr char32_t kWordStart = U'^';
  constexpr char32_t kWordEnd = U'$';
  std::size_t i = 0;
  while (i < scalars.size()) {
    if (scalars[i] == kSpace) {
      ++i;
      continue;
    }
    marked.assign(1, kWordStart);
    while (i < scalars.size() && scalars[i] != kSpace) {
      marked.push_back(scalars[i++]);
    }
    marked.push_back(kWordEnd);
    visit(marked);
  }
}

} // namespace vkl::glosk
