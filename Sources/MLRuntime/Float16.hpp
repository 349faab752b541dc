#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vkl::mlrt {

// IEEE binary16 <-> binary32 conversions, round to nearest even. No hardware half type is
// assumed, so the same code runs under every compiler the project builds with; the bulk forms
// use the CPU's conversion instructions where it has them (F16C), with the same results.

// The half-precision bits nearest to `value` (overflow gives infinity, NaN stays NaN).
// Thread-safe.
inline uint16_t floatToHalf(float value) {
  uint32_t f;
  std::memcpy(&f, &value, 4);
  const uint32_t sign = f & 0x80000000u;
  f ^= sign;
  uint16_t out;
  if (f >= (127u + 16u) << 23) {
    out = f > (255u << 23) ? 0x7e00 : 0x7c00;
  } else if (f < (113u << 23)) {
    // Subnormal or zero: let the float adder do the rounding.
    const uint32_t magicBits = ((127u - 15u) + (23u - 10u) + 1u) << 23;
    float magic;
    std::memcpy(&magic, &magicBits, 4);
    float v;
    std::memcpy(&v, &f, 4);
    v += magic;
    uint32_t r;
    std::memcpy(&r, &v, 4);
    out = static_cast<uint16_t>(r - magicBits);
  } else {
    const uint32_t mantissaOdd = (f >> 13) & 1u;
    f += (static_cast<uint32_t>(15 - 127) << 23) + 0xfffu;
    f += mantissaOdd;
    out = static_cast<uint16_t>(f >> 13);
  }
  return static_cast<uint16_t>(out | (sign >> 16));
}

// The float value of half-precision bits `bits` (exact). Thread-safe.
inline float halfToFloat(uint16_t bits) {
  const uint32_t shiftedExponent = 0x7c00u << 13;
  uint32_t o = (bits & 0x7fffu) << 13;
  const uint32_t exponent = shiftedExponent & o;
  o += (127u - 15u) << 23;
  float result;
  if (exponent == shiftedExponent) {
    o += (128u - 16u) << 23;
    std::memcpy(&result, &o, 4);
  } else if (exponent == 0) {
    o += 1u << 23;
    const uint32_t magicBits = 113u << 23;
    float magic;
    std::memcpy(&magic, &magicBits, 4);
    std::memcpy(&result, &o, 4);
    result -= magic;
  } else {
    std::memcpy(&result, &o, 4);
  }
  uint32_t r;
  std::memcpy(&r, &result, 4);
  r |= static_cast<uint32_t>(bits & 0x8000u) << 16;
  std::memcpy(&result, &r, 4);
  return result;
}

// `value` rounded to the nearest half-precision value, as a float. Thread-safe.
inline float roundToHalf(float value) { return halfToFloat(floatToHalf(value)); }

// Bulk conversions of `count` elements; the ranges must not overlap. Thread-safe.
void convertFloatToHalf(const float *source, uint16_t *destination, size_t count);
void convertHalfToFloat(const uint16_t *source, float *destination, size_t count);
// Rounds `count` values in place, each as roundToHalf does. Thread-safe for distinct arrays.
void roundToHalf(float *values, size_t count);

} // namespace vkl::mlrt
