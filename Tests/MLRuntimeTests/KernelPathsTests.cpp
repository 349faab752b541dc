// The ops' whole-row paths (a single-value operand, rows normalised side by side, depthwise
// outputs summed in registers, transposes by tiles) against the plain per-element definition of
// each op, bit for bit, on shapes that leave partial blocks and tiles.

#include "MLRuntime/Internal/VectorMath.hpp"
#include "MilTestSupport.hpp"

#include <cstring>
#include <limits>

namespace vkl::mlrt::tests {
namespace kernel_paths_tests {
namespace {

// Reproducible values in [-4, 4).
std::vector<float> valuesOf(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float &x : v) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    x = static_cast<float>(seed) / 4294967296.0f * 8 - 4;
  }
  return v;
}

// Elements whose bits differ (NaN against NaN counts as equal).
size_t differingBits(const std::vector<float> &got, const std::vector<float> &want) {
  EXPECT_EQ(got.size(), want.size());
  size_t differ = 0;
  for (size_t k = 0; k < std::min(got.size(), want.size()); ++k)
    differ += std::memcmp(&got[k], &want[k], 4) != 0 && !(got[k] != got[k] && want[k] != want[k]);
  return differ;
}

FeatureDictionary predict(const std::string &params, const std::string &body,
                          const std::string &outputs, const std::vector<Feed> &feeds) {
  modelwriter::ScratchFolder scratch;
  return loadText(scratch, milProgram(params, body, outputs))->prediction(feedsOf(feeds));
}

TEST(KernelPathsTests, ASingleValueOperandKeepsItsSide) {
  // [64, 1024] is past the size where rows of a broadcast run as whole arrays.
  constexpr int64_t kRows = 64, kCols = 1024;
  const std::vector<float> x = valuesOf(kRows * kCols, 3), column = valuesOf(kRows, 5);
  const auto out =
      predict("tensor<fp32, [64, 1024]> x, tensor<fp32, [64, 1]> c",
              "tensor<fp32, [64, 1024]> right = sub(x = x, y = fp32(0x1.8p+0));\n"
              "tensor<fp32, [64, 1024]> left = real_div(x = fp32(0x1.8p+0), y = x);\n"
              "tensor<fp32, [64, 1024]> byRow = real_div(x = x, y = c);\n"
              "tensor<fp32, [64, 1024]> rowBy = sub(x = c, y = x);",
              "right, left, byRow, rowBy", {{"x", {kRows, kCols}, x}, {"c", {kRows, 1}, column}});
  struct Case {
    const char *name;
    float (*expected)(float x, float c);
  };
  const Case cases[] = {
      {"right", [](float v, float) { return v - 1.5f; }},
      {"left", [](float v, float) { return 1.5f / v; }},
      {"byRow", [](float v, float c) { return v / c; }},
      {"rowBy", [](float v, float c) { return c - v; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> want(x.size());
    for (size_t k = 0; k < x.size(); ++k)
      want[k] = c.expected(x[k], column[k / kCols]);
    EXPECT_EQ(differingBits(out.at(c.name).floatValues(), want), 0u);
  }
}

TEST(KernelPathsTests, RowsNormalisedSideBySideEachKeepTheirOwnSums) {
  // 37 rows: four blocks of eight and five rows alone; one row holds a NaN, one an infinity.
  constexpr int64_t kRows = 37, kCols = 300;
  std::vector<float> x = valuesOf(kRows * kCols, 7);
  const std::vector<float> gamma = valuesOf(kCols, 11), beta = valuesOf(kCols, 13);
  x[9 * kCols + 4] = std::numeric_limits<float>::quiet_NaN();
  x[20 * kCols + 8] = std::numeric_limits<float>::infinity();
  const float eps = 0x1.4f8b58p-17f;
  const auto out =
      predict("tensor<fp32, [37, 300]> x, tensor<fp32, [300]> g, tensor<fp32, [300]> b",
              "tensor<fp32, [37, 300]> n = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, "
              "epsilon = fp32(0x1.4f8b58p-17), gamma = g, x = x);\n"
              "tensor<fp32, [37, 300]> s = softmax(axis = int32(-1), x = x);",
              "n, s", {{"x", {kRows, kCols}, x}, {"g", {kCols}, gamma}, {"b", {kCols}, beta}});
  std::vector<float> norm(x.size()), soft(x.size());
  for (int64_t r = 0; r < kRows; ++r) {
    const float *row = x.data() + r * kCols;
    double sum = 0, squares = 0;
    for (int64_t j = 0; j < kCols; ++j)
      sum += row[j];
    const double mean = sum / kCols;
    for (int64_t j = 0; j < kCols; ++j)
      squares += (row[j] - mean) * (row[j] - mean);
    const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / kCols + eps));
    float highest = -INFINITY, total = 0;
    for (int64_t j = 0; j < kCols; ++j) {
      norm[r * kCols + j] = (row[j] - static_cast<float>(mean)) * inverse * gamma[j] + beta[j];
      highest = std::max(highest, row[j]);
    }
    for (int64_t j = 0; j < kCols; ++j)
      soft[r * kCols + j] = row[j] - highest;
    expArray(soft.data() + r * kCols, soft.data() + r * kCols, kCols);
    for (int64_t j = 0; j < kCols; ++j)
      total += soft[r * kCols + j];
    for (int64_t j = 0; j < kCols; ++j)
      soft[r * kCols + j] /= total;
  }
  EXPECT_EQ(differingBits(out.at("n").floatValues(), norm), 0u);
  EXPECT_EQ(differingBits(out.at("s").floatValues(), soft), 0u);
}

TEST(KernelPathsTests, DepthwiseOutputsAddBiasAndTapsInOrder) {
  struct Case {
    const char *name;
    int64_t width, kernel, dilation;
  };
  const Case cases[] = {
      {"blocks of outputs between the edges", 250, 31, 1},
      {"dilated taps", 100, 7, 3},
      {"a kernel wider than the input", 10, 31, 1},
  };
  constexpr int64_t kChannels = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> x = valuesOf(kChannels * c.width, 17),
                             w = valuesOf(kChannels * c.kernel, 19), bias = valuesOf(kChannels, 23);
    const std::string shape = "[1, 3, " + std::to_string(c.width) + "]";
    const auto out =
        predict("tensor<fp32, " + shape + "> x, tensor<fp32, [3, 1, " + std::to_string(c.kernel) +
                    "]> w, tensor<fp32, [3]> b",
                "tensor<fp32, " + shape + "> y = conv(bias = b, dilations = tensor<int32, [1]>([" +
                    std::to_string(c.dilation) +
                    "]), groups = int32(3), pad_type = string(\"same\"), weight = w, x = x);",
                "y",
                {{"x", {1, kChannels, c.width}, x},
                 {"w", {kChannels, 1, c.kernel}, w},
                 {"b", {kChannels}, bias}});
    const int64_t before = (c.kernel - 1) * c.dilation / 2;
    std::vector<float> want(x.size());
    for (int64_t ch = 0; ch < kChannels; ++ch)
      for (int64_t t = 0; t < c.width; ++t) {
        float sum = bias[ch];
        for (int64_t k = 0; k < c.kernel; ++k) {
          const int64_t at = t + k * c.dilation - before;
          if (at >= 0 && at < c.width)
            sum += w[ch * c.kernel + k] * x[ch * c.width + at];
        }
        want[ch * c.width + t] = sum;
      }
    EXPECT_EQ(differingBits(out.at("y").floatValues(), want), 0u);
  }
}

TEST(KernelPathsTests, TransposesByTilesMoveEveryElement) {
  struct Case {
    const char *name;
    std::vector<int64_t> shape, perm;
  };
  // Sides that are no multiple of the tile.
  const Case cases[] = {
      {"two axes swapped", {37, 53}, {1, 0}},
      {"the last two of three", {3, 37, 53}, {0, 2, 1}},
      {"the last two, the first moved too", {3, 37, 53}, {1, 2, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rank = c.shape.size();
    std::vector<int64_t> outShape;
    for (int64_t p : c.perm)
      outShape.push_back(c.shape[static_cast<size_t>(p)]);
    auto text = [](const std::vector<int64_t> &v) {
      std::string s;
      for (int64_t d : v)
        s += (s.empty() ? "" : ", ") + std::to_string(d);
      return s;
    };
    int64_t n = 1;
    for (int64_t d : c.shape)
      n *= d;
    std::vector<float> x(static_cast<size_t>(n));
    for (size_t k = 0; k < x.size(); ++k)
      x[k] = static_cast<float>(k);
    const auto out =
        predict("tensor<fp32, [" + text(c.shape) + "]> x",
                "tensor<fp32, [" + text(outShape) + "]> y = transpose(perm = tensor<int32, [" +
                    std::to_string(rank) + "]>([" + text(c.perm) + "]), x = x);",
                "y", {{"x", c.shape, x}});
    std::vector<int64_t> inStrides(rank, 1);
    for (size_t d = rank - 1; d-- > 0;)
      inStrides[d] = inStrides[d + 1] * c.shape[d + 1];
    std::vector<float> want(x.size());
    for (int64_t e = 0; e < n; ++e) {
      int64_t rest = e, from = 0;
      for (size_t d = rank; d-- > 0;) {
        from += (rest % outShape[d]) * inStrides[static_cast<size_t>(c.perm[d])];
        rest /= outShape[d];
      }
      want[static_cast<size_t>(e)] = x[static_cast<size_t>(from)];
    }
    EXPECT_EQ(differingBits(out.at("y").floatValues(), want), 0u);
  }
}

} // namespace
} // namespace kernel_paths_tests
} // namespace vkl::mlrt::tests
