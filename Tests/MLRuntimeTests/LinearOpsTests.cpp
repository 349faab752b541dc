/*
 * Checks linear, matmul, conv, conv_transpose, attention and lstm by running small hand-written
 * programs and comparing the outputs with numbers that can be worked out on paper. Each test is a
 * table of rows holding parameters, body text, output names, feeds and expected arrays. The shared
 * runners turn a row into a one-function program, write it to a fresh scratch folder, load it and
 * predict. Weights are spliced into the body as const statements and must come before the
 * statement that uses them. The last table takes the opposite path and passes a row only when a
 * ModelError with the given text is thrown.
 */
#include "MilTestSupport.hpp"

namespace vkl::mlrt::tests {
namespace {

// A const line for the hand-written cases.
std::string konst(const std::string &name, const std::string &type, const std::string &values) {
  // The type text is used twice, for the declared result and for the value constructor, so the two
  // can't disagree. The values are pasted in verbatim, which lets callers mix decimal and hex
  // float literals: 0x1p-1 is 0.5. The closing newline lets several calls be chained with + in
  // front of the op statement.
  return type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "(" +
         values + ")];\n";
}

// Inputs are small and asymmetric so that a swapped axis or a missed transpose changes the
// numbers. The same 3x2 matrix serves both matmul directions: as y it maps [1, 2, 3] to [4, 5],
// and with transpose_y it maps [1, 2] to [1, 2, 3].
TEST(LinearOpsTests, LinearAndMatmul) {
  // In the first row the weight is [out, in]: x = [1, 2] against rows [1, 0], [0, 1], [1, 1] gives
  // 1, 2, 3, and the bias 0.5, 0, -1 makes that 1.5, 2, 2. In the int32 row, 1000 * 100 - 3 + 7 =
  // 100004. Feeds and results pass through float even there, so keep integers within 2^24, or to
  // values float holds exactly. Rank-1 operands lose their axis in the result: two vectors give
  // shape {} with 1*4 + 2*5 + 3*6 = 32, and a vector times a 2x2 matrix gives shape [2].
  runOpCases({
      {"linear is x times weight transposed plus bias",
       "tensor<fp32, [1, 2]> x",
       konst("w", "tensor<fp32, [3, 2]>", "[1, 0, 0, 1, 1, 1]") +
           konst("b", "tensor<fp32, [3]>", "[0x1p-1, 0, -1]") +
           "tensor<fp32, [1, 3]> y = linear(bias = b, weight = w, x = x);",
       "y",
       {{"x", {1, 2}, {1, 2}}},
       {{"y", {1, 3}, {1.5f, 2, 2}}}},
      {"linear over a rank-3 input without bias",
       "tensor<fp32, [2, 1, 2]> x",
       konst("w", "tensor<fp32, [1, 2]>", "[1, -1]") +
           "tensor<fp32, [2, 1, 1]> y = linear(weight = w, x = x);",
       "y",
       {{"x", {2, 1, 2}, {5, 2, 1, 4}}},
       {{"y", {2, 1, 1}, {3, -3}}}},
      {"linear over int32",
       "tensor<int32, [2, 2]> x",
       "tensor<int32, [3, 2]> w = const()[val = tensor<int32, [3, 2]>([1, 0, 0, 1, 100, -1])];\n"
       "tensor<int32, [3]> b = const()[val = tensor<int32, [3]>([0, 0, 7])];\n"
       "tensor<int32, [2, 3]> y = linear(bias = b, weight = w, x = x);",
       "y",
       {{"x", {2, 2}, {1000, 3, -2, 5}, MultiArrayDataType::int32}},
       {{"y", {2, 3}, {1000, 3, 100004, -2, 5, -198}}}},
      {"matmul",
       "tensor<fp32, [2, 3]> x",
       konst("k", "tensor<fp32, [3, 2]>", "[1, 0, 0, 1, 1, 1]") +
           "tensor<fp32, [2, 2]> y = matmul(transpose_x = bool(false), transpose_y = "
           "bool(false), x = x, y = k);",
       "y",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {{"y", {2, 2}, {4, 5, 10, 11}}}},
      {"matmul transpose_y",
       "tensor<fp32, [1, 2]> x",
       konst("k", "tensor<fp32, [3, 2]>", "[1, 0, 0, 1, 1, 1]") +
           "tensor<fp32, [1, 3]> y = matmul(transpose_y = bool(true), x = x, y = k);",
       "y",
       {{"x", {1, 2}, {1, 2}}},
       {{"y", {1, 3}, {1, 2, 3}}}},
      {"matmul transpose_x",
       "tensor<fp32, [2, 1]> x",
       konst("k", "tensor<fp32, [2, 2]>", "[1, 2, 3, 4]") +
           "tensor<fp32, [1, 2]> y = matmul(transpose_x = bool(true), x = x, y = k);",
       "y",
       {{"x", {2, 1}, {1, 1}}},
       {{"y", {1, 2}, {4, 6}}}},
      {"matmul broadcasts batch dims",
       "tensor<fp32, [2, 1, 2]> x, tensor<fp32, [2, 1]> z",
       "tensor<fp32, [2, 1, 1]> y = matmul(x = x, y = z);",
       "y",
       {{"x", {2, 1, 2}, {1, 2, 3, 4}}, {"z", {2, 1}, {1, 1}}},
       {{"y", {2, 1, 1}, {3, 7}}}},
      {"vector times vector is a scalar",
       "tensor<fp32, [3]> x, tensor<fp32, [3]> z",
       "fp32 y = matmul(x = x, y = z);",
       "y",
       {{"x", {3}, {1, 2, 3}}, {"z", {3}, {4, 5, 6}}},
       {{"y", {}, {32}}}},
      {"vector times matrix drops the axis",
       "tensor<fp32, [2]> x, tensor<fp32, [2, 2]> z",
       "tensor<fp32, [2]> y = matmul(x = x, y = z);",
       "y",
       {{"x", {2}, {1, 2}}, {"z", {2, 2}, {1, 2, 3, 4}}},
       {{"y", {2}, {7, 10}}}},
  });
}

// The one-dimensional rows vary one argument at a time over a fixed input and kernel. The longer
// rows then cover groups, batches, channel mixing and two or three spatial axes, where the order
// of the pad values and the side that gets the odd pad matter.
TEST(LinearOpsTests, ConvPaddingStridesDilationsGroups) {
  // The kernel is antisymmetric, so it shows whether it is applied unflipped: at the first valid
  // position 1*1 + 0*2 - 1*3 = -2, while a flipped kernel would give +2.
  const std::string kernel = konst("w", "tensor<fp32, [1, 1, 3]>", "[1, 0, -1]");
  // Builds a row from what differs between the one-dimensional cases. args is pasted directly
  // before "weight = w", so it must be empty or end with a comma and a space.
  auto conv1d = [&](const char *name, const std::string &args, int64_t outLength,
                    std::vector<float> out) {
    // outLength goes into the declared result type here and into the expected shape below, so the
    // program text and the check stay in step.
    const std::string outType = "tensor<fp32, [1, 1, " + std::to_string(outLength) + "]>";
    // The name is kept as a bare pointer in OpCase, so pass string literals or something else that
    // outlives the table.
    return OpCase{name,
                  "tensor<fp32, [1, 1, 5]> x",
                  kernel + outType + " y = conv(" + args + "weight = w, x = x);",
                  "y",
                  {{"x", {1, 1, 5}, {1, 2, 3, 4, 5}}},
                  {{"y", {1, 1, outLength}, out}}};
  };
  // Output length is (5 + pads - span) / stride + 1, rounded down in the division, where span is
  // dilation * 2 + 1. Stride 2 gives (5 - 3) / 2 + 1 = 2, and dilation 2 has span 5, leaving the
  // single value 1 - 5 = -4. With "same" the last position sees a zero on its right, hence 4 - 0 =
  // 4. A 2x2 kernel needs one pad per axis: "same" puts it at the end, so the top right is 3 + 0 =
  // 3, and "same_lower" at the start, so the top left is 0 + 1 = 1. In the depth row, pad lists
  // begin and end per axis, so the leading 1 adds a zero slice in front: 0 + 10*1 = 10, then 1 +
  // 10*5 = 51.
  runOpCases({
      conv1d("valid", "pad_type = string(\"valid\"), ", 3, {-2, -2, -2}),
      conv1d("default padding is valid", "", 3, {-2, -2, -2}),
      conv1d("same", "pad_type = string(\"same\"), ", 5, {-2, -2, -2, -2, 4}),
      conv1d("custom", "pad = tensor<int32, [2]>([1, 0]), pad_type = string(\"custom\"), ", 4,
             {-2, -2, -2, -2}),
      conv1d("stride 2", "strides = tensor<int32, [1]>([2]), ", 2, {-2, -2}),
      conv1d("dilation 2", "dilations = tensor<int32, [1]>([2]), ", 1, {-4}),
      {"depthwise groups with bias",
       "tensor<fp32, [1, 2, 3]> x",
       konst("w", "tensor<fp32, [2, 1, 1]>", "[2, 3]") +
           konst("b", "tensor<fp32, [2]>", "[1, -1]") +
           "tensor<fp32, [1, 2, 3]> y = conv(bias = b, groups = int32(2), weight = w, x = x);",
       "y",
       {{"x", {1, 2, 3}, {1, 2, 3, 10, 20, 30}}},
       {{"y", {1, 2, 3}, {3, 5, 7, 29, 59, 89}}}},
      {"depthwise kernel 3 with same padding over two batches",
       "tensor<fp32, [2, 2, 4]> x",
       konst("w", "tensor<fp32, [2, 1, 3]>", "[1, 2, 3, 0, 1, -1]") +
           konst("b", "tensor<fp32, [2]>", "[0.5, -1]") +
           "tensor<fp32, [2, 2, 4]> y = conv(bias = b, groups = int32(2), pad_type = "
           "string(\"same\"), weight = w, x = x);",
       "y",
       {{"x", {2, 2, 4}, {1, 2, 3, 4, 1, 0, 2, 0, 0, 0, 1, 0, 4, 3, 2, 1}}},
       {{"y", {2, 2, 4}, {8.5, 14.5, 20.5, 11.5, 0, -3, 1, -1, 0.5, 3.5, 2.5, 1.5, 0, 0, 0, 0}}}},
      {"pointwise over channels",
       "tensor<fp32, [1, 2, 1, 2]> x",
       konst("w", "tensor<fp32, [2, 2, 1, 1]>", "[1, 1, 1, -1]") +
           "tensor<fp32, [1, 2, 1, 2]> y = conv(weight = w, x = x);",
       "y",
       {{"x", {1, 2, 1, 2}, {1, 2, 3, 4}}},
       {{"y", {1, 2, 1, 2}, {4, 6, -2, -2}}}},
      {"2-D valid",
       "tensor<fp32, [1, 1, 3, 3]> x",
       konst("w", "tensor<fp32, [1, 1, 2, 2]>", "[1, 0, 0, 1]") +
           "tensor<fp32, [1, 1, 2, 2]> y = conv(weight = w, x = x);",
       "y",
       {{"x", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       {{"y", {1, 1, 2, 2}, {6, 8, 12, 14}}}},
      {"2-D same pads at the end",
       "tensor<fp32, [1, 1, 3, 3]> x",
       konst("w", "tensor<fp32, [1, 1, 2, 2]>", "[1, 0, 0, 1]") +
           "tensor<fp32, [1, 1, 3, 3]> y = conv(pad_type = string(\"same\"), weight = w, x = "
           "x);",
       "y",
       {{"x", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       {{"y", {1, 1, 3, 3}, {6, 8, 3, 12, 14, 6, 7, 8, 9}}}},
      {"2-D same_lower pads at the start",
       "tensor<fp32, [1, 1, 3, 3]> x",
       konst("w", "tensor<fp32, [1, 1, 2, 2]>", "[1, 0, 0, 1]") +
           "tensor<fp32, [1, 1, 3, 3]> y = conv(pad_type = string(\"same_lower\"), weight = w, "
           "x = x);",
       "y",
       {{"x", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       {{"y", {1, 1, 3, 3}, {1, 2, 3, 4, 6, 8, 7, 12, 14}}}},
      {"3-D with custom depth padding",
       "tensor<fp32, [1, 1, 2, 2, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 2, 1, 1]>", "[1, 10]") +
           "tensor<fp32, [1, 1, 2, 2, 2]> y = conv(pad = tensor<int32, [6]>([1, 0, 0, 0, 0, 0]), "
           "pad_type = string(\"custom\"), weight = w, x = x);",
       "y",
       {{"x", {1, 1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}},
       {{"y", {1, 1, 2, 2, 2}, {10, 20, 30, 40, 51, 62, 73, 84}}}},
      {"3-D valid over the whole volume with bias",
       "tensor<fp32, [1, 1, 2, 2, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 2, 2, 2]>", "[1, 1, 1, 1, 1, 1, 1, 1]") +
           konst("b", "tensor<fp32, [1]>", "[0x1p-1]") +
           "tensor<fp32, [1, 1, 1, 1, 1]> y = conv(bias = b, weight = w, x = x);",
       "y",
       {{"x", {1, 1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}},
       {{"y", {1, 1, 1, 1, 1}, {36.5f}}}},
  });
}

// Here each input element adds a scaled copy of the kernel to the output, so the rows look at
// where copies land, where they add up and what padding takes away.
TEST(LinearOpsTests, ConvTranspose) {
  // With a kernel of ones the output shows directly which inputs reach each position.
  const std::string kernel = konst("w", "tensor<fp32, [1, 1, 2]>", "[1, 1]");
  // Unpadded length is (in - 1) * stride + kernel: 6 for stride 2 and 4 for stride 1, where
  // neighbours add up to 1, 1+2, 2+3, 3. Padding removes output instead of adding input: the full
  // result 1, 3, 6, 5, 3 loses one value at each end and becomes 3, 6, 5. In the two-channel row
  // the first weight axis runs over the input channels, so 1*1 + 2*10 + 0.5 = 21.5.
  runOpCases({
      {"stride 2 scatters without overlap",
       "tensor<fp32, [1, 1, 3]> x",
       kernel + "tensor<fp32, [1, 1, 6]> y = conv_transpose(strides = tensor<int32, [1]>([2]), "
                "weight = w, x = x);",
       "y",
       {{"x", {1, 1, 3}, {1, 2, 3}}},
       {{"y", {1, 1, 6}, {1, 1, 2, 2, 3, 3}}}},
      {"stride 1 overlaps",
       "tensor<fp32, [1, 1, 3]> x",
       kernel + "tensor<fp32, [1, 1, 4]> y = conv_transpose(weight = w, x = x);",
       "y",
       {{"x", {1, 1, 3}, {1, 2, 3}}},
       {{"y", {1, 1, 4}, {1, 3, 5, 3}}}},
      {"custom padding trims both ends",
       "tensor<fp32, [1, 1, 3]> x",
       konst("w", "tensor<fp32, [1, 1, 3]>", "[1, 1, 1]") +
           "tensor<fp32, [1, 1, 3]> y = conv_transpose(pad = tensor<int32, [2]>([1, 1]), pad_type "
           "= string(\"custom\"), weight = w, x = x);",
       "y",
       {{"x", {1, 1, 3}, {1, 2, 3}}},
       {{"y", {1, 1, 3}, {3, 6, 5}}}},
      {"weight is [in, out]",
       "tensor<fp32, [1, 2, 2]> x",
       konst("w", "tensor<fp32, [2, 1, 1]>", "[1, 2]") +
           konst("b", "tensor<fp32, [1]>", "[0x1p-1]") +
           "tensor<fp32, [1, 1, 2]> y = conv_transpose(bias = b, weight = w, x = x);",
       "y",
       {{"x", {1, 2, 2}, {1, 2, 10, 20}}},
       {{"y", {1, 1, 2}, {21.5f, 42.5f}}}},
      {"3-D scatters along depth",
       "tensor<fp32, [1, 1, 1, 1, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 2, 1, 1]>", "[1, 3]") +
           "tensor<fp32, [1, 1, 2, 1, 2]> y = conv_transpose(weight = w, x = x);",
       "y",
       {{"x", {1, 1, 1, 1, 2}, {1, 2}}},
       {{"y", {1, 1, 2, 1, 2}, {1, 2, 3, 6}}}},
  });
}

// The expected values here come from softmax, sigmoid and tanh, so they are rounded decimals, and
// the attention row widens the tolerance to 1e-4.
TEST(LinearOpsTests, AttentionAndLstm) {
  // The four weight rows and bias entries belong to the input, forget, output and cell parts in
  // that order. The zeros leave the input and output gates at sigmoid(0) = 0.5, the bias of 100
  // holds the forget gate at practically 1, and only the cell candidate sees x, as tanh(x). Zero
  // recurrent weights remove the influence of the previous h. Another gate order would therefore
  // change the results.
  const std::string lstmWeights = konst("wi", "tensor<fp32, [4, 1]>", "[0, 0, 0, 1]") +
                                  konst("wh", "tensor<fp32, [4, 1]>", "[0, 0, 0, 0]") +
                                  konst("b", "tensor<fp32, [4]>", "[0, 100, 0, 0]") +
                                  konst("h0", "tensor<fp32, [1, 1]>", "[0]");
  // Attention scores are 1/sqrt(2) and 0, giving softmax weights of about 0.6698 and 0.3302 and a
  // result near 13.3024; a false mask entry drops its key, leaving 10. In the lstm, c is
  // 0.5*tanh(0.5) = 0.2311, then 0.2311 + 0.5*tanh(1) = 0.6119, and h is 0.5*tanh(c). The backward
  // pass reads 1.0 first, so its final h sits at time 0 of s, in the second column. Both
  // directions end with the same c because the kept terms simply add up.
  runOpCases({
      {"scaled dot product attention",
       "tensor<fp32, [1, 1, 2]> q",
       konst("k", "tensor<fp32, [1, 2, 2]>", "[1, 0, 0, 1]") +
           konst("v", "tensor<fp32, [1, 2, 1]>", "[10, 20]") +
           konst("m", "tensor<bool, [1, 1, 2]>", "[true, false]") +
           "tensor<fp32, [1, 1, 1]> y = scaled_dot_product_attention(key = k, query = q, value = "
           "v);\n"
           "tensor<fp32, [1, 1, 1]> z = scaled_dot_product_attention(attn_mask = m, key = k, "
           "query = q, value = v);",
       "y, z",
       {{"q", {1, 1, 2}, {1, 0}}},
       {{"y", {1, 1, 1}, {13.302385f}}, {"z", {1, 1, 1}, {10}}},
       1e-4f},
      {"lstm gate order is input, forget, output, cell",
       "tensor<fp32, [2, 1, 1]> x",
       lstmWeights +
           "tensor<fp32, [2, 1, 1]> s, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = "
           "lstm(bias = b, direction = string(\"forward\"), initial_c = h0, initial_h = h0, "
           "output_sequence = bool(true), weight_hh = wh, weight_ih = wi, x = x);",
       "s, h, c",
       {{"x", {2, 1, 1}, {0.5f, 1.0f}}},
       {{"s", {2, 1, 1}, {0.1135163f, 0.2727160f}},
        {"h", {1, 1}, {0.2727160f}},
        {"c", {1, 1}, {0.6118557f}}}},
      {"bidirectional lstm",
       "tensor<fp32, [2, 1, 1]> x",
       lstmWeights + konst("h2", "tensor<fp32, [1, 2]>", "[0, 0]") +
           "tensor<fp32, [2, 1, 2]> s, tensor<fp32, [1, 2]> h, tensor<fp32, [1, 2]> c = "
           "lstm(bias = b, bias_back = b, direction = string(\"bidirectional\"), initial_c = h2, "
           "initial_h = h2, output_sequence = bool(true), weight_hh = wh, weight_hh_back = wh, "
           "weight_ih = wi, weight_ih_back = wi, x = x);",
       "s, h, c",
       {{"x", {2, 1, 1}, {0.5f, 1.0f}}},
       {{"s", {2, 1, 2}, {0.1135163f, 0.2727160f, 0.2727160f, 0.1816997f}},
        {"h", {1, 2}, {0.2727160f, 0.2727160f}},
        {"c", {1, 2}, {0.6118557f, 0.6118557f}}}},
  });
}

// Each row is well-formed text whose shapes or values don't fit together. Loading and prediction
// run in the same try block, so an error from either one satisfies a row.
TEST(LinearOpsTests, RefusesBadGeometry) {
  // The last field is matched as a substring of the error message, so rewording a message in the
  // runtime can break a row. The oversized kernel would leave 2 - 3 + 1 = 0 positions, hence
  // "empty". The transposed bias row has 2 groups of 1 output channel each and so needs 2 values.
  // In the final row 2^30 * 2 = 2^31 is one more than int32 can hold, and 2^30 survives the float
  // feed exactly.
  runFailCases({
      {"linear weight does not fit",
       "tensor<fp32, [1, 3]> x",
       konst("w", "tensor<fp32, [2, 2]>", "[1, 2, 3, 4]") +
           "tensor<fp32, [1, 2]> y = linear(weight = w, x = x);",
       "y",
       {{"x", {1, 3}, {1, 2, 3}}},
       "does not fit"},
      {"matmul inner sizes",
       "tensor<fp32, [2, 3]> x, tensor<fp32, [2, 3]> z",
       "tensor<fp32, [2, 3]> y = matmul(x = x, y = z);",
       "y",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"z", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       "inner sizes"},
      {"kernel larger than the input",
       "tensor<fp32, [1, 1, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 3]>", "[1, 1, 1]") +
           "tensor<fp32, [1, 1, 1]> y = conv(weight = w, x = x);",
       "y",
       {{"x", {1, 1, 2}, {1, 2}}},
       "empty"},
      {"groups that do not divide",
       "tensor<fp32, [1, 3, 2]> x",
       konst("w", "tensor<fp32, [2, 1, 1]>", "[1, 1]") +
           "tensor<fp32, [1, 2, 2]> y = conv(groups = int32(2), weight = w, x = x);",
       "y",
       {{"x", {1, 3, 2}, {1, 2, 3, 4, 5, 6}}},
       "groups"},
      {"conv weight of another rank",
       "tensor<fp32, [1, 1, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 1, 1]>", "[1]") +
           "tensor<fp32, [1, 1, 2]> y = conv(weight = w, x = x);",
       "y",
       {{"x", {1, 1, 2}, {1, 2}}},
       "needs x [N, C, ...] and a weight of the same rank"},
      {"conv bias of another length",
       "tensor<fp32, [1, 1, 2]> x",
       konst("w", "tensor<fp32, [2, 1, 1]>", "[1, 1]") +
           konst("b", "tensor<fp32, [3]>", "[1, 2, 3]") +
           "tensor<fp32, [1, 2, 2]> y = conv(bias = b, weight = w, x = x);",
       "y",
       {{"x", {1, 1, 2}, {1, 2}}},
       "bias must hold 2 values"},
      {"conv_transpose weight for other input channels",
       "tensor<fp32, [1, 2, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 1]>", "[1]") +
           "tensor<fp32, [1, 1, 2]> y = conv_transpose(weight = w, x = x);",
       "y",
       {{"x", {1, 2, 2}, {1, 2, 3, 4}}},
       "weight of shape [1, 1, 1] with 1 groups does not fit x of shape [1, 2, 2]"},
      {"conv_transpose bias of another length",
       "tensor<fp32, [1, 2, 2]> x",
       konst("w", "tensor<fp32, [2, 1, 1]>", "[1, 1]") + konst("b", "tensor<fp32, [1]>", "[1]") +
           "tensor<fp32, [1, 2, 2]> y = conv_transpose(bias = b, groups = int32(2), weight = w, x "
           "= x);",
       "y",
       {{"x", {1, 2, 2}, {1, 2, 3, 4}}},
       "bias must hold 2 values"},
      {"int32 linear overflows",
       "tensor<int32, [1, 1]> x",
       "tensor<int32, [1, 1]> y = linear(weight = tensor<int32, [1, 1]>([2]), x = x);",
       "y",
       {{"x", {1, 1}, {1073741824}, MultiArrayDataType::int32}},
       "int32 result overflows"},
  });
}

} // namespace
} // namespace vkl::mlrt::tests
