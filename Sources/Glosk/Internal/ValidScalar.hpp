#pragma once

// Reading UTF-8 and checking it in the same pass, for the loops that walk every scalar of a text.

#include "PlatformSupport/UTF8.hpp"

#include <cstddef>

namespace vkl::glosk {

// The scalar at p[0 .. left) moved past, or none when the bytes there are not well-formed UTF-8
// (the checks of isValidUTF8: no overlong forms, surrogates or scalars past U+10FFFF).
inline bool nextValidScalar(const unsigned char *&p, std::size_t left, char32_t &c) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    c = b0;
    ++p;
    return true;
  }
  const auto continues = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !continues(1)) {
      return false;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !continues(1) || !continues(2) || (b0 == 0xE0 && p[1] < 0xA0) ||
        (b0 == 0xED && p[1] > 0x9F)) {
      return false;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !continues(1) || !continues(2) || !continues(3) ||
        (b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] > 0x8F)) {
      return false;
    }
  } else {
    return false;
  }
  c = nextScalar(p);
  return true;
}

} // namespace vkl::glosk
