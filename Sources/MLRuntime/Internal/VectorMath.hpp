#pragma once

// Float32 maths over whole arrays, a vector register's width at a time, so hot elementwise ops
// cost no function call per element. Each lane computes exactly the same operations, so a result
// does not depend on where an element sits in the array or on the thread count. The exponential
// maps (exp, gelu, sigmoid, silu) round each multiply-add once where the processor has fused
// multiply-adds (the AVX-512 and AVX2 builds) and twice on one without.

#include "PlatformSupport/TargetClones.hpp"

#include <cstdint>

// Loops over whole arrays built once per instruction set (AVX-512, AVX2, any x86-64) and chosen
// when the program starts. Each build runs the same operations in the same order, so the choice
// changes the speed, never a result.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VKL_VECTOR_CLONES VKL_TARGET_CLONES("avx512f", "avx2", "default")
#else
#define VKL_VECTOR_CLONES
#endif

namespace vkl::mlrt {

// Float lanes of the widest vector registers this processor has that the loops are built for: 16
// (AVX-512), 8 (AVX2) or 4 (any x86-64, and other processors). A loop built per width picks its
// build by this once.
int widestFloatLanes();

// Of a kernel built for the baseline, for AVX2 and for AVX-512, the widest this processor runs.
template <class Build> Build widestBuild(Build baseline, Build avx2, Build avx512) {
  switch (widestFloatLanes()) {
  case 16:
    return avx512;
  case 8:
    return avx2;
  default:
    return baseline;
  }
}

// out[k] = e^in[k], within 1 ulp or so of the correctly rounded value (inf above 88.72, 0 below
// -103.97, NaN stays NaN). `in` and `out` may be the same array.
void expArray(const float *in, float *out, int64_t n);

// out[k] = GELU of in[k] with the exact erf form, 0.5 x (1 + erf(x / sqrt 2)), its erf term
// within about 2e-7 of the true value. `in` and `out` may be the same array.
void geluArray(const float *in, float *out, int64_t n);

// out[k] = e^(in[k] - shift), the same bits as the subtraction and then expArray.
void expMinusArray(const float *in, float shift, float *out, int64_t n);

// out[k] = in[k] / sum, the same bits as the division, where `sum` is the total of values that
// include in[k] (a softmax row's): faster where the processor has fused multiply-adds. `in` and
// `out` may be the same array.
void divideBySum(const float *in, float sum, float *out, int64_t n);

// Softmax in place down each of `columns` columns of `rows` values, `stride` floats apart
// (column j's values at p[j], p[j + stride], ...): each column gets the bits that the softmax of
// its values as a row gives. `stride` is at least `columns` rounded up to a multiple of 16: the
// columns up to there are computed too, whatever they hold.
void softmaxOfColumns(float *p, int64_t rows, int64_t columns, int64_t stride);

// out[k] = 1 / (1 + e^-in[k]). `in` and `out` may be the same array.
void sigmoidArray(const float *in, float *out, int64_t n);

// out[k] = in[k] / (1 + e^-in[k]). `in` and `out` may be the same array.
void siluArray(const float *in, float *out, int64_t n);

// out[k] = in[k] when in[k] > 0, else +0 (a NaN gives 0). `in` and `out` may be the same array.
void reluArray(const float *in, float *out, int64_t n);

// What a kernel applies to its result in place before handing it on: the op after it, taken over
// (relu, a multiplication by a constant, exact gelu or silu, each computed as its own op does).
struct Epilogue {
  enum class Kind { none, relu, scale, gelu, silu };
  Kind kind = Kind::none;
  float scale = 1; // the factor of `scale`
  // Then each value rounded to fp16, for a result declared fp16, while it is still in cache (the
  // op's own result and a relu after it round alike: relu commutes with the rounding).
  bool half = false;
  // Before all that, each value rounded to fp16: a product declared fp16 whose follower (not a
  // relu) runs here reads the rounded product.
  bool halfBefore = false;
};
// Applies `end` to data[0, n).
void applyEpilogue(const Epilogue &end, float *data, int64_t n);

// out[k] = a[k] op b[k], a[k] op v, v op b[k]: IEEE float32 +, -, ×, / on each element. `out` may
// be either input.
#define VKL_ARRAY_FORMS(name)                                                                      \
  void name##Arrays(const float *a, const float *b, float *out, int64_t n);                        \
  void name##ArrayAndValue(const float *a, float v, float *out, int64_t n);                        \
  void name##ValueAndArray(float v, const float *b, float *out, int64_t n);
VKL_ARRAY_FORMS(add)
VKL_ARRAY_FORMS(subtract)
VKL_ARRAY_FORMS(multiply)
VKL_ARRAY_FORMS(divide)
#undef VKL_ARRAY_FORMS

} // namespace vkl::mlrt
