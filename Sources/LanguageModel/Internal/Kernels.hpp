#pragma once

#include "LanguageModel/Internal/Weights.hpp"
#include "LanguageModel/Internal/WorkerPool.hpp"

#include <cstdint>
#include <span>

namespace vkl::lm {

// From this many input rows on, a product runs as one sgemm (over F32 copies of row blocks for
// the other formats); below it, as matrix-vector products reading the weights as stored.
inline constexpr int64_t kGemmMinimumRows = 8;

// The sum of a[i] * b[i], in a fixed order.
float dot(const float *a, const float *b, int64_t n);

// y[t][r] = w[r] . x[t] for every row r of `w` and each of the `count` rows of x ([count, cols],
// y [count, rows]). The result does not depend on the pool's thread count.
void multiply(const Matrix &w, const float *x, int64_t count, float *y, WorkerPool &pool);

// Matrix-vector form of `multiply`, whatever `count` is (the reference for the sgemm path).
void multiplyByRows(const Matrix &w, const float *x, int64_t count, float *y, WorkerPool &pool);

// Several products of the same input rows (y [count, rows] each), in one hand-off to the pool.
struct Product {
  const Matrix *weights;
  float *out;
};
void multiply(std::span<const Product> products, const float *x, int64_t count, WorkerPool &pool);
void multiplyByRows(std::span<const Product> products, const float *x, int64_t count,
                    WorkerPool &pool);

// x / sqrt(mean(x^2) + epsilon) * weight over `n` values, in place.
void rmsNorm(float *x, const float *weight, int64_t n, double epsilon);

} // namespace vkl::lm
