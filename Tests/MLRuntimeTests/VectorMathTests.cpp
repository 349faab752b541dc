#include "MLRuntime/Internal/Kernels.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace vkl::mlrt::tests {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Units in the last place between `got` and the correctly rounded `exact`.
double ulps(float got, double exact) {
  const float nearest = static_cast<float>(exact);
  const float step = std::nextafter(std::fabs(nearest), kInf) - std::fabs(nearest);
  return std::fabs(static_cast<double>(got) - exact) / static_cast<double>(step);
}

// Every float step of 1/1024 over [lo, hi): covers each range-reduction branch densely.
std::vector<float> grid(float lo, float hi) {
  std::vector<float> x;
  for (float v = lo; v < hi; v += 1.0f / 1024)
    x.push_back(v);
  return x;
}

TEST(VectorMathTests, ExpIsWithinOneUlpAndKeepsItsEdges) {
  std::vector<float> x = grid(-104.0f, 89.0f);
  std::vector<float> y(x.size());
  expArray(x.data(), y.data(), static_cast<int64_t>(x.size()));
  double worst = 0;
  for (size_t k = 0; k < x.size(); ++k)
    worst = std::max(worst, ulps(y[k], std::exp(static_cast<double>(x[k]))));
  EXPECT_LE(worst, 1.0);

  struct Case {
    const char *name;
    float x, expected;
  };
  const Case cases[] = {
      {"zero", 0.0f, 1.0f},
      {"one", 1.0f, 2.71828183f},
      {"largest finite", 88.72283f, 3.4028e38f},
      {"overflow", 88.73f, kInf},
      {"infinity", kInf, kInf},
      {"smallest subnormal", -103.9f, 1.4e-45f},
      {"underflow", -104.0f, 0.0f},
      {"minus infinity", -kInf, 0.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    float out = -1;
    expArray(&c.x, &out, 1);
    if (std::isinf(c.expected) || c.expected == 0)
      EXPECT_EQ(out, c.expected);
    else
      EXPECT_NEAR(out / c.expected, 1.0f, 1e-4f);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float out = 0;
  expArray(&nan, &out, 1);
  EXPECT_TRUE(std::isnan(out));
}

TEST(VectorMathTests, ExactGeluMatchesTheErfFormula) {
  const std::vector<float> x = grid(-12.0f, 12.0f);
  std::vector<float> y(x.size());
  geluArray(x.data(), y.data(), static_cast<int64_t>(x.size()));
  for (size_t k = 0; k < x.size(); ++k) {
    const double v = x[k];
    const double exact = 0.5 * v * std::erfc(-v / std::sqrt(2.0));
    ASSERT_NEAR(y[k], exact, 1e-6 + 2e-7 * std::fabs(v)) << "x = " << x[k];
  }
  const float edges[] = {0.0f, -0.0f, kInf, std::numeric_limits<float>::quiet_NaN()};
  float out[4];
  geluArray(edges, out, 4);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], kInf);
  EXPECT_TRUE(std::isnan(out[3]));
}

TEST(VectorMathTests, SigmoidAndSiluFollowExp) {
  const std::vector<float> x = grid(-30.0f, 30.0f);
  std::vector<float> s(x.size()), u(x.size());
  sigmoidArray(x.data(), s.data(), static_cast<int64_t>(x.size()));
  siluArray(x.data(), u.data(), static_cast<int64_t>(x.size()));
  for (size_t k = 0; k < x.size(); ++k) {
    const double v = x[k];
    const double sig = 1.0 / (1.0 + std::exp(-v));
    ASSERT_NEAR(s[k], sig, 2e-7 * sig + 1e-12) << "x = " << x[k];
    ASSERT_NEAR(u[k], v * sig, 4e-7 * std::fabs(v * sig) + 1e-12) << "x = " << x[k];
  }
}

TEST(VectorMathTests, AnElementGetsTheSameBitsWhereverItSits) {
  // Whole vectors and the padded tail must agree, or results would depend on how a loop was cut;
  // 101 elements take the four-vector blocks too.
  for (size_t n : {37, 101}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n);
    for (size_t k = 0; k < x.size(); ++k)
      x[k] = -9.0f + 0.51f * static_cast<float>(k % 37) + 0.013f * static_cast<float>(k / 37);
    using ArrayFn = void (*)(const float *, float *, int64_t);
    for (ArrayFn fn :
         {ArrayFn(expArray), ArrayFn(geluArray), ArrayFn(sigmoidArray), ArrayFn(siluArray)}) {
      std::vector<float> whole(x.size());
      fn(x.data(), whole.data(), static_cast<int64_t>(x.size()));
      for (size_t k = 0; k < x.size(); ++k) {
        float one;
        fn(&x[k], &one, 1);
        ASSERT_EQ(std::memcmp(&one, &whole[k], 4), 0) << "element " << k;
      }
      std::vector<float> inPlace = x;
      fn(inPlace.data(), inPlace.data(), static_cast<int64_t>(x.size()));
      EXPECT_EQ(std::memcmp(inPlace.data(), whole.data(), x.size() * 4), 0);
      // The tail's store ends with the array.
      std::vector<float> guarded(x.size() + 16, 7.0f);
      fn(x.data(), guarded.data(), static_cast<int64_t>(x.size()));
      EXPECT_EQ(std::count(guarded.begin() + static_cast<std::ptrdiff_t>(x.size()), guarded.end(),
                           7.0f),
                16);
    }
  }
}

// a / sum, float by float, as divideBySum must give it bit for bit.
std::vector<float> dividedOneByOne(const std::vector<float> &a, float sum) {
  std::vector<float> q(a.size());
  for (size_t k = 0; k < a.size(); ++k)
    q[k] = a[k] / sum;
  return q;
}

// Elements whose bits differ.
size_t differing(const std::vector<float> &got, const std::vector<float> &want) {
  size_t n = 0;
  for (size_t k = 0; k < got.size(); ++k)
    n += std::memcmp(&got[k], &want[k], 4) != 0;
  return n;
}

TEST(VectorMathTests, DividingBySumGivesTheDivisionsBits) {
  // The quotient's rounding depends on the two significands alone, so every significand of the
  // values over one binade, against sums at the ends of theirs and inside, covers every exponent
  // the fast form takes.
  std::vector<float> every(size_t(1) << 23);
  for (uint32_t m = 0; m < every.size(); ++m) {
    const uint32_t bits = 0x3f800000u | m;
    std::memcpy(&every[m], &bits, 4);
  }
  for (const float sum : {2.0f, std::nextafter(2.0f, kInf), 3.0f, 0x1.921fb6p+1f,
                          std::nextafter(4.0f, 0.0f)}) {
    SCOPED_TRACE(sum);
    std::vector<float> q(every.size());
    divideBySum(every.data(), sum, q.data(), static_cast<int64_t>(every.size()));
    EXPECT_EQ(differing(q, dividedOneByOne(every, sum)), 0u);
  }
}

TEST(VectorMathTests, DividingBySumKeepsTheDivisionsEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float sum = 37.25f;
  // Zeros of both signs, values at and under the share of the sum below which the division itself
  // runs, subnormals, a NaN, the sum itself and ordinary values.
  const std::vector<float> edges = {0.0f,
                                    -0.0f,
                                    sum * 0x1p-60f,
                                    std::nextafter(sum * 0x1p-60f, 0.0f),
                                    sum * 0x1p-61f,
                                    0x1p-140f,
                                    std::numeric_limits<float>::denorm_min(),
                                    std::numeric_limits<float>::min(),
                                    nan,
                                    sum,
                                    1.0f,
                                    0.3f,
                                    12.5f};
  // Every length up to past two vectors, so each edge sits in a whole vector and in a tail.
  for (size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::vector<float> a(n);
    for (size_t k = 0; k < n; ++k)
      a[k] = edges[(k * 7 + n) % edges.size()];
    std::vector<float> q(n, -1.0f);
    divideBySum(a.data(), sum, q.data(), static_cast<int64_t>(n));
    ASSERT_EQ(differing(q, dividedOneByOne(a, sum)), 0u);
    divideBySum(a.data(), sum, a.data(), static_cast<int64_t>(n));
    ASSERT_EQ(differing(a, q), 0u) << "in place";
  }
  // Sums the fast form does not take: under 1, huge, infinite, NaN, subnormal.
  const std::vector<float> values = {0.25f, 0.5f, 1.0f, 3.0f, 0x1p-100f, 0x1p100f};
  for (const float other : {0.75f, 0x1p70f, kInf, nan, 0x1p-130f}) {
    SCOPED_TRACE(other);
    std::vector<float> q(values.size());
    divideBySum(values.data(), other, q.data(), static_cast<int64_t>(values.size()));
    EXPECT_EQ(differing(q, dividedOneByOne(values, other)), 0u);
  }
}

TEST(VectorMathTests, SoftmaxDownColumnsGivesEachColumnTheBitsOfItsRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int64_t rows, columns, stride;
  };
  // One to past four vectors of columns (the groups and what is left), a last vector partly
  // columns, a stride with room to spare, and attention's sizes.
  const Case cases[] = {{1, 1, 16},     {7, 15, 16},    {33, 16, 16},    {250, 17, 32},
                        {5, 40, 48},    {64, 64, 80},   {130, 100, 112}, {1024, 96, 96},
                        {3, 70, 96}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.columns << " columns");
    // Column by column as rows: spread values, then edges in a few columns: an infinite value,
    // all -inf, a NaN, huge values, ties, zeros of both signs.
    std::vector<float> rows(static_cast<size_t>(c.columns * c.rows));
    for (int64_t j = 0; j < c.columns; ++j)
      for (int64_t r = 0; r < c.rows; ++r) {
        float &x = rows[static_cast<size_t>(j * c.rows + r)];
        x = -30.0f + 60.0f * static_cast<float>((r * 7919 + j * 104729) % 1000) / 1000.0f;
        switch (j % 9) {
        case 2:
          x = r == c.rows / 2 ? kInf : x;
          break;
        case 3:
          x = -kInf;
          break;
        case 4:
          x = r == c.rows - 1 ? nan : x;
          break;
        case 5:
          x *= 1e36f;
          break;
        case 6:
          x = 0.5f;
          break;
        case 7:
          x = r % 2 ? 0.0f : -0.0f;
          break;
        }
      }
    std::vector<float> want(rows.size());
    softmaxOfRows(rows.data(), want.data(), c.columns, c.rows);
    // The block holds 99 past the columns, which must not reach them.
    std::vector<float> block(static_cast<size_t>(c.rows * c.stride), 99.0f);
    for (int64_t j = 0; j < c.columns; ++j)
      for (int64_t r = 0; r < c.rows; ++r)
        block[static_cast<size_t>(r * c.stride + j)] = rows[static_cast<size_t>(j * c.rows + r)];
    softmaxOfColumns(block.data(), c.rows, c.columns, c.stride);
    size_t wrong = 0;
    for (int64_t j = 0; j < c.columns; ++j)
      for (int64_t r = 0; r < c.rows; ++r)
        wrong += std::memcmp(&block[static_cast<size_t>(r * c.stride + j)],
                             &want[static_cast<size_t>(j * c.rows + r)], 4) != 0;
    EXPECT_EQ(wrong, 0u);
  }
}

} // namespace
} // namespace vkl::mlrt::tests
