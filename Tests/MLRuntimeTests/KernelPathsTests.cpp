// The ops' whole-row paths (a single-value operand, rows normalised side by side, depthwise
// outputs summed in registers, convolutions by phases and by products, a relu run inside the op
// before it, transposes by tiles) against the plain per-element definition of each op, bit for
// bit, on shapes that leave partial blocks and tiles.

#include "MLRuntime/Internal/Gemm.hpp"
#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"
#include "MLRuntime/ModelError.hpp"
#include "MilTestSupport.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

namespace vkl::mlrt::tests {
namespace kernel_paths_tests {
namespace {

// Elements whose bits differ (NaN against NaN counts as equal).
size_t differingBits(const std::vector<float> &got, const std::vector<float> &want) {
  // A size mismatch is reported here and does not end the function, so the loop below stops at the
  // shorter length to stay inside both vectors.
  EXPECT_EQ(got.size(), want.size());
  // Comparing bytes makes 0.0 and -0.0 differ although == calls them equal. Two NaNs are let
  // through whatever their bits, found by the fact that a NaN is unequal to itself.
  size_t differ = 0;
  for (size_t k = 0; k < std::min(got.size(), want.size()); ++k)
    differ += std::memcmp(&got[k], &want[k], 4) != 0 && !(got[k] != got[k] && want[k] != want[k]);
  return differ;
}

// Goes through the whole loading path: the program text is written out as a model, loaded, and
// asked for a prediction with the feeds. Tests that need to see the compiled ops call
// compileFunction themselves instead.
FeatureDictionary predict(const std::string &params, const std::string &body,
                          const std::string &outputs, const std::vector<Feed> &feeds) {
  // Declared before the model is loaded, so the folder outlives the temporary model, which lasts
  // until the return expression has been evaluated.
  modelwriter::ScratchFolder scratch;
  return loadText(scratch, milProgram(params, body, outputs))->prediction(feedsOf(feeds));
}

// Subtraction and division show at once when a fast path swaps its operands, which addition or
// multiplication would hide. The single value is tried on the right and on the left, first as one
// scalar for the whole tensor, then as one value per row from a [64, 1] column.
TEST(KernelPathsTests, ASingleValueOperandKeepsItsSide) {
  // [64, 1024] is past the size where rows of a broadcast run as whole arrays.
  constexpr int64_t kRows = 64, kCols = 1024;
  // The second argument of valuesOf is a seed, and the two arrays take different ones.
  const std::vector<float> x = valuesOf(kRows * kCols, 3), column = valuesOf(kRows, 5);
  const auto out =
      predict("tensor<fp32, [64, 1024]> x, tensor<fp32, [64, 1]> c",
              "tensor<fp32, [64, 1024]> right = sub(x = x, y = fp32(0x1.8p+0));\n"
              "tensor<fp32, [64, 1024]> left = real_div(x = fp32(0x1.8p+0), y = x);\n"
              "tensor<fp32, [64, 1024]> byRow = real_div(x = x, y = c);\n"
              "tensor<fp32, [64, 1024]> rowBy = sub(x = c, y = x);",
              "right, left, byRow, rowBy", {{"x", {kRows, kCols}, x}, {"c", {kRows, 1}, column}});
  // One signature serves the scalar and the column cases: the scalar ones ignore the second
  // argument. The lambdas capture nothing, so they convert to this plain function pointer.
  struct Case {
    const char *name;
    float (*expected)(float x, float c);
  };
  // The names double as keys: they are the output names in the program above and are looked up in
  // the prediction by the loop below. The 1.5f here is the same value as the 0x1.8p+0 in the
  // program text.
  const Case cases[] = {
      {"right", [](float v, float) { return v - 1.5f; }},
      {"left", [](float v, float) { return 1.5f / v; }},
      {"byRow", [](float v, float c) { return v / c; }},
      {"rowBy", [](float v, float c) { return c - v; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> want(x.size());
    // Dividing the flat index by the row length gives the row, hence the column value that
    // applies: element 2050 lies in row 2 and uses column[2].
    for (size_t k = 0; k < x.size(); ++k)
      want[k] = c.expected(x[k], column[k / kCols]);
    EXPECT_EQ(differingBits(out.at(c.name).floatValues(), want), 0u);
  }
}

// Layer norm and softmax both reduce along a row, so rows worked on together in one block must not
// mix their sums. The reference handles one row at a time, and the comparison of all 45 rows shows
// whether a NaN or an infinity leaked into a neighbour.
TEST(KernelPathsTests, RowsNormalisedSideBySideEachKeepTheirOwnSums) {
  // 45 rows: two blocks of sixteen, one of eight and five rows alone (five blocks of eight
  // without AVX-512); a row in each of the first two kinds holds a NaN, one an infinity.
  constexpr int64_t kRows = 45, kCols = 300;
  std::vector<float> x = valuesOf(kRows * kCols, 7);
  const std::vector<float> gamma = valuesOf(kCols, 11), beta = valuesOf(kCols, 13);
  // Row 9 lies in the first block of sixteen, row 20 in the second and row 35 in the block of
  // eight. Each of these rows becomes NaN throughout in the layer norm, because the bad element
  // enters the mean; the rows around them must keep ordinary values.
  x[9 * kCols + 4] = std::numeric_limits<float>::quiet_NaN();
  x[20 * kCols + 8] = std::numeric_limits<float>::infinity();
  x[35 * kCols + 299] = std::numeric_limits<float>::quiet_NaN();
  // The same hexadecimal literal stands in the program text, so both sides start from an identical
  // epsilon with no decimal rounding in between.
  const float eps = 0x1.4f8b58p-17f;
  const auto out =
      predict("tensor<fp32, [45, 300]> x, tensor<fp32, [300]> g, tensor<fp32, [300]> b",
              "tensor<fp32, [45, 300]> n = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, "
              "epsilon = fp32(0x1.4f8b58p-17), gamma = g, x = x);\n"
              "tensor<fp32, [45, 300]> s = softmax(axis = int32(-1), x = x);",
              "n, s", {{"x", {kRows, kCols}, x}, {"g", {kCols}, gamma}, {"b", {kCols}, beta}});
  std::vector<float> norm(x.size()), soft(x.size());
  for (int64_t r = 0; r < kRows; ++r) {
    const float *row = x.data() + r * kCols;
    // The mean and the squared deviations are summed in double and narrowed to float only
    // afterwards. Summing in float would round differently and break the bit comparison.
    double sum = 0, squares = 0;
    for (int64_t j = 0; j < kCols; ++j)
      sum += row[j];
    const double mean = sum / kCols;
    for (int64_t j = 0; j < kCols; ++j)
      squares += (row[j] - mean) * (row[j] - mean);
    // Epsilon is added to the variance, inside the root, which also keeps the divisor above zero
    // for a row of equal values. The whole expression is worked out in double and rounded to float
    // once.
    const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / kCols + eps));
    // Starting from minus infinity lets a row of negative values find its own maximum. The softmax
    // total, unlike the sums of the layer norm, is kept in float.
    float highest = -INFINITY, total = 0;
    for (int64_t j = 0; j < kCols; ++j) {
      // The order of the factors is part of the expectation: subtract the mean already rounded to
      // float, multiply by the inverse deviation, then by gamma, then add beta. Regrouping, such
      // as multiplying gamma by the inverse first, could change the last bit.
      norm[r * kCols + j] = (row[j] - static_cast<float>(mean)) * inverse * gamma[j] + beta[j];
      highest = std::max(highest, row[j]);
    }
    for (int64_t j = 0; j < kCols; ++j)
      soft[r * kCols + j] = row[j] - highest;
    // Uses the runtime's own exponential, in place, so the test is about how rows are arranged and
    // summed and not about the accuracy of exp. Subtracting the row's maximum first makes the
    // largest exponent 0, which keeps finite rows from overflowing.
    expArray(soft.data() + r * kCols, soft.data() + r * kCols, kCols);
    // Added from left to right in a separate pass after the exponentials; another order of adding
    // could give another total and so other bits in the whole row.
    for (int64_t j = 0; j < kCols; ++j)
      total += soft[r * kCols + j];
    for (int64_t j = 0; j < kCols; ++j)
      soft[r * kCols + j] /= total;
  }
  EXPECT_EQ(differingBits(out.at("n").floatValues(), norm), 0u);
  EXPECT_EQ(differingBits(out.at("s").floatValues(), soft), 0u);
}

// Float addition is not associative, so the exact result depends on starting from the bias and
// adding the taps in order. The reference does this one output at a time, whereas the kernel keeps
// blocks of outputs in registers.
TEST(KernelPathsTests, DepthwiseOutputsAddBiasAndTapsInOrder) {
  struct Case {
    const char *name;
    int64_t width, kernel, dilation;
  };
  // With width 250 and 31 taps, outputs 15 to 234 see the full kernel and the others lose taps at
  // an edge. In the last case the kernel is wider than the row, so there is no output that sees
  // all its taps.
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
    // Padding on the left for "same": (31 - 1) * 1 / 2 = 15, or (7 - 1) * 3 / 2 = 9 for the
    // dilated case. All the kernels here are odd, so the right side gets as much.
    const int64_t before = (c.kernel - 1) * c.dilation / 2;
    std::vector<float> want(x.size());
    for (int64_t ch = 0; ch < kChannels; ++ch)
      for (int64_t t = 0; t < c.width; ++t) {
        // The bias comes first, not last: adding it after the taps would round differently.
        float sum = bias[ch];
        for (int64_t k = 0; k < c.kernel; ++k) {
          // Taps that fall outside the row are skipped. In the dilated case output 0 has its first
          // three taps at -9, -6 and -3, so its sum starts with tap 3 at position 0.
          const int64_t at = t + k * c.dilation - before;
          if (at >= 0 && at < c.width)
            sum += w[ch * c.kernel + k] * x[ch * c.width + at];
        }
        want[ch * c.width + t] = sum;
      }
    EXPECT_EQ(differingBits(out.at("y").floatValues(), want), 0u);
  }
}

// How a convolution path sums each output: its bias, then (phases) each tap's product added in
// the taps' order, or (products) a fused multiply-add per input channel and tap, channels outer,
// or (products per tap) the same with the taps outer. A tap in the padding reads 0. An fp16
// convolution sums in fp32 and rounds each output once.
enum class ConvSums { phases, products, productsPerTap };

// Describes one convolution in the terms of its MIL arguments. The lists have one entry per
// spatial axis (pad has two), so the rank of x decides between the 1-D and the 2-D form. The sums
// field must name the path the runtime picks for these shapes, since the expected bits depend on
// it.
struct ConvCase {
  const char *name;
  std::vector<int64_t> x, w; // [N, C, (H,) W] and [Cout, C / groups, (KH,) KW]
  int64_t groups;
  std::vector<int64_t> strides, dilations, pad; // pad: before and after per spatial axis
  ConvSums sums;
  bool half = false; // x, w, b and the results in fp16
};

std::string intList(const std::vector<int64_t> &v) {
  std::string s;
  for (size_t k = 0; k < v.size(); ++k)
    s += (k ? ", " : "") + std::to_string(v[k]);
  return s;
}

std::string tensorType(const std::vector<int64_t> &shape, bool half = false) {
  return std::string(half ? "tensor<fp16, [" : "tensor<fp32, [") + intList(shape) + "]>";
}

// For each shape the program runs the same convolution three times, alone and with a relu that can
// or cannot be taken inside. The reference recomputes each output with the order of additions that
// the case names, and then the relu on top of it.
TEST(KernelPathsTests, ConvolutionsSumInTheirPathsOrder) {
  const ConvCase cases[] = {
      {"depthwise 3x3, stride 2, padding 1, as a speech front end has",
       {1, 3, 9, 11},
       {3, 1, 3, 3},
       3,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"depthwise 3x3 stride 2 over planes of several chunks, relu inside",
       {1, 2, 90, 70},
       {2, 1, 3, 3},
       2,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"one input channel to four, 3x3 stride 2",
       {1, 1, 9, 10},
       {4, 1, 3, 3},
       1,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"depthwise over two batches, dilation 2, uneven padding",
       {2, 2, 7, 8},
       {2, 1, 3, 3},
       2,
       {1, 1},
       {2, 2},
       {2, 1, 0, 3},
       ConvSums::phases},
      {"depthwise 1-D, stride 3", {1, 2, 16}, {2, 1, 5}, 2, {3}, {1}, {2, 2}, ConvSums::phases},
      // Rows spread into two column phases 32 floats a step: four steps, and more than four.
      {"depthwise 3x3 stride 2, rows of four spread steps",
       {1, 2, 7, 100},
       {2, 1, 3, 3},
       2,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"depthwise 3x3 stride 2, rows of more spread steps",
       {1, 2, 7, 150},
       {2, 1, 3, 3},
       2,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      // Rows of 50 outputs end in a vector overlapping the one before; chunks of 19 and 18 rows
      // leave blocks of vectors short of four.
      {"depthwise 3x3 stride 1, rows of partial vectors over two chunks",
       {1, 3, 37, 50},
       {3, 1, 3, 3},
       3,
       {1, 1},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"rows narrower than four lanes, 3x3 stride 2",
       {1, 2, 9, 5},
       {2, 1, 3, 3},
       2,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"rows exactly a few vectors wide, 3x1 taps",
       {1, 2, 6, 32},
       {2, 1, 3, 1},
       2,
       {1, 1},
       {1, 1},
       {1, 1, 0, 0},
       ConvSums::phases},
      {"one input channel to six over several chunks, 3x3 stride 2, odd sizes",
       {1, 1, 123, 83},
       {6, 1, 3, 3},
       1,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"one input channel to five in two batches, 3x3 stride 1, no padding",
       {2, 1, 11, 21},
       {5, 1, 3, 3},
       1,
       {1, 1},
       {1, 1},
       {0, 0, 0, 0},
       ConvSums::phases},
      // Outputs that read one input plane go eight at a time: a full block and a partial one.
      {"one input channel to eleven, 3x3 stride 2, rows of one vector and a part",
       {1, 1, 29, 41},
       {11, 1, 3, 3},
       1,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases},
      {"one input channel to nine, 2x3 taps, rows narrower than a vector",
       {1, 1, 14, 9},
       {9, 1, 2, 3},
       1,
       {1, 2},
       {1, 1},
       {0, 1, 1, 1},
       ConvSums::phases},
      {"fp16 depthwise 3x3 stride 2",
       {1, 2, 30, 41},
       {2, 1, 3, 3},
       2,
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       ConvSums::phases,
       true},
      {"fp16 one input channel to three, 3x3 stride 2",
       {1, 1, 20, 37},
       {3, 1, 3, 3},
       1,
       {2, 2},
       {1, 1},
       {1, 1, 0, 1},
       ConvSums::phases,
       true},
      {"two groups, strides (2, 1), dilations (1, 2), uneven padding",
       {1, 4, 8, 9},
       {6, 2, 3, 2},
       2,
       {2, 1},
       {1, 2},
       {1, 0, 2, 1},
       ConvSums::products},
      {"pointwise",
       {1, 5, 4, 6},
       {7, 5, 1, 1},
       1,
       {1, 1},
       {1, 1},
       {0, 0, 0, 0},
       ConvSums::products},
      {"1-D stride 1 over three channels",
       {1, 3, 12},
       {5, 3, 3},
       1,
       {1},
       {1},
       {1, 1},
       ConvSums::productsPerTap},
  };
  for (const ConvCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A 1-D case is treated as a 2-D one of height 1, with kernel height 1, stride 1 and no
    // vertical padding, so one set of loops below covers both.
    const size_t spatial = c.x.size() - 2;
    const int64_t N = c.x[0], C = c.x[1], Cout = c.w[0], Cg = C / c.groups, CoutG = Cout / c.groups;
    const int64_t H = spatial == 2 ? c.x[2] : 1, W = c.x.back();
    const int64_t KH = spatial == 2 ? c.w[2] : 1, KW = c.w.back();
    const int64_t SH = spatial == 2 ? c.strides[0] : 1, SW = c.strides.back();
    const int64_t DH = spatial == 2 ? c.dilations[0] : 1, DW = c.dilations.back();
    // The padding before the last axis sits second from the end of the list: index 2 of four
    // entries in 2-D, index 0 of two in 1-D.
    const int64_t PH = spatial == 2 ? c.pad[0] : 0, PW = c.pad[2 * spatial - 2];
    // The usual output size, rounded down. For height 9, a 3-tap kernel, stride 2 and padding 1 on
    // both sides it is (9 + 1 + 1 - 2 - 1) / 2 + 1 = 5, and width 11 gives 6.
    const int64_t OH = spatial == 2 ? (H + c.pad[0] + c.pad[1] - (KH - 1) * DH - 1) / SH + 1 : 1;
    const int64_t OW = (W + PW + c.pad.back() - (KW - 1) * DW - 1) / SW + 1;
    std::vector<int64_t> out{N, Cout};
    if (spatial == 2)
      out.push_back(OH);
    out.push_back(OW);
    // Element counts of x and w, needed because the shapes have three or four axes depending on
    // the case.
    int64_t xs = 1, ws = 1;
    for (int64_t d : c.x)
      xs *= d;
    for (int64_t d : c.w)
      ws *= d;
    std::vector<float> x = valuesOf(static_cast<size_t>(xs), 29),
                       w = valuesOf(static_cast<size_t>(ws), 31),
                       bias = valuesOf(static_cast<size_t>(Cout), 37);
    // fp16 operands hold values fp16 keeps exactly.
    if (c.half)
      for (std::vector<float> *v : {&x, &w, &bias})
        roundToHalf(v->data(), v->size());
    // Weights and bias are fed as inputs, like x, so all three must carry the element type that
    // the program declares for them.
    const MultiArrayDataType fed =
        c.half ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
    // The declared lengths of the list arguments have to follow the rank: dilations and strides
    // hold one number per spatial axis and pad holds two. The same text is pasted three times
    // below, so y, q and s are the same computation under different surroundings.
    const std::string conv =
        "conv(bias = b, dilations = tensor<int32, [" + std::to_string(spatial) + "]>([" +
        intList(c.dilations) + "]), groups = int32(" + std::to_string(c.groups) +
        "), pad = tensor<int32, [" + std::to_string(2 * spatial) + "]>([" + intList(c.pad) +
        "]), pad_type = string(\"custom\"), strides = tensor<int32, [" + std::to_string(spatial) +
        "]>([" + intList(c.strides) + "]), weight = w, x = x)";
    // y alone; r, a relu of a conv that nothing else reads (run inside the conv); and the pair
    // s, t where the conv's result is an output too.
    const std::string result = tensorType(out, c.half);
    // q is left out of the outputs on purpose: listing it would give it a second use and keep the
    // relu from running inside its convolution.
    const auto got = predict(
        tensorType(c.x, c.half) + " x, " + tensorType(c.w, c.half) + " w, " +
            tensorType({Cout}, c.half) + " b",
        result + " y = " + conv + ";\n" + result + " q = " + conv + ";\n" + result +
            " r = relu(x = q);\n" + result + " s = " + conv + ";\n" + result + " t = relu(x = s);",
        "y, r, s, t", {{"x", c.x, x, fed}, {"w", c.w, w, fed}, {"b", {Cout}, bias, fed}});
    // Filled by push_back in row-major order of batch, output channel, row and column, which
    // matches the layout of the predicted arrays, so no index arithmetic is needed for the output.
    std::vector<float> want;
    for (int64_t n = 0; n < N; ++n)
      for (int64_t co = 0; co < Cout; ++co)
        for (int64_t oh = 0; oh < OH; ++oh)
          for (int64_t ow = 0; ow < OW; ++ow) {
            // The output's group decides which input channels it reads. With 6 outputs in two
            // groups there are 3 per group, so output 4 belongs to group 1 and reads input
            // channels 2 and 3 of the four.
            const int64_t grp = co / CoutG;
            // Gives the weight and the input value for one tap. The input channel is counted
            // inside the group, because w holds only the channels of its own group.
            const auto read = [&](int64_t ci, int64_t kh, int64_t kw) {
              // Subtracting the padding can make the position negative, for example -1 for the
              // first tap of output 0 with padding 1. The signed type is needed for the test
              // against 0 below.
              const int64_t ih = oh * SH + kh * DH - PH, iw = ow * SW + kw * DW - PW;
              const float in =
                  ih < 0 || ih >= H || iw < 0 || iw >= W
                      ? 0.0f
                      : x[static_cast<size_t>(((n * C + grp * Cg + ci) * H + ih) * W + iw)];
              return std::pair{w[static_cast<size_t>(((co * Cg + ci) * KH + kh) * KW + kw)], in};
            };
            // All three orders begin with the bias; they differ in the nesting of the loops and in
            // the rounding of the products.
            float sum = bias[static_cast<size_t>(co)];
            if (c.sums == ConvSums::phases) {
              for (int64_t kh = 0; kh < KH; ++kh)
                for (int64_t kw = 0; kw < KW; ++kw) {
                  // The channel is fixed at 0 because all the cases summed by phases have one
                  // input channel per output. The product and the sum are written as two
                  // operations, unlike the fused form of the other two branches.
                  const auto [weight, in] = read(0, kh, kw);
                  sum += weight * in;
                }
            } else if (c.sums == ConvSums::products) {
              for (int64_t ci = 0; ci < Cg; ++ci)
                for (int64_t kh = 0; kh < KH; ++kh)
                  for (int64_t kw = 0; kw < KW; ++kw) {
                    const auto [weight, in] = read(ci, kh, kw);
                    // A fused multiply-add rounds once, after the addition. A separate
                    // multiplication and addition would round twice and could miss the kernel's
                    // last bit.
                    sum = std::fma(weight, in, sum);
                  }
            } else {
              // Taps are on the outside here and channels inside, the reverse of the branch above.
              // There is no loop over kernel rows because the case that uses this order is 1-D,
              // where the kernel height is 1.
              for (int64_t kw = 0; kw < KW; ++kw)
                for (int64_t ci = 0; ci < Cg; ++ci) {
                  const auto [weight, in] = read(ci, 0, kw);
                  sum = std::fma(weight, in, sum);
                }
            }
            want.push_back(sum);
          }
    // Rounding waits until the whole sum is done. Rounding to fp16 after each tap would lose bits
    // that the fp32 sum keeps.
    if (c.half)
      roundToHalf(want.data(), want.size());
    // The expected relu is taken from the finished results, after any fp16 rounding. The test v >
    // 0 turns a negative zero into plain 0.0, which matters because the comparison looks at the
    // sign bit.
    std::vector<float> rectified = want;
    for (float &v : rectified)
      v = v > 0 ? v : 0.0f;
    // Without the runtime's own kernels the order of the sums is unknown, so y is held to a
    // tolerance and the bit checks below are passed over for this case. Sums by phases are
    // compared exactly either way.
    if (c.sums != ConvSums::phases && !ownProductKernels()) {
      // Products on OpenBLAS sum in its own order.
      const auto y = got.at("y").floatValues();
      for (size_t k = 0; k < y.size(); ++k)
        EXPECT_NEAR(y[k], want[k], 1e-4f) << "element " << k;
      continue;
    }
    // Checking s next to t makes sure that a relu reading a result that is also an output leaves
    // that result as it was, negative values included.
    EXPECT_EQ(differingBits(got.at("y").floatValues(), want), 0u);
    EXPECT_EQ(differingBits(got.at("s").floatValues(), want), 0u);
    EXPECT_EQ(differingBits(got.at("r").floatValues(), rectified), 0u);
    EXPECT_EQ(differingBits(got.at("t").floatValues(), rectified), 0u);
  }
}

// There is no separate reference here: the runtime is compared with itself, once with the follower
// taken inside and once with it apart. Running both forms in one program gives them the same
// inputs and settings.
TEST(KernelPathsTests, AnOpRunInsideTheOpBeforeItGivesTheSameBits) {
  // Each r's producer is read by the op after it alone, which then runs inside the producer (a
  // relu after a conv or linear; gelu, silu or a constant factor after a linear or matmul);
  // each t's producer is an output too, so its follower runs on its own. In fp16 a relu runs on
  // the product before its rounding (the two commute), the others on the rounded product.
  for (const char *type : {"fp32", "fp16"}) {
    SCOPED_TRACE(type);
    const std::string t = type;
    const auto ty = [&](const std::string &shape) { return "tensor<" + t + ", [" + shape + "]>"; };
    // The sizes follow the shapes declared to predict: x is [2, 8, 20], w is [4, 8, 3] and lw, fed
    // under the name v, is [64, 20].
    const std::vector<float> x = valuesOf(2 * 8 * 20, 41), w = valuesOf(4 * 8 * 3, 43),
                             lw = valuesOf(64 * 20, 47);
    // The feeds stay in fp32 and the program casts them to the type under test, so the same arrays
    // serve both rounds of the loop. The factor 0x1.8p-3 is 0.1875, which fp16 holds exactly.
    std::string body = ty("2, 8, 20") + " h = cast(dtype = string(\"" + t + "\"), x = x);\n" +
                       ty("4, 8, 3") + " cw = cast(dtype = string(\"" + t + "\"), x = w);\n" +
                       ty("64, 20") + " lw = cast(dtype = string(\"" + t + "\"), x = v);\n" + t +
                       " factor = const()[val = " + t + "(0x1.8p-3)];\n";
    // The follower contains an @ where the name of the producer's result goes, because the same
    // text is used for two differently named results.
    struct Pair {
      std::string producer, shape, follower;
    };
    const std::string conv = "conv(pad_type = string(\"same\"), weight = cw, x = h)";
    const std::string linear = "linear(weight = lw, x = h)";
    const std::string matmul = "matmul(transpose_y = bool(true), x = h, y = h)";
    // The factor appears once as y and once as x of the mul, since an op that takes it inside has
    // to recognise it on either side. The shapes are the producers' results: 4 channels from the
    // conv, 64 features from the linear, and an 8 by 8 product of h with itself.
    const Pair pairs[] = {
        {conv, "2, 4, 20", "relu(x = @)"},
        {linear, "2, 8, 64", "relu(x = @)"},
        {linear, "2, 8, 64", "gelu(mode = string(\"EXACT\"), x = @)"},
        {linear, "2, 8, 64", "silu(x = @)"},
        {matmul, "2, 8, 8", "mul(x = @, y = factor)"},
        {matmul, "2, 8, 8", "mul(x = factor, y = @)"},
        {linear, "2, 8, 64", "gelu(mode = string(\"TANH_APPROXIMATION\"), x = @)"},
    };
    std::string outputs;
    // Pair k gets its own two copies of the producer: p is read by r alone, while q is read by t
    // and is an output as well. Numbered names keep the pairs from sharing a value, which would
    // add a reader and change what can be joined. Note that p is missing from the outputs.
    for (size_t k = 0; k < std::size(pairs); ++k) {
      const std::string n = std::to_string(k), &shape = pairs[k].shape;
      std::string fused = pairs[k].follower, alone = pairs[k].follower;
      fused.replace(fused.find('@'), 1, "p" + n);
      alone.replace(alone.find('@'), 1, "q" + n);
      body += ty(shape) + " p" + n + " = " + pairs[k].producer + ";\n" + ty(shape) + " r" + n +
              " = " + fused + ";\n" + ty(shape) + " q" + n + " = " + pairs[k].producer + ";\n" +
              ty(shape) + " t" + n + " = " + alone + ";\n";
      outputs += (k ? ", r" : "r") + n + ", t" + n + ", q" + n;
    }
    const auto out =
        predict("tensor<fp32, [2, 8, 20]> x, tensor<fp32, [4, 8, 3]> w, tensor<fp32, [64, 20]> v",
                body, outputs, {{"x", {2, 8, 20}, x}, {"w", {4, 8, 3}, w}, {"v", {64, 20}, lw}});
    for (size_t k = 0; k < std::size(pairs); ++k) {
      SCOPED_TRACE(pairs[k].follower + " after " + pairs[k].producer);
      const std::string n = std::to_string(k);
      // Both results come from the same prediction, so any difference comes from where the
      // follower ran.
      EXPECT_EQ(differingBits(out.at("r" + n).floatValues(), out.at("t" + n).floatValues()), 0u);
    }
  }
}

// Each output element is one chain of fused multiply-adds along the shared axis, starting at 0.
// Splitting the work over threads may divide the elements among them but must not cut a chain in
// parts, or the bits would change with the thread count.
TEST(KernelPathsTests, BatchedProductsSumEachMatrixInOrderAtAnyThreadCount) {
  if (!ownProductKernels())
    GTEST_SKIP() << "products run on OpenBLAS, which sums in its own order";
  // x [4, 1, 5, 7] by y [3, 7, 6]: a batch of 4 × 3 broadcast from both sides, each matrix
  // handed to a thread whole when the batch has enough of them, or split when it has not.
  const int64_t B = 4, C = 3, M = 5, K = 7, N = 6;
  // Only x has the 4 and only y has the 3, so each matrix of either side is stored once and used
  // in several products.
  const std::vector<float> x = valuesOf(B * M * K, 51), y = valuesOf(C * K * N, 53);
  std::vector<float> want;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) {
          // The expectation for batch (b, c) combines matrix b of x with matrix c of y: for b = 2
          // and c = 1 it reads x from element 70 on and y from element 42 on.
          float sum = 0.0f;
          for (int64_t k = 0; k < K; ++k)
            sum = std::fma(x[static_cast<size_t>((b * M + m) * K + k)],
                           y[static_cast<size_t>((c * K + k) * N + n)], sum);
          want.push_back(sum);
        }
  // The thread count is a setting of the whole process, so it is remembered here and put back
  // after the loop; otherwise later tests would run with 16 threads.
  const int previous = openblas_get_num_threads();
  // The batch has 12 matrices, so 1 and 2 threads have several matrices apiece, while 16 threads
  // are more than there are matrices.
  for (int threads : {1, 2, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    openblas_set_num_threads(threads);
    const auto out = predict("tensor<fp32, [4, 1, 5, 7]> x, tensor<fp32, [3, 7, 6]> y",
                             "tensor<fp32, [4, 3, 5, 6]> z = matmul(x = x, y = y);\n", "z",
                             {{"x", {B, 1, M, K}, x}, {"y", {C, K, N}, y}});
    EXPECT_EQ(differingBits(out.at("z").floatValues(), want), 0u);
  }
  openblas_set_num_threads(previous);
}

// The reference walks the output element by element and works out where each one came from, with
// no tiles or whole rows. A tile that is dropped at a border, or written to the wrong place, shows
// up as differing elements.
TEST(KernelPathsTests, TransposesByTilesMoveEveryElement) {
  struct Case {
    const char *name;
    std::vector<int64_t> shape, perm;
  };
  // Sides that are no multiple of the tile; then transposes that keep the last axis, whose rows
  // are copied whole.
  const Case cases[] = {
      {"two axes swapped", {37, 53}, {1, 0}},
      {"the last two of three", {3, 37, 53}, {0, 2, 1}},
      {"the last two, the first moved too", {3, 37, 53}, {1, 2, 0}},
      {"rows of the last axis kept, outer axes swapped", {3, 5, 7, 10}, {0, 2, 1, 3}},
      {"short rows kept, channels and frames swapped over several tiles",
       {2, 37, 21, 10},
       {0, 2, 1, 3}},
      {"rows kept, three outer axes rotated", {4, 3, 5, 6}, {2, 0, 1, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Output axis d has the size of input axis perm[d]: shape [3, 37, 53] with perm 1, 2, 0
    // becomes [37, 53, 3].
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
    // Each element holds its own index, so no two are alike and a misplaced one can be seen. The
    // largest array has 15540 elements, far below 2^24, up to which float holds integers exactly.
    std::vector<float> x(static_cast<size_t>(n));
    for (size_t k = 0; k < x.size(); ++k)
      x[k] = static_cast<float>(k);
    const auto out =
        predict("tensor<fp32, [" + text(c.shape) + "]> x",
                "tensor<fp32, [" + text(outShape) + "]> y = transpose(perm = tensor<int32, [" +
                    std::to_string(rank) + "]>([" + text(c.perm) + "]), x = x);",
                "y", {{"x", c.shape, x}});
    // Row-major steps of the input: for [3, 37, 53] they are 1961, 53 and 1. The loop condition
    // lowers d before the body runs, so it starts at the second axis from the end and stops
    // cleanly at 0 although d is unsigned.
    std::vector<int64_t> inStrides(rank, 1);
    for (size_t d = rank - 1; d-- > 0;)
      inStrides[d] = inStrides[d + 1] * c.shape[d + 1];
    std::vector<float> want(x.size());
    // Takes the output index apart from the last axis to the first and adds up input steps. For
    // [37, 53] swapped to [53, 37], element 39 is output row 1, column 2; it reads input row 2,
    // column 1, which is 2 * 53 + 1 = 107.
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

namespace vkl::mlrt::tests {
namespace kernel_paths_tests {
namespace {

// The values as a MIL tensor literal, each in hexadecimal so it reads back exactly.
std::string literal(const std::string &type, const std::vector<int64_t> &shape,
                    const std::vector<float> &values) {
  // The text has to give back the same bits when parsed, since the values become constants of
  // programs compared bit for bit.
  std::string s = "tensor<" + type + ", [";
  for (size_t k = 0; k < shape.size(); ++k)
    s += (k ? ", " : "") + std::to_string(shape[k]);
  s += "]>([";
  // Large enough for %a of any double, whose longest form has a sign, 13 hexadecimal digits and a
  // four-digit exponent with its sign, 24 characters in all.
  char text[32];
  for (size_t k = 0; k < values.size(); ++k) {
    // Widening a float to double is exact and %a prints binary digits directly, so no rounding
    // happens on the way to the text.
    std::snprintf(text, sizeof text, "%a", static_cast<double>(values[k]));
    s += (k ? ", " : "") + std::string(text);
  }
  return s + "])";
}

// A program whose constants are written exactly, over x of one float type, compiled and run.
struct ConvProgram {
  // One flag sets the type of x, of the constants and of the results, so a program built through
  // these helpers cannot mix the two types.
  bool half;

  std::string tensor(const std::vector<int64_t> &shape) const {
    std::string s = std::string("tensor<") + (half ? "fp16" : "fp32") + ", [";
    for (size_t k = 0; k < shape.size(); ++k)
      s += (k ? ", " : "") + std::to_string(shape[k]);
    return s + "]>";
  }

  // Writes a const op with its value in the text. Constants are known when the function is
  // compiled, unlike the fed weights of the earlier tests.
  std::string constant(const std::string &name, const std::vector<int64_t> &shape,
                       const std::vector<float> &v) const {
    return tensor(shape) + " " + name + " = const()[name = string(\"" + name +
           "\"), val = " + literal(half ? "fp16" : "fp32", shape, v) + "];\n";
  }

  // `body` on x (of `shape`) with `outputs` out, on `threads` threads (0: as set); `together`
  // says whether an op ran inside another, `inside` (when given) how many ops did.
  std::vector<float> run(const std::string &body, const std::string &outputs,
                         const std::vector<int64_t> &shape, const std::vector<float> &x,
                         int threads, bool &together, int64_t *inside = nullptr) const {
    // Parses and compiles directly, without a model on disk, because the caller wants to know how
    // the ops were joined and that is visible only in the compiled function.
    const mil::Program program = mil::parseProgram(milProgram(tensor(shape) + " x", body, outputs));
    // The constants are all written in the text, so a request for a weight file means the test
    // program is wrong; throwing makes that fail loudly.
    const BlobResolver noBlobs = [](const std::string &, uint64_t, const mil::Type &) -> Tensor {
      throw ModelError(ModelError::Kind::io, "no weight file");
    };
    const CompiledFunction function = compileFunction(program.functions[0], noBlobs);
    // Read from the compiled ops before anything runs: joining is decided at compile time, and
    // which values are outputs takes part in that decision. This is why the callers change the
    // output list to get the separate form.
    together = std::any_of(function.ops.begin(), function.ops.end(),
                           [](const CompiledOp &op) { return op.runsInside; });
    // Not counting the pass-throughs that fused activations leave.
    if (inside)
      *inside = std::count_if(function.ops.begin(), function.ops.end(), [](const CompiledOp &op) {
        return op.runsInside && op.spec->name != "identity";
      });
    // The values are copied in as given, so for fp16 the caller has to round x beforehand, as the
    // tests below do with roundToHalf.
    FloatBuffer in = newFloat(half ? mil::DType::fp16 : mil::DType::fp32, shape);
    std::copy(x.begin(), x.end(), in.data);
    // Saved even when threads is 0, so that the restoring call after the run is right in both
    // cases.
    const int previous = openblas_get_num_threads();
    if (threads > 0)
      openblas_set_num_threads(threads);
    // Only the first output is returned. Callers therefore put the result they compare first in
    // the list and add the extra outputs, meant to keep ops apart, after it.
    const Tensor y = runFunction(function, {in.tensor})[0];
    openblas_set_num_threads(previous);
    return std::vector<float>(y.floats().begin(), y.floats().end());
  }
};

// Two convolutions in a row with square kernels. The first gives outputsPerInput channels for each
// input channel, and the second keeps that number of channels.
struct PairCase {
  const char *name;
  std::vector<int64_t> x;  // [N, C, H, W]
  int64_t outputsPerInput; // of the first conv
  int64_t firstKernel, firstStride, secondKernel, secondStride;
  bool relu;      // between the two
  bool depthwise; // the second conv has one input channel per output
  bool half = false;
};

// Joined convolutions can pass rows from one to the next without storing the whole middle result.
// The test runs the same body twice, with and without the middle value as an output, and checks
// both that the joining happened as expected and that it left no trace in the bits.
TEST(KernelPathsTests, AConvolutionRunInsideTheDepthwiseOneAfterItGivesTheSameBits) {
  const PairCase cases[] = {
      {"a speech front end's first pair, relu between", {1, 1, 41, 37}, 6, 3, 2, 3, 2, true, true},
      {"no relu, two batches, a partial block of outputs",
       {2, 1, 17, 23},
       5,
       3,
       2,
       3,
       2,
       false,
       true},
      {"two input channels, three outputs each, stride 1 then 2",
       {1, 2, 19, 40},
       3,
       3,
       1,
       3,
       2,
       true,
       true},
      {"a 2x2 first kernel, wide rows", {1, 1, 12, 70}, 4, 2, 2, 3, 1, true, true},
      {"rows in several blocks, two inputs of eleven outputs each",
       {1, 2, 150, 30},
       11,
       3,
       2,
       3,
       2,
       true,
       true},
      {"one block of rows, a full block of outputs after a partial one",
       {1, 2, 21, 33},
       11,
       3,
       2,
       3,
       2,
       false,
       true},
      {"fp16", {1, 1, 21, 33}, 4, 3, 2, 3, 2, true, true, true},
      {"a second conv that mixes channels stays apart", {1, 1, 15, 15}, 4, 3, 2, 1, 1, true, false},
  };
  for (const PairCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ConvProgram program{c.half};
    const int64_t N = c.x[0], C = c.x[1], H = c.x[2], W = c.x[3], mid = C * c.outputsPerInput;
    // Output size with k / 2 of padding on both sides. The first case goes from 41 rows to (41 + 2
    // - 3) / 2 + 1 = 21 and then to 11. An even kernel grows at stride 1; the 2x2 one at stride 2
    // takes 12 rows to 7.
    const auto outSize = [](int64_t in, int64_t k, int64_t s) {
      return (in + 2 * (k / 2) - k) / s + 1;
    };
    const int64_t H1 = outSize(H, c.firstKernel, c.firstStride),
                  W1 = outSize(W, c.firstKernel, c.firstStride);
    const int64_t H2 = outSize(H1, c.secondKernel, c.secondStride),
                  W2 = outSize(W1, c.secondKernel, c.secondStride);
    // Input channels per output of the second conv. It sets the weight's second axis and the
    // number of weights, and has to agree with the groups in the body: mid groups with 1, or one
    // group with all mid channels.
    const int64_t secondIn = c.depthwise ? 1 : mid;
    std::vector<float> x = valuesOf(static_cast<size_t>(N * C * H * W), 51),
                       wa = valuesOf(static_cast<size_t>(mid * c.firstKernel * c.firstKernel), 53),
                       ba = valuesOf(static_cast<size_t>(mid), 57),
                       wb = valuesOf(
                           static_cast<size_t>(mid * secondIn * c.secondKernel * c.secondKernel),
                           59),
                       bb = valuesOf(static_cast<size_t>(mid), 61);
    // All operands are rounded here, once, so the constants in the text and the fed x are values
    // fp16 can hold.
    if (c.half)
      for (std::vector<float> *v : {&x, &wa, &ba, &wb, &bb})
        roundToHalf(v->data(), v->size());
    const auto t = [&](const std::vector<int64_t> &shape) { return program.tensor(shape); };
    // The padding and the stride are the same on both spatial axes, which is why a single number
    // for each is enough.
    const auto conv = [&](const std::string &w, const std::string &b, const std::string &in,
                          int64_t k, int64_t stride, int64_t groups) {
      const std::string p = std::to_string(k / 2), st = std::to_string(stride);
      return "conv(bias = " + b + ", groups = int32(" + std::to_string(groups) +
             "), pad = tensor<int32, [4]>([" + p + ", " + p + ", " + p + ", " + p +
             "]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([" + st + ", " + st +
             "]), weight = " + w + ", x = " + in + ")";
    };
    const auto constant = [&](const std::string &name, const std::vector<int64_t> &shape,
                              const std::vector<float> &v) {
      return program.constant(name, shape, v);
    };
    // The value the second conv reads. It is also the one added to the outputs of the second run,
    // so it must be the relu's result when there is one.
    const std::string between = c.relu ? "r" : "a";
    // The first conv is grouped by its C input channels, so its weight has 1 as second axis: each
    // output reads one input channel, also when there are two of them.
    const std::string body =
        constant("wa", {mid, 1, c.firstKernel, c.firstKernel}, wa) + constant("ba", {mid}, ba) +
        constant("wb", {mid, secondIn, c.secondKernel, c.secondKernel}, wb) +
        constant("bb", {mid}, bb) + t({N, mid, H1, W1}) +
        " a = " + conv("wa", "ba", "x", c.firstKernel, c.firstStride, C) + ";\n" +
        (c.relu ? t({N, mid, H1, W1}) + " r = relu(x = a);\n" : "") + t({N, mid, H2, W2}) +
        " y = " + conv("wb", "bb", between, c.secondKernel, c.secondStride, c.depthwise ? mid : 1) +
        ";";
    bool together = false, apart = false;
    const std::vector<float> fused = program.run(body, "y", c.x, x, 0, together);
    // With the first result an output too, each conv runs on its own.
    const std::vector<float> alone = program.run(body, "y, " + between, c.x, x, 0, apart);
    // The flags are as important as the bits. If the first run were not joined, or the second one
    // were, the two runs would take the same path and their agreement would show nothing.
    EXPECT_EQ(together, c.depthwise);
    EXPECT_FALSE(apart);
    EXPECT_EQ(differingBits(fused, alone), 0u);
  }
}

// A joined op can itself be taken inside another, so the rows pass through two levels before they
// reach the last convolution.
TEST(KernelPathsTests, AChainOfThreeConvolutionsRunsNestedWithTheSameBits) {
  // conv → depthwise → depthwise: the middle one runs inside the last with the first inside it.
  const ConvProgram program{false};
  // The image shrinks from 33 by 29 to 17 by 15, then 9 by 8, then 5 by 4; the formulas below are
  // the output size for 3 taps, stride 2 and padding 1.
  const int64_t H = 33, W = 29, C = 4;
  const std::vector<float> x = valuesOf(static_cast<size_t>(H * W), 91);
  // The text stops after "x = " and leaves the input's name and the closing bracket to the caller.
  const auto conv = [&](const std::string &name, int64_t groups) {
    return "conv(bias = b" + name + ", groups = int32(" + std::to_string(groups) +
           "), pad = tensor<int32, [4]>([1, 1, 1, 1]), pad_type = string(\"custom\"), strides = "
           "tensor<int32, [2]>([2, 2]), weight = w" +
           name + ", x = ";
  };
  const int64_t H1 = (H - 1) / 2 + 1, W1 = (W - 1) / 2 + 1, H2 = (H1 - 1) / 2 + 1,
                W2 = (W1 - 1) / 2 + 1, H3 = (H2 - 1) / 2 + 1, W3 = (W2 - 1) / 2 + 1;
  std::string body;
  // One weight shape fits all three: the first conv reads the single input channel with one group
  // and the others are depthwise with 4 groups, so the second axis is 1 throughout.
  for (const char *name : {"a", "b", "c"})
    body += program.constant(std::string("w") + name, {C, 1, 3, 3}, valuesOf(C * 9, 93)) +
            program.constant(std::string("b") + name, {C}, valuesOf(C, 97));
  body += program.tensor({1, C, H1, W1}) + " a = " + conv("a", 1) + "x);\n" +
          program.tensor({1, C, H2, W2}) + " b = " + conv("b", C) + "a);\n" +
          program.tensor({1, C, H3, W3}) + " y = " + conv("c", C) + "b);";
  bool together = false, apart = false;
  const std::vector<float> fused = program.run(body, "y", {1, 1, H, W}, x, 0, together);
  // Both middle results are outputs here, which keeps the first conv out of the second and the
  // second out of the third.
  const std::vector<float> alone = program.run(body, "y, a, b", {1, 1, H, W}, x, 0, apart);
  EXPECT_TRUE(together);
  EXPECT_FALSE(apart);
  EXPECT_EQ(differingBits(fused, alone), 0u);
}

// A 1x1 convolution that mixes channels, followed by a grouped one with a square kernel. mid is
// the channel count between them, and also the number of groups of the second.
struct PointwiseCase {
  const char *name;
  std::vector<int64_t> x; // [N, C, H, W]
  int64_t mid;            // the pointwise conv's outputs
  int64_t kernel, stride, dilation;
  bool relu;              // between the two
  int64_t multiplier = 1; // of the depthwise conv: above 1 it is not one the pair takes
  bool half = false;
};

// Here the first op is a matrix product over channels, so joining the pair depends on the
// runtime's own product kernels. The bits must also survive splitting the rows into bands, where a
// band needs rows of the middle result beyond its own edge for the taps of the depthwise kernel.
TEST(KernelPathsTests, APointwiseConvolutionRunInsideTheDepthwiseOneAfterItGivesTheSameBits) {
  const PointwiseCase cases[] = {
      {"a speech front end's second pair, relu between", {1, 24, 41, 20}, 24, 3, 2, 1, true},
      {"two batches, no relu, channels past the last whole vector",
       {2, 7, 23, 13},
       19,
       3,
       2,
       1,
       false},
      {"a 5x5 kernel at stride 1 over many bands, rows kept between them",
       {1, 8, 400, 40},
       64,
       5,
       1,
       1,
       true},
      {"stride 2 over many bands, dilated taps", {1, 5, 300, 64}, 40, 3, 2, 2, true},
      {"fp16", {1, 8, 21, 17}, 16, 3, 2, 1, true, 1, true},
      {"a depthwise conv with two outputs per channel stays apart",
       {1, 4, 15, 15},
       8,
       3,
       2,
       1,
       true,
       2},
  };
  for (const PointwiseCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ConvProgram program{c.half};
    const int64_t N = c.x[0], C = c.x[1], H = c.x[2], W = c.x[3], mid = c.mid;
    // With a multiplier of 2 the second conv has 16 outputs for 8 groups. The padding grows with
    // the dilation, 2 * (3 / 2) = 2 for the dilated case, so the size stays the same at stride 1.
    const int64_t out = mid * c.multiplier, pad = c.dilation * (c.kernel / 2);
    // A dilated kernel spans dilation * (kernel - 1) + 1 rows. The 300 rows of the dilated case
    // give (300 + 4 - 4 - 1) / 2 + 1 = 150.
    const auto outSize = [&](int64_t in) {
      return (in + 2 * pad - c.dilation * (c.kernel - 1) - 1) / c.stride + 1;
    };
    const int64_t H2 = outSize(H), W2 = outSize(W);
    // The pointwise weight has one value per pair of output and input channel; the depthwise one
    // has a square of taps per output channel.
    std::vector<float> x = valuesOf(static_cast<size_t>(N * C * H * W), 71),
                       wa = valuesOf(static_cast<size_t>(mid * C), 73),
                       ba = valuesOf(static_cast<size_t>(mid), 79),
                       wb = valuesOf(static_cast<size_t>(out * c.kernel * c.kernel), 83),
                       bb = valuesOf(static_cast<size_t>(out), 89);
    if (c.half)
      for (std::vector<float> *v : {&x, &wa, &ba, &wb, &bb})
        roundToHalf(v->data(), v->size());
    const auto t = [&](const std::vector<int64_t> &shape) { return program.tensor(shape); };
    const auto constant = [&](const std::string &name, const std::vector<int64_t> &shape,
                              const std::vector<float> &v) {
      return program.constant(name, shape, v);
    };
    const std::string p = std::to_string(pad), st = std::to_string(c.stride),
                      d = std::to_string(c.dilation);
    const std::string between = c.relu ? "r" : "a";
    // The first conv has a 1x1 kernel and no padding, so its result keeps the H and W of x and
    // only the channel count changes.
    const std::string body =
        constant("wa", {mid, C, 1, 1}, wa) + constant("ba", {mid}, ba) +
        constant("wb", {out, 1, c.kernel, c.kernel}, wb) + constant("bb", {out}, bb) +
        t({N, mid, H, W}) +
        " a = conv(bias = ba, groups = int32(1), pad_type = string(\"valid\"), weight = wa, x = "
        "x);\n" +
        (c.relu ? t({N, mid, H, W}) + " r = relu(x = a);\n" : "") + t({N, out, H2, W2}) +
        " y = conv(bias = bb, dilations = tensor<int32, [2]>([" + d + ", " + d +
        "]), groups = int32(" + std::to_string(mid) + "), pad = tensor<int32, [4]>([" + p + ", " +
        p + ", " + p + ", " + p +
        "]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([" + st + ", " + st +
        "]), weight = wb, x = " + between + ");";
    bool together = false, apart = false;
    // Bands split over two threads, against each conv alone on one.
    const std::vector<float> fused = program.run(body, "y", c.x, x, 2, together);
    const std::vector<float> alone = program.run(body, "y, " + between, c.x, x, 1, apart);
    // Two things keep the pair apart: a multiplier above 1, and products that run on OpenBLAS. The
    // expectation covers both, so the test holds on either kind of machine.
    EXPECT_EQ(together, c.multiplier == 1 && ownProductKernels());
    EXPECT_FALSE(apart);
    EXPECT_EQ(differingBits(fused, alone), 0u);
  }
}

// Four convolutions, with an optional fifth and an optional transpose behind it. The defaults
// describe the plain chain, so the shorter table rows leave the last fields out.
struct ChainCase {
  const char *name;
  std::vector<int64_t> x; // [N, C, H, W]
  int64_t channels, mid;  // of the first conv, of the pointwise one
  int64_t firstKernel, firstStride, secondDilation;
  bool reluFirst, reluSecond, reluThird; // after the first three convs
  bool half = false;
  // Counts ops that run inside another, not the one that holds them: three of four convs when all
  // are joined, two for two separate pairs. A pointwise conv at the end that takes the rest adds
  // one, and so does a transpose.
  int64_t inside = 3; // ops that run inside others: the four as one, else two pairs
  int64_t after = 0;  // channels of a pointwise conv (then relu) on the last result; 0: none
  // Takes effect only together with after, since the transpose is written behind the relu of the
  // fifth conv.
  std::vector<int64_t> perm = {}; // of a transpose of the result; empty: none
};

// Besides the bits this checks how far the joining goes, by the number of ops taken inside. A
// chain that falls back to pairs would still give the right bits, and the count is what tells the
// two apart.
TEST(KernelPathsTests, AChainOfFourConvolutionsRunsAsOneWithTheSameBits) {
  // conv → depthwise → pointwise → depthwise (→ pointwise), as a speech front end subsamples.
  const ChainCase cases[] = {
      {"a speech front end", {1, 1, 83, 40}, 24, 24, 3, 2, 1, true, false, true},
      {"a speech front end with its last pointwise conv",
       {1, 1, 83, 40},
       24,
       24,
       3,
       2,
       1,
       true,
       false,
       true,
       false,
       4,
       24},
      {"a pointwise conv after, channels past the last whole vector, two batches",
       {2, 1, 45, 27},
       19,
       21,
       3,
       2,
       1,
       true,
       true,
       false,
       false,
       4,
       7},
      {"two batches, channels past the last whole vector, no relu",
       {2, 1, 45, 27},
       19,
       21,
       3,
       2,
       1,
       false,
       false,
       false},
      {"many bands, a relu after every conv, rows kept between bands",
       {1, 1, 700, 36},
       16,
       32,
       3,
       2,
       1,
       true,
       true,
       true},
      {"a 5x5 first kernel at stride 1, dilated depthwise taps",
       {1, 1, 61, 30},
       8,
       16,
       5,
       1,
       2,
       true,
       false,
       true},
      {"fp16", {1, 1, 50, 24}, 16, 16, 3, 2, 1, true, false, true, true},
      {"fp16 with a pointwise conv after",
       {1, 1, 50, 24},
       16,
       16,
       3,
       2,
       1,
       true,
       false,
       true,
       true,
       4,
       16},
      {"two input channels: two pairs apart",
       {1, 2, 41, 20},
       8,
       8,
       3,
       2,
       1,
       true,
       false,
       true,
       false,
       2},
      {"two input channels: the pointwise conv after the second pair takes it",
       {1, 2, 41, 20},
       8,
       8,
       3,
       2,
       1,
       true,
       false,
       true,
       false,
       3,
       5},
      // A transpose that puts the rows before the channels takes the convs inside it.
      {"a speech front end's result, frames before channels",
       {1, 1, 83, 40},
       24,
       24,
       3,
       2,
       1,
       true,
       false,
       true,
       false,
       5,
       24,
       {0, 2, 1, 3}},
      {"frames before channels: two batches, channels past the last whole vector, fp16",
       {2, 1, 45, 27},
       19,
       21,
       3,
       2,
       1,
       true,
       true,
       false,
       true,
       5,
       7,
       {0, 2, 1, 3}},
      {"two input channels: the transpose takes the pointwise conv after the second pair",
       {1, 2, 41, 20},
       8,
       8,
       3,
       2,
       1,
       true,
       false,
       true,
       false,
       4,
       5,
       {0, 2, 1, 3}},
      {"another transpose runs apart",
       {1, 1, 83, 40},
       24,
       24,
       3,
       2,
       1,
       true,
       false,
       true,
       false,
       4,
       24,
       {0, 1, 3, 2}},
  };
  for (const ChainCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ConvProgram program{c.half};
    const int64_t N = c.x[0], C = c.x[1], H = c.x[2], W = c.x[3], mid = c.mid;
    const int64_t channels = c.channels;
    // Size with padding dilation * (k / 2) on both sides. The first case goes from 83 by 40 to 42
    // by 20, then 21 by 10, then 11 by 5.
    const auto outSize = [](int64_t in, int64_t k, int64_t s, int64_t d) {
      return (in + 2 * (d * (k / 2)) - d * (k - 1) - 1) / s + 1;
    };
    const int64_t H1 = outSize(H, c.firstKernel, c.firstStride, 1),
                  W1 = outSize(W, c.firstKernel, c.firstStride, 1);
    const int64_t H2 = outSize(H1, 3, 2, c.secondDilation),
                  W2 = outSize(W1, 3, 2, c.secondDilation);
    // The sizes skip from 2 to 4 because the third conv is pointwise and keeps H2 and W2.
    const int64_t H4 = outSize(H2, 3, 2, 1), W4 = outSize(W2, 3, 2, 1);
    const int64_t k1 = c.firstKernel;
    // Entry 0 is x; after it come the weight and the bias of each conv in turn, so v[7] and v[8]
    // belong to the fourth. The last two are empty when there is no fifth conv, and are then not
    // written into the program.
    std::vector<std::vector<float>> v = {valuesOf(static_cast<size_t>(N * C * H * W), 101),
                                         valuesOf(static_cast<size_t>(channels * k1 * k1), 103),
                                         valuesOf(static_cast<size_t>(channels), 107),
                                         valuesOf(static_cast<size_t>(channels * 9), 109),
                                         valuesOf(static_cast<size_t>(channels), 113),
                                         valuesOf(static_cast<size_t>(mid * channels), 127),
                                         valuesOf(static_cast<size_t>(mid), 131),
                                         valuesOf(static_cast<size_t>(mid * 9), 137),
                                         valuesOf(static_cast<size_t>(mid), 139),
                                         valuesOf(static_cast<size_t>(c.after * mid), 149),
                                         valuesOf(static_cast<size_t>(c.after), 151)};
    if (c.half)
      for (std::vector<float> &values : v)
        roundToHalf(values.data(), values.size());
    const auto t = [&](const std::vector<int64_t> &shape) { return program.tensor(shape); };
    // The weight and bias are found by name: the conv called "d" reads wd and bd. The returned
    // text already ends its statement, so step can append it as it is.
    const auto conv = [](const std::string &name, const std::string &in, int64_t k, int64_t stride,
                         int64_t dilation, int64_t groups) {
      const std::string p = std::to_string(dilation * (k / 2)), st = std::to_string(stride),
                        d = std::to_string(dilation);
      return "conv(bias = b" + name + ", dilations = tensor<int32, [2]>([" + d + ", " + d +
             "]), groups = int32(" + std::to_string(groups) + "), pad = tensor<int32, [4]>([" + p +
             ", " + p + ", " + p + ", " + p +
             "]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([" + st + ", " + st +
             "]), weight = w" + name + ", x = " + in + ");\n";
    };
    // Each conv's result, and the name the next one reads (its relu's when it has one).
    std::string body =
        program.constant("wa", {channels, 1, k1, k1}, v[1]) +
        program.constant("ba", {channels}, v[2]) +
        program.constant("wb", {channels, 1, 3, 3}, v[3]) +
        program.constant("bb", {channels}, v[4]) +
        program.constant("wc", {mid, channels, 1, 1}, v[5]) + program.constant("bc", {mid}, v[6]) +
        program.constant("wd", {mid, 1, 3, 3}, v[7]) + program.constant("bd", {mid}, v[8]);
    if (c.after)
      body += program.constant("we", {c.after, mid, 1, 1}, v[9]) +
              program.constant("be", {c.after}, v[10]);
    std::vector<std::string> results;
    // Adds one op, and its relu when asked, to the body and returns the name the next op should
    // read. It also records both names in the order they are made, which later gives the outputs
    // for the run with everything apart.
    const auto step = [&](const std::string &name, const std::vector<int64_t> &shape,
                          const std::string &op, bool relu) {
      body += t(shape) + " " + name + " = " + op;
      results.push_back(name);
      if (!relu)
        return name;
      body += t(shape) + " r" + name + " = relu(x = " + name + ");\n";
      results.push_back("r" + name);
      return "r" + name;
    };
    const std::string a =
        step("a", {N, channels, H1, W1}, conv("a", "x", k1, c.firstStride, 1, C), c.reluFirst);
    const std::string b = step("b", {N, channels, H2, W2},
                               conv("b", a, 3, 2, c.secondDilation, channels), c.reluSecond);
    const std::string cc = step("c", {N, mid, H2, W2}, conv("c", b, 1, 1, 1, 1), c.reluThird);
    // The relu after the fifth conv is written by hand so that its result is called y, the name
    // the transpose below reads.
    if (c.after) {
      const std::string d = step("d", {N, mid, H4, W4}, conv("d", cc, 3, 2, 1, mid), false);
      step("e", {N, c.after, H4, W4}, conv("e", d, 1, 1, 1, 1), false);
      body += t({N, c.after, H4, W4}) + " y = relu(x = e);\n";
      results.push_back("y");
      if (!c.perm.empty()) {
        const std::vector<int64_t> shape = {N, c.after, H4, W4};
        std::vector<int64_t> moved;
        std::string perm;
        // Builds the transposed shape and the perm text in one pass. With 0, 2, 1, 3 the result
        // [1, 24, 11, 5] becomes [1, 11, 24, 5].
        for (int64_t axis : c.perm) {
          moved.push_back(shape[static_cast<size_t>(axis)]);
          perm += (perm.empty() ? "" : ", ") + std::to_string(axis);
        }
        body += t(moved) + " z = transpose(perm = tensor<int32, [4]>([" + perm + "]), x = y);\n";
        results.push_back("z");
      }
    } else {
      // The result is named y while the weights are still those of "d", which is why the two names
      // are passed separately.
      step("y", {N, mid, H4, W4}, conv("d", cc, 3, 2, 1, mid), false);
    }
    const std::string last = results.back();
    // The last result goes first because run returns output 0; the others follow only to keep
    // their producers from being taken inside anything.
    std::string everything = last;
    for (size_t k = 0; k + 1 < results.size(); ++k)
      everything += ", " + results[k];
    bool together = false, apart = false;
    int64_t inside = 0;
    // Bands split over two threads, against each conv alone on one.
    const std::vector<float> fused = program.run(body, last, c.x, v[0], 2, together, &inside);
    const std::vector<float> alone = program.run(body, everything, c.x, v[0], 1, apart);
    // On OpenBLAS the joins that need the runtime's own products are out, and what remains is the
    // first conv inside the depthwise one after it. That leaves a count of 1 for all the cases,
    // with or without the later ops.
    EXPECT_EQ(inside, ownProductKernels() ? c.inside : 1);
    EXPECT_FALSE(apart);
    EXPECT_EQ(differingBits(fused, alone), 0u);
  }
}

// The shapes follow from the fields: q is [batch, L, E], k is [keyBatch, S, E] and v is [keyBatch,
// S, EV], so the scores are L by S and the result is L by EV for each batch entry.
struct AttentionCase {
  const char *name;
  std::vector<int64_t> batch, keyBatch; // keyBatch: k's and v's batch axes (empty: batch)
  int64_t L, S, E, EV;
  bool scale, half = false;
  // Kept as text because it is pasted straight into the second matmul. With "true" v is laid out
  // as [EV, S] instead, and the product reads it transposed.
  std::string mixTransposeY = "false";
  bool together = true; // fused when the program is compiled
  // q, k and v given as [.., rows, last batch axis, depth] and split into heads by transposes,
  // which the fused attention then reads where they lie.
  bool splitHeads = false;
};

// The program spells attention out as matmul, an optional scaling, softmax and a second matmul. It
// is run once in a form that can be joined and once with the softmax exposed, and the test checks
// the joining, the number of transposes taken in, and the bits.
TEST(KernelPathsTests, AttentionRunAsOneGivesTheBitsOfItsOpsApart) {
  const AttentionCase cases[] = {
      {"eight heads of 64, scaled", {8}, {}, 100, 100, 64, 64, true},
      {"query rows past a block, keys past a product's depth", {2}, {}, 61, 300, 16, 40, false},
      {"two batch axes, fp16", {2, 3}, {}, 20, 33, 8, 12, false, true},
      {"fp16, scaled", {4}, {}, 30, 70, 16, 16, true, true},
      {"a query of one row", {4}, {}, 1, 50, 32, 32, true},
      {"queries across the scores, the last block a few", {2}, {}, 197, 45, 24, 20, true},
      {"queries across, fp16, keys past a product's depth", {3}, {}, 64, 300, 16, 40, true, true},
      {"queries across, so many keys that a block takes fewer", {1}, {}, 70, 5000, 8, 8, true},
      {"keys broadcast over the batch run op by op", {3}, {1}, 9, 17, 8, 8, true},
      {"values read transposed stay apart", {2}, {}, 9, 17, 8, 17, true, false, "true", false},
      {"heads split by transposes", {8}, {}, 100, 100, 16, 16, true, false, "false", true, true},
      {"heads split by transposes, two batch axes, fp16, few queries", {2, 3}, {}, 20, 33, 8, 12,
       false, true, "false", true, true},
      {"heads split by transposes, keys broadcast: run op by op", {3}, {1}, 9, 17, 8, 8, true,
       false, "false", true, true},
  };
  for (const AttentionCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = c.half ? "fp16" : "fp32";
    const std::vector<int64_t> keyBatch = c.keyBatch.empty() ? c.batch : c.keyBatch;
    // Takes the batch axes by value, so appending the two matrix axes leaves the case's own list
    // alone.
    const auto shape = [](std::vector<int64_t> axes, int64_t a, int64_t b) {
      axes.push_back(a);
      axes.push_back(b);
      return axes;
    };
    const auto t = [&](const std::vector<int64_t> &dims) {
      std::string s = "tensor<" + type + ", [";
      for (size_t k = 0; k < dims.size(); ++k)
        s += (k ? ", " : "") + std::to_string(dims[k]);
      return s + "]>";
    };
    const bool transposedValues = c.mixTransposeY == "true";
    const auto qShape = shape(c.batch, c.L, c.E), kShape = shape(keyBatch, c.S, c.E),
               vShape = transposedValues ? shape(keyBatch, c.EV, c.S) : shape(keyBatch, c.S, c.EV),
               sShape = shape(c.batch, c.L, c.S), oShape = shape(c.batch, c.L, c.EV);
    // The starting value is an int64_t because accumulate sums in the type of its initial value; a
    // plain 1 would multiply in int.
    const auto count = [](const std::vector<int64_t> &dims) {
      return static_cast<size_t>(
          std::accumulate(dims.begin(), dims.end(), int64_t{1}, std::multiplies<>()));
    };
    // Split heads: each input has its rows before its last batch axis, swapped back by the
    // program's transposes.
    const auto given = [&](std::vector<int64_t> dims) {
      if (c.splitHeads)
        std::swap(dims[dims.size() - 3], dims[dims.size() - 2]);
      return dims;
    };
    std::vector<float> q = valuesOf(count(qShape), 71), k = valuesOf(count(kShape), 73),
                       v = valuesOf(count(vShape), 79);
    if (c.half)
      for (std::vector<float> *x : {&q, &k, &v})
        roundToHalf(x->data(), x->size());
    const std::string scores = c.scale ? "m" : "s";
    std::string split;
    if (c.splitHeads) {
      const size_t r = qShape.size();
      std::string perm;
      // Swaps the third and second axes from the end and keeps the rest: 1, 0, 2 for three axes
      // and 0, 2, 1, 3 for four. A swap undoes itself, so this one perm leads from the fed shape
      // back to the shape of the matmul.
      for (size_t a = 0; a < r; ++a)
        perm += (a ? ", " : "") + std::to_string(a == r - 3 ? r - 2 : a == r - 2 ? r - 3 : a);
      for (const auto &[name, dims] :
           {std::pair{"q", qShape}, std::pair{"k", kShape}, std::pair{"v", vShape}})
        split += t(dims) + " " + name + "h = transpose(perm = tensor<int32, [" +
                 std::to_string(r) + "]>([" + perm + "]), x = " + name + ");\n";
    }
    // The suffix makes the matmuls read qh, kh and vh when there are transposes, and the inputs
    // themselves when there are none.
    const std::string h = c.splitHeads ? "h" : "";
    const std::string body =
        split + t(sShape) + " s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = q" +
        h + ", y = k" + h + ");\n" +
        (c.scale ? t(sShape) + " m = mul(x = s, y = " + type + "(0.125));\n" : "") + t(sShape) +
        " p = softmax(axis = int32(-1), x = " + scores + ");\n" + t(oShape) +
        " o = matmul(transpose_x = bool(false), transpose_y = bool(" + c.mixTransposeY +
        "), x = p, y = v" + h + ");";
    // Compiles the body with the given outputs, reports how it was joined, and returns the first
    // output. The held count is optional because only the joined run is asked about its
    // transposes.
    const auto run = [&](const std::string &outputs, bool &together, int *held = nullptr) {
      const mil::Program program =
          mil::parseProgram(milProgram(t(given(qShape)) + " q, " + t(given(kShape)) + " k, " +
                                           t(given(vShape)) + " v",
                                       body, outputs));
      const BlobResolver noBlobs = [](const std::string &, uint64_t, const mil::Type &) -> Tensor {
        throw ModelError(ModelError::Kind::io, "no weight file");
      };
      const CompiledFunction function = compileFunction(program.functions[0], noBlobs);
      together = std::any_of(function.ops.begin(), function.ops.end(),
                             [](const CompiledOp &op) { return op.runsInside; });
      // Adds up the entries of 0 and above over all ops; a negative entry is not counted as a held
      // transpose.
      if (held)
        for (const CompiledOp &op : function.ops)
          *held += static_cast<int>(std::count_if(op.heldTransposes.begin(),
                                                  op.heldTransposes.end(),
                                                  [](int t) { return t >= 0; }));
      // Pushed in the order q, k, v, which is the order of the parameters in the program, since
      // runFunction takes its inputs by position.
      std::vector<Tensor> inputs;
      for (const auto &[values, dims] :
           {std::pair{&q, qShape}, std::pair{&k, kShape}, std::pair{&v, vShape}}) {
        // The buffer has the fed shape while the values are copied flat. The two have the same
        // number of elements because given only swaps axes.
        FloatBuffer in = newFloat(c.half ? mil::DType::fp16 : mil::DType::fp32, given(dims));
        std::copy(values->begin(), values->end(), in.data);
        inputs.push_back(in.tensor);
      }
      const Tensor o = runFunction(function, inputs)[0];
      return std::vector<float>(o.floats().begin(), o.floats().end());
    };
    bool together = false, apart = false;
    int held = 0;
    const std::vector<float> fused = run("o", together, &held);
    // With the softmax an output too, each op runs on its own.
    const std::vector<float> alone = run("o, p", apart);
    // This reflects what was decided at compile time. The cases with broadcast keys count as
    // joined here, although their names say that the ops then run one by one.
    EXPECT_EQ(together, c.together);
    // A joined attention takes in the transposes of q, k and v, hence 3. Where the ops stay apart,
    // or there are no transposes, there is nothing to hold.
    EXPECT_EQ(held, c.splitHeads && c.together ? 3 : 0);
    EXPECT_FALSE(apart);
    // Stops the case at once when the size is wrong, before any bits are compared.
    ASSERT_EQ(fused.size(), count(oShape));
    EXPECT_EQ(differingBits(fused, alone), 0u);
  }
}

// The table e is [V, I] and the indices are [S, B], so the gathered input of the lstm is [S, B,
// I]. H is the hidden size, and the input weight has 4 * H rows.
struct GatheredLstmCase {
  const char *name;
  int64_t S, B, V, I, H;
  std::string direction = "forward";
  bool half = false;
  // The weight has 4 * H rows to compare with the table's V: the case that stays apart has 50 rows
  // against 16, while the ones that are joined have fewer table rows than weight rows.
  bool together = true; // the table multiplied by the input weight when compiled
};

// Multiplying the table by the input weight once, at compile time, lets the lstm pick finished
// rows instead of multiplying gathered ones at each step. The result must be the same to the bit,
// so a row's product may not depend on which other rows are multiplied along with it.
TEST(KernelPathsTests, AnLstmReadingGatheredRowsOfTheirProductGivesTheSameBits) {
  const GatheredLstmCase cases[] = {
      {"a prediction network's single step", 1, 1, 33, 20, 24},
      {"reverse, three steps of two rows", 3, 2, 9, 8, 5, "reverse"},
      {"fp16", 2, 3, 17, 16, 8, "forward", true},
      {"a table more than twice the weight stays apart", 2, 1, 50, 8, 4, "forward", false, false},
      {"bidirectional stays apart", 2, 1, 9, 8, 4, "bidirectional", false, false},
  };
  for (const GatheredLstmCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = c.half ? "fp16" : "fp32";
    // A bidirectional lstm puts both directions side by side, which doubles the last axis of the
    // results and of the initial state.
    const int D = c.direction == "bidirectional" ? 2 : 1;
    const auto t = [&](const std::vector<int64_t> &dims) {
      std::string s = "tensor<" + type + ", [";
      for (size_t k = 0; k < dims.size(); ++k)
        s += (k ? ", " : "") + std::to_string(dims[k]);
      return s + "]>";
    };
    // The seed is a parameter so that each constant gets its own values, and the rounding for fp16
    // happens here, before the values are written as text.
    const auto constant = [&](const std::string &name, const std::vector<int64_t> &dims,
                              uint32_t seed) {
      std::vector<float> v =
          valuesOf(static_cast<size_t>(
                       std::accumulate(dims.begin(), dims.end(), int64_t{1}, std::multiplies<>())),
                   seed);
      if (c.half)
        roundToHalf(v.data(), v.size());
      return t(dims) + " " + name + " = const()[name = string(\"" + name +
             "\"), val = " + literal(type, dims, v) + "];\n";
    };
    // h0 serves as both the initial hidden state and the initial cell state, so its width is D *
    // H.
    std::string weights = constant("e", {c.V, c.I}, 83) + constant("wi", {4 * c.H, c.I}, 89) +
                          constant("wh", {4 * c.H, c.H}, 97) + constant("b", {4 * c.H}, 101) +
                          constant("h0", {c.B, D * c.H}, 103);
    // The backward direction reuses the forward weights and bias, which saves a second set of
    // constants. The arguments are left out altogether for a single direction.
    std::string backward;
    if (D == 2)
      backward = "bias_back = b, weight_hh_back = wh, weight_ih_back = wi, ";
    const std::string body =
        weights + t({c.S, c.B, c.I}) +
        " x = gather(axis = int32(0), batch_dims = int32(0), indices = i, x = e);\n" +
        t({c.S, c.B, D * c.H}) + " s, " + t({c.B, D * c.H}) + " h, " + t({c.B, D * c.H}) +
        " cell = lstm(bias = b, " + backward + "direction = string(\"" + c.direction +
        "\"), initial_c = h0, initial_h = h0, output_sequence = bool(true), weight_hh = wh, "
        "weight_ih = wi, x = x);";
    // Spreads the picked rows over the table and keeps them inside it: with 9 rows and six indices
    // the picks are 3, 1, 8, 6, 4 and 2, neither in order nor repeated.
    std::vector<int32_t> indices;
    for (int64_t k = 0; k < c.S * c.B; ++k)
      indices.push_back(static_cast<int32_t>((k * 7 + 3) % c.V));
    // Returns the sequence, the last hidden state and the cell state joined in one vector, so a
    // single comparison covers all three.
    const auto run = [&](const std::string &outputs, bool &together) {
      const mil::Program program = mil::parseProgram(
          milProgram("tensor<int32, [" + std::to_string(c.S) + ", " + std::to_string(c.B) + "]> i",
                     body, outputs));
      const BlobResolver noBlobs = [](const std::string &, uint64_t, const mil::Type &) -> Tensor {
        throw ModelError(ModelError::Kind::io, "no weight file");
      };
      const CompiledFunction function = compileFunction(program.functions[0], noBlobs);
      // Here the sign of joining is a flag on the lstm itself, not runsInside as in the tests
      // above, because the gather's table has been replaced by its product with the weight.
      together = std::any_of(function.ops.begin(), function.ops.end(),
                             [](const CompiledOp &op) { return op.inputProjected; });
      IntBuffer in = newInt(mil::DType::int32, {c.S, c.B});
      std::copy(indices.begin(), indices.end(), in.data);
      std::vector<float> all;
      const std::vector<Tensor> results = runFunction(function, {in.tensor});
      // The bound is fixed at 3 because the second run has the gathered rows as a fourth output,
      // which must stay out of the comparison.
      for (size_t k = 0; k < 3; ++k) // s, h and cell
        all.insert(all.end(), results[k].floats().begin(), results[k].floats().end());
      return all;
    };
    bool together = false, apart = false;
    const std::vector<float> projected = run("s, h, cell", together);
    // With the gathered rows an output too, the lstm multiplies them itself.
    const std::vector<float> alone = run("s, h, cell, x", apart);
    // The projection is expected only with the runtime's own product kernels; on OpenBLAS all the
    // cases stay apart.
    EXPECT_EQ(together, c.together && ownProductKernels());
    EXPECT_FALSE(apart);
    // The sequence has S * B * D * H values and the two final states have B * D * H each. For
    // three steps of two rows and H = 5 that is (3 + 2) * 2 * 1 * 5 = 50.
    ASSERT_EQ(projected.size(), static_cast<size_t>((c.S + 2) * c.B * D * c.H));
    EXPECT_EQ(differingBits(projected, alone), 0u);
  }
}

} // namespace
} // namespace kernel_paths_tests
} // namespace vkl::mlrt::tests
