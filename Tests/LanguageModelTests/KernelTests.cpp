// The products' two paths (sgemm over F32 copies, matrix-vector over the stored rows) and the
// row conversions.

#include "LanguageModel/Internal/Kernels.hpp"
#include "MLRuntime/Float16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using namespace vkl;

TEST(KernelTests, HalfRowsConvertExactlyForEveryBitPattern) {
  // One entry for each 16-bit value, so both zeros, subnormals, infinities and NaNs are covered.
  // They become the columns of a one-row matrix, and a single row() call converts them all.
  std::vector<uint16_t> halves(65536);
  for (size_t i = 0; i < halves.size(); ++i)
    halves[i] = static_cast<uint16_t>(i);
  lm::Matrix m;
  m.format = lm::MatrixFormat::f16;
  m.rows = 1;
  m.cols = static_cast<int64_t>(halves.size());
  m.data = halves.data();
  std::vector<float> row(halves.size());
  m.row(0, row.data());
  for (size_t i = 0; i < halves.size(); ++i) {
    const float expected = mlrt::halfToFloat(halves[i]);
    // NaN never equals itself, so such values are only checked for being NaN; their payload bits
    // are left free.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(row[i])) << i;
      continue;
    }
    // The bits are compared because 0.0f == -0.0f is true, and a lost sign on zero would go
    // unnoticed.
    uint32_t a, b;
    std::memcpy(&a, &row[i], 4);
    std::memcpy(&b, &expected, 4);
    ASSERT_EQ(a, b) << "half bits " << i;
  }
}

TEST(KernelTests, BothProductPathsAgreeForEveryFormat) {
  constexpr int64_t kRows = 70, kCols = 96, kCount = 11;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> f32(kRows * kCols), x(kCount * kCols);
  for (float &v : f32)
    v = u(random);
  for (float &v : x)
    v = u(random);
  std::vector<uint16_t> f16, bf16, scales, biases;
  for (float v : f32) {
    f16.push_back(mlrt::floatToHalf(v));
    // BF16 is the upper half of an F32, so the low 16 bits are simply cut off. The lost precision
    // does not matter, as the expected values below come from the converted rows, not from `f32`.
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bf16.push_back(static_cast<uint16_t>(bits >> 16));
  }
  // 70 * 96 codes at four to a word take 1680 words for the 8-bit case. The 4-bit case packs eight
  // to a word and reads only the first 840 of the same buffer.
  std::vector<uint32_t> words(kRows * kCols / 4);
  for (uint32_t &w : words)
    w = static_cast<uint32_t>(random());
  // One scale and one bias for each group of 32 columns, three groups a row. They cycle with
  // periods 7 and 5, so taking a neighbouring group's pair would change the result.
  for (int64_t i = 0; i < kRows * kCols / 32; ++i) {
    scales.push_back(mlrt::floatToHalf(0.01f + 0.001f * static_cast<float>(i % 7)));
    biases.push_back(mlrt::floatToHalf(-0.5f + 0.01f * static_cast<float>(i % 5)));
  }
  struct Case {
    const char *name;
    lm::MatrixFormat format;
    const void *data;
  };
  const Case cases[] = {
      {"F32", lm::MatrixFormat::f32, f32.data()},    {"F16", lm::MatrixFormat::f16, f16.data()},
      {"BF16", lm::MatrixFormat::bf16, bf16.data()}, {"4-bit", lm::MatrixFormat::q4, words.data()},
      {"8-bit", lm::MatrixFormat::q8, words.data()},
  };
  lm::WorkerPool one(1), three(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lm::Matrix m;
    m.format = c.format;
    m.rows = kRows;
    m.cols = kCols;
    m.data = c.data;
    m.scaleType = lm::ElementType::f16;
    m.scales = scales.data();
    m.biases = biases.data();
    m.groupSize = 32;
    std::vector<float> gemm(kCount * kRows), rows(gemm.size()), rowsThree(gemm.size());
    // With fewer input rows than this minimum, multiply would not have to take the sgemm path and
    // the comparison would lose its point.
    ASSERT_GE(kCount, lm::kGemmMinimumRows);
    lm::multiply(m, x.data(), kCount, gemm.data(), three);
    lm::multiplyByRows(m, x.data(), kCount, rows.data(), one);
    lm::multiplyByRows(m, x.data(), kCount, rowsThree.data(), three);
    // Equality is exact here: sharing the rows among three workers must not change even the
    // rounding.
    EXPECT_EQ(rows, rowsThree);
    std::vector<float> row(kCols);
    for (int64_t r = 0; r < kRows; ++r) {
      m.row(r, row.data());
      for (int64_t t = 0; t < kCount; ++t) {
        // `magnitude` adds up the absolute terms. Terms of opposite sign can cancel to nearly zero
        // while the rounding error still follows their size, so the tolerance is scaled by it: a
        // magnitude of 30 allows about 3e-5.
        double expected = 0, magnitude = 0;
        for (int64_t k = 0; k < kCols; ++k) {
          expected += static_cast<double>(row[k]) * x[t * kCols + k];
          magnitude += std::abs(static_cast<double>(row[k]) * x[t * kCols + k]);
        }
        const double tolerance = 1e-6 * magnitude + 1e-7;
        ASSERT_NEAR(gemm[t * kRows + r], expected, tolerance) << r << ", " << t;
        ASSERT_NEAR(rows[t * kRows + r], expected, tolerance) << r << ", " << t;
      }
    }
  }
}

} // namespace
