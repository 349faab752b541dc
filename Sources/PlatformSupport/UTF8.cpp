#include "PlatformSupport/UTF8.hpp"

#include <cstdint>
#include <cstring>

namespace vkl {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart (at least 1), following the Unicode recommendation for U+FFFD substitution.
size_t sequenceLength(std::string_view s, size_t i, size_t &bad) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80)
    return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size())
      return 0;
    const unsigned char b = byte(i + k);
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    if (b < low || b > high)
      return 0;
    bad = k + 1;
  }
  return need + 1;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, which some terminals also obey).
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// `bytes` with each invalid sequence (its maximal ill-formed subpart) handed to `replace`.
template <class Replace> std::string rewritten(std::string_view bytes, Replace replace) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    const size_t n = sequenceLength(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      replace(out, bytes.substr(i, bad));
      i += bad;
    }
  }
  return out;
}

} // namespace

std::string repairUTF8(std::string_view bytes) {
  return rewritten(bytes, [](std::string &out, std::string_view) { out.append("\xEF\xBF\xBD"); });
}

std::string escapedUTF8(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return rewritten(bytes, [](std::string &out, std::string_view invalid) {
    for (const char c : invalid) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  });
}

bool isValidUTF8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080u) != 0) {
        break;
      }
      i += 8;
    }
    if (i >= bytes.size()) {
      break;
    }
    size_t bad = 1;
    const size_t n = sequenceLength(bytes, i, bad);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string terminalText(std::string_view bytes) {
  const std::string valid = repairUTF8(bytes);
  std::string out;
  out.reserve(valid.size());
  const auto *p = reinterpret_cast<const unsigned char *>(valid.data());
  const auto *end = p + valid.size();
  while (p < end) {
    const auto *start = p;
    const char32_t c = nextScalar(p);
    if (isControl(c) && c != '\n' && c != '\t')
      out.append("\xEF\xBF\xBD");
    else
      out.append(reinterpret_cast<const char *>(start), static_cast<std::size_t>(p - start));
  }
  return out;
}

bool isPrintableText(std::string_view bytes) {
  if (!isValidUTF8(bytes))
    return false;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end)
    if (isControl(nextScalar(p)))
      return false;
  return true;
}

} // namespace vkl
