#pragma once

// An 8 × 8 float transpose in AVX2 registers, for the kernels built for that instruction set.

#if defined(__x86_64__) && defined(__GNUC__)
#include <cstdint>
#include <immintrin.h>

#define VKL_TRANSPOSE8 1

namespace vkl::mlrt {

// The eight rows of r transposed in place: r[j] becomes column j. The loops unrolled, so that
// -O2 keeps the 24 vectors in registers rather than in stack arrays.
[[gnu::target("avx2")]] inline void transpose8(__m256 r[8]) {
  __m256 t[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  __m256 u[8];
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xee);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xee);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x20);
    r[4 + i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x31);
  }
}

// Output rows 0–7, columns 0–7 of a transpose whose output column j lies in its own input row,
// `step` apart: the eight rows loaded, turned in registers, stored as the output's rows.
[[gnu::target("avx2")]] inline void transposeEight(const float *in, int64_t step, float *out,
                                                   int64_t outStep) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j)
    r[j] = _mm256_loadu_ps(in + j * step);
  transpose8(r);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    _mm256_storeu_ps(out + i * outStep, r[i]);
}

} // namespace vkl::mlrt

#endif
