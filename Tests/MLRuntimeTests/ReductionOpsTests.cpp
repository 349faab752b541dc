/*
 * Checks the arithmetic of reductions, softmax, normalisations, pooling, cumsum and topk by
 * running small MIL programs written out as text. Each table row gives a case name, the input
 * declarations, the program body, the names of its outputs, the input values and the expected
 * outputs with their shapes, in that order; some rows add a tolerance. Tables for runOpCases end
 * in values worked out by hand, while those for runFailCases end in the error text the program
 * should give. Rows share no state, so one can be added or removed alone, but the shapes in the
 * program text and in the value lists must be kept in step.
 */
#include "MilTestSupport.hpp"

namespace vkl::mlrt::tests {
namespace reduction_ops_tests {
namespace {

// Spells one MIL constant as a line of program text, so that several can be joined with + in front
// of an op that names them. The values go in verbatim, so the caller writes the brackets: ("g",
// "tensor<fp32, [1]>", "[1]") ends in val = tensor<fp32, [1]>([1]).
std::string konst(const std::string &name, const std::string &type, const std::string &values) {
  return type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "(" +
         values + ")];\n";
}

// Read in row-major order as [2, 3], the rows are 1 2 3 and 4 5 6, which is the layout the
// expected values below rely on.
const std::vector<float> k1to6 = {1, 2, 3, 4, 5, 6};

// Axes may be negative, and leaving them out reduces over all of them, which gives a rank-0 result
// written with the empty shape {}. Where keep_dims is omitted, the declared output type shows that
// the reduced axis is dropped.
TEST(ReductionOpsTests, ReductionsOverAxes) {
  // Over axes 0 and 2 of a [2, 2, 2] input, the first result takes 1 + 2 + 5 + 6 = 14 and the
  // second 3 + 4 + 7 + 8 = 22, so a reduction that merged neighbouring axes would fail. For [3,
  // -4] the l2 norm is sqrt(9 + 16) = 5 and log-sum-exp is 3 + ln(1 + e^-7), about 3.00091. In the
  // tie case, row 1 3 3 2 has its maximum at 1 and 2 and gives 1, while row 0 -1 5 -1 has its
  // minimum at 1 and 3 and gives 1.
  runOpCases({
      {"sum over an axis",
       "tensor<fp32, [2, 3]> x",
       "tensor<fp32, [2]> y = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = "
       "bool(false), x = x);\n"
       "tensor<fp32, [2, 1]> k = reduce_sum(axes = tensor<int32, [1]>([-1]), keep_dims = "
       "bool(true), x = x);",
       "y, k",
       {{"x", {2, 3}, k1to6}},
       {{"y", {2}, {6, 15}}, {"k", {2, 1}, {6, 15}}}},
      {"mean over the first axis",
       "tensor<fp32, [2, 3]> x",
       "tensor<fp32, [3]> y = reduce_mean(axes = tensor<int32, [1]>([0]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {3}, {2.5f, 3.5f, 4.5f}}}},
      {"max over every axis gives rank 0",
       "tensor<fp32, [2, 3]> x",
       "fp32 y = reduce_max(x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {}, {6}}}},
      {"axes apart from each other",
       "tensor<fp32, [2, 2, 2]> x",
       "tensor<fp32, [2]> y = reduce_sum(axes = tensor<int32, [2]>([0, 2]), x = x);",
       "y",
       {{"x", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}},
       {{"y", {2}, {14, 22}}}},
      {"norms, product and log-sum-exp",
       "tensor<fp32, [2]> x",
       "fp32 a = reduce_l2_norm(axes = tensor<int32, [1]>([0]), x = x);\n"
       "fp32 b = reduce_l1_norm(axes = tensor<int32, [1]>([0]), x = x);\n"
       "fp32 c = reduce_prod(axes = tensor<int32, [1]>([0]), x = x);\n"
       "fp32 d = reduce_sum_square(axes = tensor<int32, [1]>([0]), x = x);\n"
       "fp32 e = reduce_log_sum_exp(axes = tensor<int32, [1]>([0]), x = x);\n"
       "fp32 f = reduce_min(axes = tensor<int32, [1]>([0]), x = x);",
       "a, b, c, d, e, f",
       {{"x", {2}, {3, -4}}},
       {{"a", {}, {5}},
        {"b", {}, {7}},
        {"c", {}, {-12}},
        {"d", {}, {25}},
        {"e", {}, {3.0009112f}},
        {"f", {}, {-4}}},
       1e-5f},
      {"argmax and argmin take the first of ties",
       "tensor<fp32, [2, 4]> x",
       "tensor<int32, [2]> a = reduce_argmax(axis = int32(-1), x = x);\n"
       "tensor<int32, [2, 1]> b = reduce_argmin(axis = int32(1), keep_dims = bool(true), x = x);",
       "a, b",
       {{"x", {2, 4}, {1, 3, 3, 2, 0, -1, 5, -1}}},
       {{"a", {2}, {1, 2}}, {"b", {2, 1}, {0, 1}}}},
  });
}

// Softmax must not take exp of its raw input: e^1000 overflows fp32, yet the row 1000, 1000 has to
// come out as two halves. The norms leave out epsilon, gamma or beta in some cases, which pins the
// defaults as well as the formula.
TEST(ReductionOpsTests, SoftmaxAndNorms) {
  // The input 1.0986123 is ln 3, so that row gives 1/4 and 3/4. For layer_norm of 1 2 3 4 the mean
  // is 2.5 and the variance 1.25, so the last element is 1.5 / sqrt(1.25 + 1e-5) = 1.3416354, and
  // gamma 2 with beta 1 makes it 3.6832708. Over the leading axis each column has variance 1,
  // hence 1 / sqrt(1.00001) = 0.999995. In batch_norm the second channel's 4 becomes (4 - 3) / 1 *
  // 2 + 1 = 3. The fp16 case ends in tolerance 0 because a wrongly rounded epsilon shifts the
  // result only slightly.
  runOpCases({
      {"softmax on the last axis",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2, 2]> y = softmax(axis = int32(-1), x = x);",
       "y",
       {{"x", {2, 2}, {0, 1.0986123f, 1000, 1000}}},
       {{"y", {2, 2}, {0.25f, 0.75f, 0.5f, 0.5f}}}},
      {"softmax on the first axis",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2, 2]> y = softmax(axis = int32(0), x = x);",
       "y",
       {{"x", {2, 2}, {0, 5, 0, 5}}},
       {{"y", {2, 2}, {0.5f, 0.5f, 0.5f, 0.5f}}}},
      {"layer_norm on the last axis with gamma and beta",
       "tensor<fp32, [1, 4]> x",
       konst("g", "tensor<fp32, [4]>", "[1, 1, 2, 2]") +
           konst("b", "tensor<fp32, [4]>", "[0, 0, 0, 1]") +
           "tensor<fp32, [1, 4]> y = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, "
           "epsilon = fp32(0x1.4f8b58p-17), gamma = g, x = x);\n"
           "tensor<fp32, [1, 4]> z = layer_norm(axes = tensor<int32, [1]>([-1]), x = x);",
       "y, z",
       {{"x", {1, 4}, {1, 2, 3, 4}}},
       {{"y", {1, 4}, {-1.3416354f, -0.4472118f, 0.8944236f, 3.6832708f}},
        {"z", {1, 4}, {-1.3416354f, -0.4472118f, 0.4472118f, 1.3416354f}}}},
      {"layer_norm over a leading axis",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2, 2]> y = layer_norm(axes = tensor<int32, [1]>([0]), x = x);",
       "y",
       {{"x", {2, 2}, {1, 2, 3, 4}}},
       {{"y", {2, 2}, {-0.999995f, -0.999995f, 0.999995f, 0.999995f}}}},
      {"batch_norm per channel",
       "tensor<fp32, [1, 2, 2]> x",
       konst("m", "tensor<fp32, [2]>", "[1, 3]") + konst("v", "tensor<fp32, [2]>", "[4, 1]") +
           konst("g", "tensor<fp32, [2]>", "[1, 2]") + konst("b", "tensor<fp32, [2]>", "[0, 1]") +
           "tensor<fp32, [1, 2, 2]> y = batch_norm(beta = b, epsilon = fp32(0x0p+0), gamma = g, "
           "mean = m, variance = v, x = x);",
       "y",
       {{"x", {1, 2, 2}, {1, 2, 3, 4}}},
       {{"y", {1, 2, 2}, {0, 0.5f, 1, 3}}}},
      {"instance_norm",
       "tensor<fp32, [1, 1, 2]> x",
       konst("g", "tensor<fp32, [1]>", "[1]") + konst("b", "tensor<fp32, [1]>", "[0]") +
           "tensor<fp32, [1, 1, 2]> y = instance_norm(beta = b, gamma = g, x = x);",
       "y",
       {{"x", {1, 1, 2}, {1, 3}}},
       {{"y", {1, 1, 2}, {-0.999995f, 0.999995f}}}},
      // fp16(1e-5) = 1.0013580322265625e-05: 2^-9 / sqrt of it rounds to 0.6171875, where the
      // fp32 epsilon gives 0.61767578125; the spread of [0, 2^-9] then normalises to ±0.294921875
      // (±0.295166015625 with the fp32 epsilon).
      {"fp16 norms take their default epsilon as an fp16 value",
       "tensor<fp16, [1, 1, 2]> x",
       konst("m", "tensor<fp16, [1]>", "[0x0p+0]") + konst("v", "tensor<fp16, [1]>", "[0x0p+0]") +
           "tensor<fp16, [1, 1, 2]> b = batch_norm(mean = m, variance = v, x = x);\n"
           "tensor<fp16, [1, 1, 2]> i = instance_norm(x = x);\n"
           "tensor<fp16, [1, 1, 2]> l = layer_norm(axes = tensor<int32, [1]>([-1]), x = x);",
       "b, i, l",
       {{"x", {1, 1, 2}, {0, 0.001953125f}}},
       {{"b", {1, 1, 2}, {0, 0.6171875f}},
        {"i", {1, 1, 2}, {-0.294921875f, 0.294921875f}},
        {"l", {1, 1, 2}, {-0.294921875f, 0.294921875f}}},
       0},
  });
}

// An average pool needs a rule for its divisor as well as its window, so the cases tell padding
// that is counted apart from padding that is excluded, and a full window from one that ceil_mode
// lets run past the end.
TEST(ReductionOpsTests, Pooling) {
  // Same padding with kernel 3 puts one zero on each side of 3 6 9: the first average is (0 + 3 +
  // 6) / 3 = 3 when padding counts and (3 + 6) / 2 = 4.5 when it does not. With ceil_mode, length
  // 5, kernel 2 and stride 2 give three windows instead of two, and the last holds only the 5. A
  // depth kernel of 2 needs one element of padding, which goes at the end: the first depth
  // averages 1 and 5 to 3, the second averages 5 and a zero to 2.5.
  runOpCases({
      {"max_pool with stride",
       "tensor<fp32, [1, 1, 4]> x",
       "tensor<fp32, [1, 1, 2]> y = max_pool(kernel_sizes = tensor<int32, [1]>([2]), pad_type = "
       "string(\"valid\"), strides = tensor<int32, [1]>([2]), x = x);",
       "y",
       {{"x", {1, 1, 4}, {1, 3, 2, 4}}},
       {{"y", {1, 1, 2}, {3, 4}}}},
      {"avg_pool same counts padding unless excluded",
       "tensor<fp32, [1, 1, 3]> x",
       "tensor<fp32, [1, 1, 3]> a = avg_pool(kernel_sizes = tensor<int32, [1]>([3]), pad_type = "
       "string(\"same\"), x = x);\n"
       "tensor<fp32, [1, 1, 3]> b = avg_pool(exclude_padding_from_average = bool(true), "
       "kernel_sizes = tensor<int32, [1]>([3]), pad_type = string(\"same\"), x = x);",
       "a, b",
       {{"x", {1, 1, 3}, {3, 6, 9}}},
       {{"a", {1, 1, 3}, {3, 6, 5}}, {"b", {1, 1, 3}, {4.5f, 6, 7.5f}}}},
      {"2-D max_pool",
       "tensor<fp32, [1, 1, 2, 2]> x",
       "tensor<fp32, [1, 1, 1, 1]> y = max_pool(kernel_sizes = tensor<int32, [2]>([2, 2]), "
       "pad_type = string(\"valid\"), x = x);",
       "y",
       {{"x", {1, 1, 2, 2}, {1, 4, 3, 2}}},
       {{"y", {1, 1, 1, 1}, {4}}}},
      {"ceil_mode keeps a partial last window",
       "tensor<fp32, [1, 1, 5]> x",
       "tensor<fp32, [1, 1, 3]> m = max_pool(ceil_mode = bool(true), kernel_sizes = "
       "tensor<int32, [1]>([2]), pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), "
       "x = x);\n"
       "tensor<fp32, [1, 1, 3]> a = avg_pool(ceil_mode = bool(true), "
       "exclude_padding_from_average = bool(true), kernel_sizes = "
       "tensor<int32, [1]>([2]), pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), "
       "x = x);",
       "m, a",
       {{"x", {1, 1, 5}, {1, 3, 2, 4, 5}}},
       {{"m", {1, 1, 3}, {3, 4, 5}}, {"a", {1, 1, 3}, {2, 3, 5}}}},
      {"3-D pools, same padding at the end of depth",
       "tensor<fp32, [1, 1, 2, 2, 2]> x",
       "tensor<fp32, [1, 1, 1, 1, 1]> m = max_pool(kernel_sizes = tensor<int32, [3]>([2, 2, 2]), "
       "pad_type = string(\"valid\"), x = x);\n"
       "tensor<fp32, [1, 1, 1, 1, 1]> a = avg_pool(kernel_sizes = tensor<int32, [3]>([2, 2, 2]), "
       "pad_type = string(\"valid\"), x = x);\n"
       "tensor<fp32, [1, 1, 2, 2, 2]> s = avg_pool(kernel_sizes = tensor<int32, [3]>([2, 1, 1]), "
       "pad_type = string(\"same\"), x = x);",
       "m, a, s",
       {{"x", {1, 1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}},
       {{"m", {1, 1, 1, 1, 1}, {8}},
        {"a", {1, 1, 1, 1, 1}, {4.5f}},
        {"s", {1, 1, 2, 2, 2}, {3, 4, 5, 6, 2.5f, 3, 3.5f, 4}}}},
  });
}

// These programs must be refused rather than answered with a guessed divisor or window count, and
// the message has to name the reason.
TEST(ReductionOpsTests, RefusesUnknownPoolingDivisors) {
  // In the first case the third window covers positions 4 and 5 of a length-5 input, so its
  // average could be 5 / 1 or 5 / 2; the same pool is accepted in the Pooling test, where padding
  // is excluded. In the second, padding (1, 0) makes the length 6, which kernel 2 and stride 2
  // divide evenly, so the uneven pair alone is the cause for refusal.
  runFailCases({
      {"ceil-mode average counting positions past the padded input",
       "tensor<fp32, [1, 1, 5]> x",
       "tensor<fp32, [1, 1, 3]> a = avg_pool(ceil_mode = bool(true), kernel_sizes = "
       "tensor<int32, [1]>([2]), pad_type = string(\"valid\"), strides = tensor<int32, "
       "[1]>([2]), x = x);",
       "a",
       {{"x", {1, 1, 5}, {1, 3, 2, 4, 5}}},
       "past the padded input is not supported"},
      {"ceil mode with uneven padding",
       "tensor<fp32, [1, 1, 5]> x",
       "tensor<fp32, [1, 1, 3]> m = max_pool(ceil_mode = bool(true), kernel_sizes = "
       "tensor<int32, [1]>([2]), pad = tensor<int32, [2]>([1, 0]), pad_type = "
       "string(\"custom\"), strides = tensor<int32, [1]>([2]), x = x);",
       "m",
       {{"x", {1, 1, 5}, {1, 3, 2, 4, 5}}},
       "ceil_mode needs symmetric padding, got (1, 0)"},
  });
}

// Exclusive leaves the element itself out of its sum and reverse sums from the far end; the case
// with both checks that they combine. Topk returns values together with their indices, and equal
// values must come in index order to keep the result deterministic.
TEST(ReductionOpsTests, CumsumAndTopk) {
  // For 1 2 3, exclusive and reverse together give 2 + 3 = 5, then 3, then the empty sum 0. In 1 5
  // 3 5 2 the two largest are the fives at 1 and 3, and ascending order picks 1 and 2 at indices 0
  // and 4.
  runOpCases({
      {"cumsum modes",
       "tensor<fp32, [3]> x",
       "tensor<fp32, [3]> a = cumsum(axis = int32(0), x = x);\n"
       "tensor<fp32, [3]> b = cumsum(axis = int32(0), exclusive = bool(true), x = x);\n"
       "tensor<fp32, [3]> c = cumsum(axis = int32(0), reverse = bool(true), x = x);\n"
       "tensor<fp32, [3]> d = cumsum(axis = int32(-1), exclusive = bool(true), reverse = "
       "bool(true), x = x);",
       "a, b, c, d",
       {{"x", {3}, {1, 2, 3}}},
       {{"a", {3}, {1, 3, 6}},
        {"b", {3}, {0, 1, 3}},
        {"c", {3}, {6, 5, 3}},
        {"d", {3}, {5, 3, 0}}}},
      {"cumsum along axis 1",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2, 2]> a = cumsum(axis = int32(1), x = x);",
       "a",
       {{"x", {2, 2}, {1, 2, 3, 4}}},
       {{"a", {2, 2}, {1, 3, 3, 7}}}},
      {"topk largest, ties by index",
       "tensor<fp32, [5]> x",
       "tensor<fp32, [2]> v, tensor<int32, [2]> i = topk(axis = int32(-1), k = int32(2), x = x);\n"
       "tensor<fp32, [2]> w, tensor<int32, [2]> j = topk(ascending = bool(true), k = int32(2), x "
       "= x);",
       "v, i, w, j",
       {{"x", {5}, {1, 5, 3, 5, 2}}},
       {{"v", {2}, {5, 5}}, {"i", {2}, {1, 3}}, {"w", {2}, {1, 2}}, {"j", {2}, {0, 4}}}},
  });
}

} // namespace
} // namespace reduction_ops_tests
} // namespace vkl::mlrt::tests
