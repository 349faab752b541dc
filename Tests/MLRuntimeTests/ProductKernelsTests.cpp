// The matrix-product kernels against their definition, bit for bit: every element of C is its
// start, then one fused multiply-add per k in order, whatever the kernel (AVX-512, AVX2), the
// thread count, the packing of B or where the element sits in a block.

#include "MLRuntime/Internal/Gemm.hpp"
#include "MilTestSupport.hpp"

#include <cblas.h>

#include <cmath>
#include <cstring>

namespace vkl::mlrt::tests {
namespace product_kernels_tests {
namespace {

// One product to test: C is M by N, and each element is a chain of K steps. K may be 0, in which
// case C is just the start, after relu if that is set.
struct Shape3 {
  const char *name;
  int64_t M, N, K;
  bool transA, transB;
  ProductStart::Kind start;
  bool relu;
};

// C as the kernels define it: the start, then fma over k in order, then relu.
std::vector<float> definition(const Shape3 &s, const std::vector<float> &A,
                              const std::vector<float> &B, const std::vector<float> &C0,
                              const std::vector<float> &rowStart,
                              const std::vector<float> &columnStart) {
  std::vector<float> C(static_cast<size_t>(s.M * s.N));
  for (int64_t m = 0; m < s.M; ++m)
    for (int64_t n = 0; n < s.N; ++n) {
      float acc = 0;
      switch (s.start) {
      case ProductStart::Kind::zero:
        break;
      case ProductStart::Kind::existing:
        acc = C0[static_cast<size_t>(m * s.N + n)];
        break;
      case ProductStart::Kind::rowValues:
        acc = rowStart[static_cast<size_t>(m)];
        break;
      case ProductStart::Kind::columnValues:
        acc = columnStart[static_cast<size_t>(n)];
        break;
      }
      for (int64_t k = 0; k < s.K; ++k) {
        // A transposed A is stored as K rows of M. With M = 30 and K = 17, the element for m = 2,
        // k = 3 is at 3 * 30 + 2 = 92 when transposed and at 2 * 17 + 3 = 37 when not.
        const float a = A[static_cast<size_t>(s.transA ? k * s.M + m : m * s.K + k)];
        const float b = B[static_cast<size_t>(s.transB ? n * s.K + k : k * s.N + n)];
        // Rounds once per step. A separate multiplication and addition would round twice and could
        // differ in the last bit, which the byte comparison would report.
        acc = std::fma(a, b, acc);
      }
      // A negative zero fails the comparison with 0 and becomes +0. That matters because memcmp
      // tells the two zeros apart.
      C[static_cast<size_t>(m * s.N + n)] = s.relu ? (acc > 0 ? acc : 0.0f) : acc;
    }
  return C;
}

// The row and column starts are passed as bare pointers, so both vectors must outlive the product.
// The existing start carries no data: it takes whatever C holds at the call.
ProductStart startOf(ProductStart::Kind kind, const std::vector<float> &rows,
                     const std::vector<float> &columns) {
  switch (kind) {
  case ProductStart::Kind::existing:
    return ProductStart::fromC();
  case ProductStart::Kind::rowValues:
    return ProductStart::fromRowValues(rows.data());
  case ProductStart::Kind::columnValues:
    return ProductStart::fromColumnValues(columns.data());
  default:
    return ProductStart::fromZero();
  }
}

// Restores the automatic choice of kernels and the thread count.
struct Pinned {
  // Read on construction, so the object has to exist before the thread count is first changed. The
  // destructor also runs when a skip or a failed assertion leaves the test early.
  int threads = openblas_get_num_threads();
  ~Pinned() {
    pinProductKernelsForTesting(ProductKernels::automatic);
    openblas_set_num_threads(threads);
  }
};

TEST(ProductKernelsTests, EveryKernelComputesTheChainOfFusedMultiplyAddsInOrder) {
  using Kind = ProductStart::Kind;
  // One row, a panel and a bit, blocks of rows and of columns, several k ranges, short k ranges
  // (wide blocks), A and B transposed, every start, relu.
  const Shape3 shapes[] = {
      {"one by one", 1, 1, 1, false, false, Kind::zero, false},
      {"one row over several panels", 1, 300, 130, false, true, Kind::columnValues, false},
      {"one row, fewer columns than a panel", 1, 7, 9, false, true, Kind::existing, true},
      {"tile rows and panel edges", 13, 33, 129, false, true, Kind::columnValues, true},
      {"short k, wide blocks", 25, 700, 9, false, false, Kind::rowValues, true},
      {"many k ranges and row blocks", 200, 70, 300, false, false, Kind::zero, false},
      {"row blocks sharing B transposed, packed once", 450, 45, 290, false, true, Kind::rowValues,
       true},
      {"several column blocks", 50, 600, 20, false, true, Kind::existing, false},
      {"many panels, a partial last tile of rows", 70, 100, 21, false, true, Kind::zero, false},
      {"A transposed", 30, 45, 17, true, false, Kind::zero, true},
      {"A and B transposed", 9, 64, 40, true, true, Kind::rowValues, false},
      {"no k", 3, 5, 0, false, false, Kind::columnValues, true},
  };
  Pinned restore;
  for (const Shape3 &s : shapes) {
    SCOPED_TRACE(s.name);
    const auto A = valuesOf(static_cast<size_t>(s.M * s.K), 1),
               B = valuesOf(static_cast<size_t>(s.N * s.K), 2),
               C0 = valuesOf(static_cast<size_t>(s.M * s.N), 3),
               rows = valuesOf(static_cast<size_t>(s.M), 4),
               columns = valuesOf(static_cast<size_t>(s.N), 5);
    const auto want = definition(s, A, B, C0, rows, columns);
    // The leading dimension is the length of a stored row, so it swaps with the transposition just
    // as the indices in definition do.
    const int64_t lda = s.transA ? s.M : s.K, ldb = s.transB ? s.K : s.N;
    const ProductStart start = startOf(s.start, rows, columns);
    Epilogue end;
    if (s.relu)
      end.kind = Epilogue::Kind::relu;
    int kernelsRun = 0;
    for (ProductKernels kernels : {ProductKernels::avx512, ProductKernels::avx2}) {
      // A refused pin means that these kernels cannot run here, so the next ones are tried.
      if (!pinProductKernelsForTesting(kernels))
        continue;
      ++kernelsRun;
      // Dividing the work among four threads must give the same bytes as one thread, not merely
      // close values.
      for (int threads : {1, 4}) {
        openblas_set_num_threads(threads);
        SCOPED_TRACE(std::string(kernels == ProductKernels::avx512 ? "AVX-512" : "AVX2") + ", " +
                     std::to_string(threads) + " threads");
        // Refilled before every product, because the previous one overwrote C and the existing
        // start reads it.
        std::vector<float> C = C0;
        gemm(s.transA, s.transB, s.M, s.N, s.K, A.data(), lda, B.data(), ldb, start, C.data(), s.N,
             end);
        EXPECT_EQ(std::memcmp(C.data(), want.data(), C.size() * 4), 0) << "unpacked B";
        // The packed route has no flag for a transposed A; it is given A with row stride K and
        // step 1, so it runs only for the plain layout.
        if (s.transA)
          continue;
        const PackedMatrix packed(s.transB, s.K, s.N, B.data(), ldb);
        C = C0;
        multiplyPacked(s.M, s.N, s.K, A.data(), s.K, 1, packed, C.data(), s.N, start, end);
        EXPECT_EQ(std::memcmp(C.data(), want.data(), C.size() * 4), 0) << "packed B";
      }
    }
    // Checked within the first shape, so a CPU with neither kernel ends the test there as skipped,
    // not as passed without a comparison.
    if (kernelsRun == 0)
      GTEST_SKIP() << "this CPU has no fused multiply-adds; products run on OpenBLAS";
  }
}

TEST(ProductKernelsTests, ProductsOnOpenBlasStayWithinRounding) {
  // CPUs without fused multiply-adds run every product on OpenBLAS.
  Pinned restore;
  // Ends the test if the pin is refused, as the products would otherwise not be known to run on
  // OpenBLAS.
  ASSERT_TRUE(pinProductKernelsForTesting(ProductKernels::blas));
  const Shape3 s{"blas", 37, 51, 70, false, true, ProductStart::Kind::columnValues, true};
  const auto A = valuesOf(size_t(s.M * s.K), 6), B = valuesOf(size_t(s.N * s.K), 7),
             C0 = valuesOf(size_t(s.M * s.N), 8), rows = valuesOf(size_t(s.M), 9),
             columns = valuesOf(size_t(s.N), 10);
  // OpenBLAS may order and round the sums differently, so this result serves as a reference within
  // 1e-4, not bit for bit.
  const auto want = definition(s, A, B, C0, rows, columns);
  // Starts as zeros, unlike C0; with column values as the start, neither may influence the result.
  std::vector<float> C(want.size());
  gemm(false, true, s.M, s.N, s.K, A.data(), s.K, B.data(), s.K,
       ProductStart::fromColumnValues(columns.data()), C.data(), s.N,
       Epilogue{Epilogue::Kind::relu, 1});
  for (size_t k = 0; k < C.size(); ++k)
    ASSERT_NEAR(C[k], want[k], 1e-4f) << "element " << k;
}

} // namespace
} // namespace product_kernels_tests
} // namespace vkl::mlrt::tests
