#pragma once

#include <string>
#include <string_view>

namespace vkl {

// Returns `bytes` as valid UTF-8: each invalid sequence (its maximal ill-formed subpart) becomes
// U+FFFD. Valid input comes back unchanged. Thread-safe.
std::string repairUTF8(std::string_view bytes);

// `bytes` for a message: valid UTF-8 as it is, each byte of an invalid sequence written as "\xFF"
// (a backslash, "x" and two upper-case hexadecimal digits). Thread-safe.
std::string escapedUTF8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// `bytes` made safe to write to a terminal: each invalid UTF-8 sequence and each control
// character other than line feed and tab (C0, DEL and C1, so no escape sequence can set a title,
// move the cursor or clear the screen) becomes U+FFFD. Printable text comes back unchanged.
// Thread-safe.
std::string terminalText(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 without any control character (not even a line break).
bool isPrintableText(std::string_view bytes);

// Decodes the scalar that starts at `p` in well-formed UTF-8 and moves `p` past it. The caller
// guarantees well-formed input (see isValidUTF8 / repairUTF8).
inline char32_t nextScalar(const unsigned char *&p) noexcept {
  char32_t c;
  if (*p < 0x80) {
    c = *p++;
  } else if (*p < 0xE0) {
    c = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    p += 2;
  } else if (*p < 0xF0) {
    c = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    p += 3;
  } else {
    c = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
        (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    p += 4;
  }
  return c;
}

// Appends the UTF-8 bytes of scalar `c` (at most U+10FFFF) to a byte container of char-sized
// elements.
template <class Bytes> void appendUTF8(Bytes &out, char32_t c) {
  using Byte = typename Bytes::value_type;
  if (c < 0x80) {
    out.push_back(static_cast<Byte>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<Byte>(0xC0 | (c >> 6)));
    out.push_back(static_cast<Byte>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<Byte>(0xE0 | (c >> 12)));
    out.push_back(static_cast<Byte>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<Byte>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<Byte>(0xF0 | (c >> 18)));
    out.push_back(static_cast<Byte>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<Byte>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<Byte>(0x80 | (c & 0x3F)));
  }
}

} // namespace vkl
