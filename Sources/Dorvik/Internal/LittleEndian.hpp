#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

namespace vkl::dorvik {

// Readers of the model's little-endian binary files.

inline std::uint32_t readU32LE(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::vector<float> readFloatsLE(const std::uint8_t *p, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t bits = readU32LE(p + 4 * i);
    std::memcpy(&values[i], &bits, 4);
  }
  return values;
}

inline std::vector<std::uint16_t> readU16sLE(const std::uint8_t *p, std::size_t count) {
  std::vector<std::uint16_t> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
  return values;
}

// One term of a length: bytes per element × a × b.
struct LengthTerm {
  std::uint64_t bytes;
  std::uint64_t a;
  std::uint64_t b;
};

// header + Σ bytes × a × b, or none when it does not fit 64 bits.
inline std::optional<std::uint64_t> checkedLength(std::uint64_t header,
                                                  std::initializer_list<LengthTerm> terms) {
  std::uint64_t total = header;
  for (const LengthTerm &term : terms) {
    std::uint64_t product;
    if (__builtin_mul_overflow(term.a, term.b, &product) ||
        __builtin_mul_overflow(product, term.bytes, &product) ||
        __builtin_add_overflow(total, product, &total))
      return std::nullopt;
  }
  return total;
}

} // namespace vkl::dorvik
