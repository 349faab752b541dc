#pragma once

// Matrix products on kernels of our own where the CPU has fused multiply-adds (AVX-512F, or AVX2
// with FMA), else on OpenBLAS. Our kernels compute every output element as one chain of fused
// multiply-adds over k in order, from the value C held (accumulating) or from 0. So an element's
// bits do not depend on the thread count, on the other rows or columns of the product, nor on
// which of our kernels ran. A weight that every prediction multiplies by is packed once at load
// (PackedMatrix), so a prediction reads it straight from its packed panels; a one-row product is
// then a pass over the packed weight, not a copy of it.

#include "MLRuntime/Internal/VectorMath.hpp"

#include <cstdint>
#include <memory>

namespace vkl::mlrt {

// A right-hand operand B (K × N) laid out for the product kernels: columns in panels of
// kPanelColumns, each panel K rows of kPanelColumns floats, the last one padded with zeros.
class PackedMatrix {
public:
  static constexpr int64_t kPanelColumns = 32;

  // Packs B, given K × N row-major with row stride `ldb`, or N × K when `transposed` (a linear
  // op's [out, in] weight). Throws std::bad_alloc.
  PackedMatrix(bool transposed, int64_t K, int64_t N, const float *B, int64_t ldb);

  int64_t rows() const { return rows_; }
  int64_t columns() const { return columns_; }
  // The kRows × kPanelColumns floats of panel `p`.
  const float *panel(int64_t p) const { return data_.get() + p * rows_ * kPanelColumns; }

private:
  struct Free {
    void operator()(float *p) const;
  };
  int64_t rows_ = 0, columns_ = 0;
  std::unique_ptr<float[], Free> data_;
};

// Whether products run on our kernels (else every product goes to OpenBLAS, and packing a matrix
// gains nothing). Thread-safe.
bool ownProductKernels();

// Where each element of C starts its chain of multiply-adds.
struct ProductStart {
  enum class Kind { zero, existing, rowValues, columnValues };
  Kind kind = Kind::zero;
  const float *values = nullptr; // one per row of C, or one per column

  static ProductStart fromZero() { return {}; }
  static ProductStart fromC() { return {Kind::existing, nullptr}; }
  static ProductStart fromRowValues(const float *v) { return {Kind::rowValues, v}; }
  static ProductStart fromColumnValues(const float *v) { return {Kind::columnValues, v}; }
};

// C[M × N] (row stride ldc) = start + A · B; A's element (m, k) is at A[m·rsA + k·csA], where
// rsA or csA is 1; then `end` applied to each element of C.
// Rows and columns split over up to loopThreads() threads. Only when ownProductKernels().
// Thread-safe for distinct C.
void multiplyPacked(int64_t M, int64_t N, int64_t K, const float *A, int64_t rsA, int64_t csA,
                    const PackedMatrix &B, float *C, int64_t ldc, const ProductStart &start,
                    const Epilogue &end = {});

// C[M×N] = start + A[M×K] · B (B stored [N×K] when transB), row-major; then `end` applied to
// each element. Sizes must fit in int. Thread-safe for distinct C.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const float *A, int64_t lda,
          const float *B, int64_t ldb, const ProductStart &start, float *C, int64_t ldc,
          const Epilogue &end = {});

// Which kernels products run on; tests pin each in turn to compare them.
enum class ProductKernels { automatic, avx512, avx2, blas };
// Pins the kernels for this process (automatic: the best this CPU runs). Returns false, and
// changes nothing, when the CPU cannot run the ones asked for. For tests.
bool pinProductKernelsForTesting(ProductKernels kernels);

} // namespace vkl::mlrt
