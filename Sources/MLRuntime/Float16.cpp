#include "MLRuntime/Float16.hpp"

#include "MLRuntime/Internal/VectorMath.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define VKL_F16C 1
#endif

namespace vkl::mlrt {

namespace {

#ifdef VKL_F16C

// The conversion instructions round to nearest even as floatToHalf does. They keep a NaN's
// payload where floatToHalf gives the one quiet NaN, and quiet a signalling half NaN that
// halfToFloat passes through, so NaN lanes take the scalar functions' values.
bool hasF16c() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
      return false;
    // OSXSAVE, AVX and F16C, and the system saving the vector registers' upper halves.
    constexpr unsigned kNeeded = 1u << 27 | 1u << 28 | 1u << 29;
    if ((c & kNeeded) != kNeeded)
      return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 6u) == 6u;
  }();
  return yes;
}

constexpr size_t kLanes = 8;

[[gnu::target("avx,f16c")]] void roundF16c(float *data, size_t count) {
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(int(0x80000000u)));
  const __m256 quietNaN = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000));
  size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const __m256 x = _mm256_loadu_ps(data + k);
    const __m256 y = _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 canonical = _mm256_or_ps(_mm256_and_ps(x, sign), quietNaN);
    // Masks rather than a blend: the compiler splits a blend into a branch per lane.
    _mm256_storeu_ps(data + k,
                     _mm256_or_ps(_mm256_andnot_ps(nan, y), _mm256_and_ps(nan, canonical)));
  }
  for (; k < count; ++k)
    data[k] = roundToHalf(data[k]);
}

// The lanes of `at` that `lanes` selects, rounded as roundF16c rounds them.
[[gnu::target("avx512f")]] inline void roundLanes(float *at, __mmask16 lanes) {
  const __m512i sign = _mm512_set1_epi32(int(0x80000000u)),
                quietNaN = _mm512_set1_epi32(0x7fc00000);
  const __m512 x = _mm512_maskz_loadu_ps(lanes, at);
  // The zero-masked forms: GCC 12's unmasked ones start from an undefined register and warn.
  const __m512 y =
      _mm512_maskz_cvtph_ps(lanes, _mm512_maskz_cvtps_ph(lanes, x, _MM_FROUND_TO_NEAREST_INT));
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  const __m512 canonical = _mm512_castsi512_ps(
      _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(x), sign), quietNaN));
  _mm512_mask_storeu_ps(at, lanes, _mm512_mask_blend_ps(nan, y, canonical));
}

// Sixteen lanes at a time, the last ones masked: fp16 programs round every op's result, and the
// eight-lane form takes twice the instructions per value.
[[gnu::target("avx512f")]] void roundAvx512(float *data, size_t count) {
  size_t k = 0;
  for (; k + 16 <= count; k += 16)
    roundLanes(data + k, 0xffff);
  if (k < count)
    roundLanes(data + k, static_cast<__mmask16>((1u << (count - k)) - 1));
}

[[gnu::target("avx,f16c")]] void toHalfF16c(const float *source, uint16_t *destination,
                                            size_t count) {
  size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const __m256 x = _mm256_loadu_ps(source + k);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(destination + k),
                     _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
    if (_mm256_movemask_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q)))
      for (size_t j = k; j < k + kLanes; ++j)
        destination[j] = floatToHalf(source[j]);
  }
  for (; k < count; ++k)
    destination[k] = floatToHalf(source[k]);
}

[[gnu::target("avx,f16c")]] void toFloatF16c(const uint16_t *source, float *destination,
                                             size_t count) {
  const __m128i magnitude = _mm_set1_epi16(0x7fff), infinity = _mm_set1_epi16(0x7c00);
  size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + k));
    _mm256_storeu_ps(destination + k, _mm256_cvtph_ps(h));
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity)))
      for (size_t j = k; j < k + kLanes; ++j)
        destination[j] = halfToFloat(source[j]);
  }
  for (; k < count; ++k)
    destination[k] = halfToFloat(source[k]);
}

#endif

} // namespace

void convertFloatToHalf(const float *source, uint16_t *destination, size_t count) {
#ifdef VKL_F16C
  if (hasF16c()) {
    toHalfF16c(source, destination, count);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i)
    destination[i] = floatToHalf(source[i]);
}

void convertHalfToFloat(const uint16_t *source, float *destination, size_t count) {
#ifdef VKL_F16C
  if (hasF16c()) {
    toFloatF16c(source, destination, count);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i)
    destination[i] = halfToFloat(source[i]);
}

void roundToHalf(float *values, size_t count) {
#ifdef VKL_F16C
  if (widestFloatLanes() >= 16) {
    roundAvx512(values, count);
    return;
  }
  if (hasF16c()) {
    roundF16c(values, count);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i)
    values[i] = roundToHalf(values[i]);
}

} // namespace vkl::mlrt
