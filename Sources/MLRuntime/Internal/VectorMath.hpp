#pragma once

// Float32 maths over whole arrays, eight lanes at a time, so hot elementwise ops cost no function
// call per element. Each lane computes exactly the same operations, so a result does not depend on
// where an element sits in the array, on the thread count or on the instruction set chosen.

#include <cstdint>

namespace vkl::mlrt {

// out[k] = e^in[k], within 1 ulp or so of the correctly rounded value (inf above 88.72, 0 below
// -103.97, NaN stays NaN). `in` and `out` may be the same array.
void expArray(const float *in, float *out, int64_t n);

// out[k] = GELU of in[k] with the exact erf form, 0.5 x (1 + erf(x / sqrt 2)), its erf term
// within about 2e-7 of the true value. `in` and `out` may be the same array.
void geluArray(const float *in, float *out, int64_t n);

// out[k] = 1 / (1 + e^-in[k]). `in` and `out` may be the same array.
void sigmoidArray(const float *in, float *out, int64_t n);

// out[k] = in[k] / (1 + e^-in[k]). `in` and `out` may be the same array.
void siluArray(const float *in, float *out, int64_t n);

} // namespace vkl::mlrt
