/*
 * Runs small MIL programs through elementwise ops and compares the outputs with known numbers.
 * Cases list the inputs, statements, output names and expected values, and shared runners load and
 * execute them. Beyond plain results the tests fix the numeric rules: broadcasting, floor
 * division, rounding of fp16 after each op, truncating casts and formulas that stay finite for
 * large inputs. A final group lists programs or inputs that must end in an error.
 */
#include "MilTestSupport.hpp"

#include <limits>

namespace vkl::mlrt::tests {
namespace {

// Expected where fp32 divides a nonzero number by zero and where a result is too large for fp16.
const float kInf = std::numeric_limits<float>::infinity();
// Expected for 0 / 0. NaN compares unequal even to itself, so a plain == on the outputs could not
// check this value.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Shapes are aligned at their last axis, and an axis that is missing or has length 1 is repeated.
// So z of shape [2] meets the last axis of [2, 2, 2] and turns the pair (1, 5) into (3, 6), while
// [2, 1] times [1, 3] stretches both operands into a [2, 3] result.
TEST(ElementwiseOpsTests, BinaryArithmeticBroadcasts) {
  // The quotient rounds down and the remainder takes the divisor's sign: 7 / -3 is about -2.33, so
  // q = -3 and r = 7 - (-3 * -3) = -2. C++ integer division truncates and would give -2 and 1,
  // which is why int32 repeats the same numbers as fp32. Division by zero is an ordinary result
  // for floats, whereas for integers it is one of the refused cases further down.
  runOpCases({
      {"add row vector to matrix",
       "tensor<fp32, [2, 3]> x",
       "tensor<fp32, [2, 3]> y = add(x = x, y = tensor<fp32, [3]>([10, 20, 30]));",
       "y",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {{"y", {2, 3}, {11, 22, 33, 14, 25, 36}}}},
      {"rank-0 operand",
       "tensor<fp32, [3]> x",
       "tensor<fp32, [3]> y = sub(x = x, y = fp32(0x1.8p+0));",
       "y",
       {{"x", {3}, {1, 2, 3}}},
       {{"y", {3}, {-0.5f, 0.5f, 1.5f}}}},
      {"both operands stretch",
       "tensor<fp32, [2, 1]> x",
       "tensor<fp32, [1, 3]> k = const()[name = string(\"k\"), val = tensor<fp32, [1, 3]>([1, 2, "
       "4])];\n tensor<fp32, [2, 3]> y = mul(x = x, y = k);",
       "y",
       {{"x", {2, 1}, {2, 3}}},
       {{"y", {2, 3}, {2, 4, 8, 3, 6, 12}}}},
      {"missing leading axes",
       "tensor<fp32, [2, 2, 2]> x, tensor<fp32, [2]> z",
       "tensor<fp32, [2, 2, 2]> y = maximum(x = x, y = z);",
       "y",
       {{"x", {2, 2, 2}, {1, 5, 2, 6, 3, 7, 4, 8}}, {"z", {2}, {3, 6}}},
       {{"y", {2, 2, 2}, {3, 6, 3, 6, 3, 7, 4, 8}}}},
      {"division by zero",
       "tensor<fp32, [3]> x",
       "tensor<fp32, [3]> y = real_div(x = x, y = tensor<fp32, [3]>([0, 0, 0]));",
       "y",
       {{"x", {3}, {1, -1, 0}}},
       {{"y", {3}, {kInf, -kInf, kNaN}}}},
      {"floor_div and mod round toward minus infinity",
       "tensor<fp32, [3]> x",
       "tensor<fp32, [3]> q = floor_div(x = x, y = tensor<fp32, [3]>([2, 2, -3]));\n"
       "tensor<fp32, [3]> r = mod(x = x, y = tensor<fp32, [3]>([3, 3, -3]));",
       "q, r",
       {{"x", {3}, {7, -7, 7}}},
       {{"q", {3}, {3, -4, -3}}, {"r", {3}, {1, 2, -2}}}},
      {"int32 floor_div and mod",
       "tensor<int32, [3]> x",
       "tensor<int32, [3]> q = floor_div(x = x, y = tensor<int32, [3]>([2, 2, -3]));\n"
       "tensor<int32, [3]> r = mod(x = x, y = tensor<int32, [3]>([3, 3, -3]));",
       "q, r",
       {{"x", {3}, {7, -7, 7}, MultiArrayDataType::int32}},
       {{"q", {3}, {3, -4, -3}}, {"r", {3}, {1, 2, -2}}}},
      {"pow and minimum",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [2]> p = pow(x = x, y = tensor<fp32, [2]>([3, 2]));\n"
       "tensor<fp32, [2]> m = minimum(x = x, y = tensor<fp32, [2]>([5, 1]));",
       "p, m",
       {{"x", {2}, {2, 3}}},
       {{"p", {2}, {8, 9}}, {"m", {2}, {2, 1}}}},
  });
}

// An fp16 number has 11 significant bits, so above 2048 only even integers exist. 2049 lies
// halfway between 2048 and 2050 and goes to 2048, whose last significand bit is even. The largest
// finite value is 65504, so 70000 becomes infinity.
TEST(ElementwiseOpsTests, Fp16ValuesRoundAfterEveryOp) {
  // The closing 0 demands exact results, because a tolerance could hide the very rounding being
  // tested. In the second case the same sum is computed twice: fp16 gives 2048 and fp32 gives
  // 2049. In the third, 65504 * 2 = 131008 overflows.
  runOpCases({
      {"cast rounds to nearest even half",
       "tensor<fp32, [4]> x",
       "tensor<fp16, [4]> h = cast(dtype = string(\"fp16\"), x = x);\n"
       "tensor<fp32, [4]> y = cast(dtype = string(\"fp32\"), x = h);",
       "y",
       {{"x", {4}, {1, 2049, 0.1f, 70000}}},
       {{"y", {4}, {1, 2048, 0.0999755859375f, kInf}}},
       0},
      {"fp16 sum rounds, fp32 sum does not",
       "tensor<fp16, [1]> x, tensor<fp32, [1]> z",
       "tensor<fp16, [1]> y = add(x = x, y = fp16(0x1p+0));\n"
       "tensor<fp32, [1]> w = add(x = z, y = fp32(0x1p+0));",
       "y, w",
       {{"x", {1}, {2048}}, {"z", {1}, {2048}}},
       {{"y", {1}, {2048}}, {"w", {1}, {2049}}},
       0},
      {"fp16 overflow becomes infinity",
       "tensor<fp16, [1]> x",
       "tensor<fp16, [1]> y = mul(x = x, y = fp16(0x1p+1));",
       "y",
       {{"x", {1}, {65504}}},
       {{"y", {1}, {kInf}}},
       0},
  });
}

// 2048 + 1 rounds back to 2048 in fp16, so minus 2048 gives exactly 0; an op whose result is
// not rounded before the next reads it would give 1. One chain per op family.
TEST(ElementwiseOpsTests, Fp16ResultsRoundBeforeTheNextOpReadsThem) {
  // Both constants hold two ones, so each product sums its inputs: 2048 + 1. They differ in shape
  // because matmul needs a [2, 1] right operand, while linear takes its weight as [outputs,
  // inputs], here [1, 2].
  const std::string weights =
      "tensor<fp16, [2, 1]> w = const()[name = string(\"w\"), val = tensor<fp16, [2, 1]>([0x1p+0, "
      "0x1p+0])];\n"
      "tensor<fp16, [1, 2]> v = const()[name = string(\"v\"), val = tensor<fp16, [1, 2]>([0x1p+0, "
      "0x1p+0])];\n";
  // One output channel, two input channels and width 1, so the convolution adds the two channels
  // at a single position and reaches the same 2048 + 1 sum.
  const std::string kernel = "tensor<fp16, [1, 2, 1]> k = const()[name = string(\"k\"), val = "
                             "tensor<fp16, [1, 2, 1]>([0x1p+0, 0x1p+0])];\n";
  // The constant 0x1p+11 is 2048, so the subtraction leaves just the rounding error of the op
  // before it. In the relu case the sum is positive and passes through unchanged, so the result
  // must be 0 there too, even if conv and relu run as one step. Expected values are exact: a
  // result of 1 means that a wider intermediate reached the next op.
  runOpCases({
      {"elementwise",
       "tensor<fp16, [1, 2]> x",
       "tensor<fp16, [1, 2]> s = add(x = x, y = fp16(0x1p+0));\n"
       "tensor<fp16, [1, 2]> y = sub(x = s, y = fp16(0x1p+11));",
       "y",
       {{"x", {1, 2}, {2048, 2048}}},
       {{"y", {1, 2}, {0, 0}}},
       0},
      {"matmul",
       "tensor<fp16, [1, 2]> x",
       weights + "tensor<fp16, [1, 1]> m = matmul(transpose_x = bool(false), transpose_y = "
                 "bool(false), x = x, y = w);\n"
                 "tensor<fp16, [1, 1]> y = sub(x = m, y = fp16(0x1p+11));",
       "y",
       {{"x", {1, 2}, {2048, 1}}},
       {{"y", {1, 1}, {0}}},
       0},
      {"linear",
       "tensor<fp16, [1, 2]> x",
       weights + "tensor<fp16, [1, 1]> l = linear(weight = v, x = x);\n"
                 "tensor<fp16, [1, 1]> y = sub(x = l, y = fp16(0x1p+11));",
       "y",
       {{"x", {1, 2}, {2048, 1}}},
       {{"y", {1, 1}, {0}}},
       0},
      {"conv",
       "tensor<fp16, [1, 2, 1]> x",
       kernel + "tensor<fp16, [1, 1, 1]> c = conv(weight = k, x = x);\n"
                "tensor<fp16, [1, 1, 1]> y = sub(x = c, y = fp16(0x1p+11));",
       "y",
       {{"x", {1, 2, 1}, {2048, 1}}},
       {{"y", {1, 1, 1}, {0}}},
       0},
      {"a relu run inside the conv before it",
       "tensor<fp16, [1, 2, 1]> x",
       kernel + "tensor<fp16, [1, 1, 1]> c = conv(weight = k, x = x);\n"
                "tensor<fp16, [1, 1, 1]> r = relu(x = c);\n"
                "tensor<fp16, [1, 1, 1]> y = sub(x = r, y = fp16(0x1p+11));",
       "y",
       {{"x", {1, 2, 1}, {2048, 1}}},
       {{"y", {1, 1, 1}, {0}}},
       0},
      {"reduction",
       "tensor<fp16, [1, 2]> x",
       "tensor<fp16, [1]> r = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = "
       "bool(false), x = x);\n"
       "tensor<fp16, [1]> y = sub(x = r, y = fp16(0x1p+11));",
       "y",
       {{"x", {1, 2}, {2048, 1}}},
       {{"y", {1}, {0}}},
       0},
  });
}

// Bool outputs are read back as 1 and 0. The logical inputs p = 1, 1, 0, 0 and q = 1, 0, 1, 0
// cover the four combinations, so each expected row is the op's whole truth table.
TEST(ElementwiseOpsTests, ComparisonLogicAndSelect) {
  // The condition of shape [2, 1] decides whole rows: the first comes from `a`, the second from
  // the scalar -1. For narrow casts the range applies after truncation, so 127.9 becomes 127 and
  // -128.7 becomes -128 in int8, and 255.5 becomes 255 in uint8. The narrow results are cast again
  // to int32 or fp32, and only those wider values are model outputs.
  runOpCases({
      {"comparisons give bool",
       "tensor<fp32, [3]> x",
       "tensor<bool, [3]> a = less(x = x, y = fp32(0x1p+1));\n"
       "tensor<bool, [3]> b = greater_equal(x = x, y = fp32(0x1p+1));\n"
       "tensor<bool, [3]> c = not_equal(x = x, y = fp32(0x1p+1));",
       "a, b, c",
       {{"x", {3}, {1, 2, 3}}},
       {{"a", {3}, {1, 0, 0}}, {"b", {3}, {0, 1, 1}}, {"c", {3}, {1, 0, 1}}}},
      {"logical ops",
       "tensor<int32, [4]> x",
       "tensor<bool, [4]> p = cast(dtype = string(\"bool\"), x = x);\n"
       "tensor<bool, [4]> q = const()[name = string(\"q\"), val = tensor<bool, [4]>([true, "
       "false, true, false])];\n"
       "tensor<bool, [4]> a = logical_and(x = p, y = q);\n"
       "tensor<bool, [4]> o = logical_or(x = p, y = q);\n"
       "tensor<bool, [4]> e = logical_xor(x = p, y = q);\n"
       "tensor<bool, [4]> n = logical_not(x = p);",
       "a, o, e, n",
       {{"x", {4}, {1, 1, 0, 0}, MultiArrayDataType::int32}},
       {{"a", {4}, {1, 0, 0, 0}},
        {"o", {4}, {1, 1, 1, 0}},
        {"e", {4}, {0, 1, 1, 0}},
        {"n", {4}, {0, 0, 1, 1}}}},
      {"select broadcasts all three",
       "tensor<fp32, [2, 2]> a",
       "tensor<bool, [2, 1]> c = const()[name = string(\"c\"), val = tensor<bool, [2, 1]>([true, "
       "false])];\n"
       "tensor<fp32, [2, 2]> y = select(a = a, b = fp32(-0x1p+0), cond = c);",
       "y",
       {{"a", {2, 2}, {1, 2, 3, 4}}},
       {{"y", {2, 2}, {1, 2, -1, -1}}}},
      {"cast truncates toward zero",
       "tensor<fp32, [4]> x",
       "tensor<int32, [4]> y = cast(dtype = string(\"int32\"), x = x);",
       "y",
       {{"x", {4}, {1.7f, -1.7f, 2.9f, -0.2f}}},
       {{"y", {4}, {1, -1, 2, 0}}}},
      {"cast to the narrow integer types truncates within their ranges",
       "tensor<fp32, [3]> x, tensor<fp32, [2]> u, tensor<int32, [2]> k",
       "tensor<int8, [3]> a8 = cast(dtype = string(\"int8\"), x = x);\n"
       "tensor<uint8, [2]> b8 = cast(dtype = string(\"uint8\"), x = u);\n"
       "tensor<int16, [2]> c16 = cast(dtype = string(\"int16\"), x = k);\n"
       "tensor<uint16, [2]> d16 = cast(dtype = string(\"uint16\"), x = u);\n"
       "tensor<int32, [3]> a = cast(dtype = string(\"int32\"), x = a8);\n"
       "tensor<int32, [2]> b = cast(dtype = string(\"int32\"), x = b8);\n"
       "tensor<int32, [2]> c = cast(dtype = string(\"int32\"), x = c16);\n"
       "tensor<fp32, [2]> d = cast(dtype = string(\"fp32\"), x = d16);",
       "a, b, c, d",
       {{"x", {3}, {-1.5f, 127.9f, -128.7f}},
        {"u", {2}, {0.9f, 255.5f}},
        {"k", {2}, {-32768, 32767}, MultiArrayDataType::int32}},
       {{"a", {3}, {-1, 127, -128}},
        {"b", {2}, {0, 255}},
        {"c", {2}, {-32768, 32767}},
        {"d", {2}, {0, 255}}},
       0,
       "ios17"},
  });
}

// Expected values are decimal roundings of the true results, so these cases allow a difference of
// 1e-6, unlike the exact fp16 tests.
TEST(ElementwiseOpsTests, UnaryMathsAndActivations) {
  // Makes a case with one fp32 vector x and one output y of the same length. `statement` is only
  // the call, such as "exp(x = x)"; the declaration around it is added here.
  auto one = [](const char *name, const char *statement, std::vector<float> in,
                std::vector<float> out) {
    // The length comes from `in` alone and is used for the output shape too, so `out` must hold as
    // many values.
    const int64_t n = static_cast<int64_t>(in.size());
    const std::string t = "tensor<fp32, [" + std::to_string(n) + "]>";
    return OpCase{name, t + " x",         t + " y = " + statement + ";",
                  "y",  {{"x", {n}, in}}, {{"y", {n}, out}},
                  1e-6f};
  };
  // The three gelu modes give 0.8413447, 0.8411920 and 0.8457958 at 1. They lie far more than 1e-6
  // apart, so a mode that is ignored or mixed up fails. Softplus at 100 must return 100, although
  // computing exp(100) directly would overflow fp32. Rounding sends halves to the even neighbour,
  // so 0.5 gives 0 and -2.5 gives -2. The inverse adds epsilon before dividing: 1 / (3 + 1) =
  // 0.25.
  runOpCases({
      one("exp", "exp(x = x)", {0, 1}, {1, 2.7182817f}),
      one("log", "log(x = x)", {1, 0.5f}, {0, -0.6931472f}),
      one("sqrt", "sqrt(x = x)", {4, 0}, {2, 0}),
      one("rsqrt", "rsqrt(x = x)", {4, 0.25f}, {0.5f, 2}),
      one("abs", "abs(x = x)", {-2, 3}, {2, 3}),
      one("tanh", "tanh(x = x)", {0, 100}, {0, 1}),
      one("sigmoid", "sigmoid(x = x)", {0, 100}, {0.5f, 1}),
      one("relu", "relu(x = x)", {-1, 2}, {0, 2}),
      one("silu", "silu(x = x)", {0, 1}, {0, 0.7310586f}),
      one("gelu default is exact", "gelu(x = x)", {0, 1}, {0, 0.8413447f}),
      one("gelu tanh", "gelu(mode = string(\"TANH_APPROXIMATION\"), x = x)", {1}, {0.8411920f}),
      one("gelu sigmoid", "gelu(mode = string(\"SIGMOID_APPROXIMATION\"), x = x)", {1},
          {0.8457958f}),
      one("erf", "erf(x = x)", {0, 0.5f}, {0, 0.5204999f}),
      one("clip", "clip(alpha = fp32(-0x1p+0), beta = fp32(0x1p+0), x = x)", {-3, 0.5f, 3},
          {-1, 0.5f, 1}),
      one("softplus is stable", "softplus(x = x)", {0, -100, 100}, {0.6931472f, 0, 100}),
      one("round half to even", "round(x = x)", {0.5f, 1.5f, -2.5f}, {0, 2, -2}),
      one("leaky_relu", "leaky_relu(alpha = fp32(0x1p-1), x = x)", {-2, 2}, {-1, 2}),
      one("inverse adds epsilon", "inverse(epsilon = fp32(0x1p+0), x = x)", {1, 3}, {0.5f, 0.25f}),
      one("square", "square(x = x)", {-3}, {9}),
      one("sign", "sign(x = x)", {-3, 0, 2}, {-1, 0, 1}),
  });
}

// The parameters are chosen so that alpha and beta have different effects. For scaled_tanh, 2 *
// tanh(0.5 * 100) is 2, and for linear_activation 2 * 3 + 1 is 7; swapping the two parameters
// would change both results.
TEST(ElementwiseOpsTests, ParameterisedActivations) {
  // Builds a vector case as in the test above. Ops with per-channel parameters or several outputs
  // do not fit this form and are written out in full below.
  auto one = [](const char *name, const char *statement, std::vector<float> in,
                std::vector<float> out) {
    const int64_t n = static_cast<int64_t>(in.size());
    const std::string t = "tensor<fp32, [" + std::to_string(n) + "]>";
    return OpCase{name, t + " x",         t + " y = " + statement + ";",
                  "y",  {{"x", {n}, in}}, {{"y", {n}, out}},
                  1e-6f};
  };
  // Several inputs sit on a boundary. thresholded_relu keeps a value equal to alpha, so 1 stays 1,
  // while threshold raises values below alpha, so 0 becomes 1. clamped_relu scales negatives by
  // 0.5 and caps at 3. Channels lie on axis 1, so prelu gives -1 * 0.5 and -2 * 0.25, both -0.5.
  // In the last case each batch has its own norm: 3 and 4 are divided by 5, 0 and 2 by 2; a norm
  // shared across batches would divide by the square root of 29.
  runOpCases({
      one("elu", "elu(alpha = fp32(0x1p+0), x = x)", {-1, 2}, {-0.6321206f, 2}),
      one("sigmoid_hard", "sigmoid_hard(alpha = fp32(0x1p-1), beta = fp32(0x1p-1), x = x)",
          {-2, 0, 2}, {0, 0.5f, 1}),
      one("scaled_tanh", "scaled_tanh(alpha = fp32(0x1p+1), beta = fp32(0x1p-1), x = x)", {0, 100},
          {0, 2}),
      one("linear_activation",
          "linear_activation(alpha = fp32(0x1p+1), beta = fp32(0x1p+0), x "
          "= x)",
          {3}, {7}),
      one("thresholded_relu", "thresholded_relu(alpha = fp32(0x1p+0), x = x)", {0.5f, 1, 2},
          {0, 1, 2}),
      one("clamped_relu", "clamped_relu(alpha = fp32(0x1p-1), beta = fp32(0x1.8p+1), x = x)",
          {-2, 1, 5}, {-1, 1, 3}),
      one("threshold", "threshold(alpha = fp32(0x1p+0), x = x)", {0, 2}, {1, 2}),
      one("relu6", "relu6(x = x)", {-1, 3, 8}, {0, 3, 6}),
      one("softsign", "softsign(x = x)", {1, -3}, {0.5f, -0.75f}),
      one("ceil", "ceil(x = x)", {-1.5f, 1.2f}, {-1, 2}),
      one("floor", "floor(x = x)", {-1.5f, 1.2f}, {-2, 1}),
      one("exp2", "exp2(x = x)", {3, -1}, {8, 0.5f}),
      one("trigonometry", "atan(x = x)", {1, 0}, {0.7853982f, 0}),
      one("identity", "identity(x = x)", {1, -2}, {1, -2}),
      {"prelu per channel",
       "tensor<fp32, [1, 2, 2]> x",
       "tensor<fp32, [1, 2, 2]> y = prelu(alpha = tensor<fp32, [2]>([0x1p-1, 0x1p-2]), x = x);",
       "y",
       {{"x", {1, 2, 2}, {-1, 1, -2, 2}}},
       {{"y", {1, 2, 2}, {-0.5f, 1, -0.5f, 2}}}},
      {"softplus_parametric per channel",
       "tensor<fp32, [1, 1, 1]> x",
       "tensor<fp32, [1, 1, 1]> y = softplus_parametric(alpha = tensor<fp32, [1]>([2]), beta = "
       "tensor<fp32, [1]>([1]), x = x);",
       "y",
       {{"x", {1, 1, 1}, {0}}},
       {{"y", {1, 1, 1}, {1.3862944f}}}},
      {"l2_norm (ios16), l2_pool, reduce_log_sum and fill_like",
       "tensor<fp32, [1, 1, 2]> x",
       "tensor<fp32, [1, 1, 2]> n = l2_norm(epsilon = fp32(0x0p+0), x = x);\n"
       "tensor<fp32, [1, 1, 1]> p = l2_pool(kernel_sizes = tensor<int32, [1]>([2]), pad_type = "
       "string(\"valid\"), x = x);\n"
       "fp32 l = reduce_log_sum(x = tensor<fp32, [2]>([1, 0x1.b7e152p+0]));\n"
       "tensor<fp32, [1, 1, 2]> f = fill_like(ref_tensor = x, value = fp32(0x1.8p+1));",
       "n, p, l, f",
       {{"x", {1, 1, 2}, {3, 4}}},
       {{"n", {1, 1, 2}, {0.6f, 0.8f}},
        {"p", {1, 1, 1}, {5}},
        {"l", {}, {1}},
        {"f", {1, 1, 2}, {3, 3}}},
       1e-5f,
       "ios16"},
      // ios17 widened only the epsilon's dtype: still the last three axes, 1e-6 under the root.
      {"l2_norm (ios17) over the last three axes of each batch",
       "tensor<fp32, [2, 1, 1, 2]> x",
       "tensor<fp32, [2, 1, 1, 2]> y = l2_norm(epsilon = fp16(0x0p+0), x = x);",
       "y",
       {{"x", {2, 1, 1, 2}, {3, 4, 0, 2}}},
       {{"y", {2, 1, 1, 2}, {0.6f, 0.8f, 0, 1}}},
       1e-6f,
       "ios17"},
  });
}

// Each case names text that the error has to contain, so a program failing for some unrelated
// reason does not count as a pass.
TEST(ElementwiseOpsTests, RefusesWhatItCannotCompute) {
  // Lengths 2 and 3 cannot broadcast because neither is 1. An int8 ends at 127, so 128 is refused,
  // where the earlier cast test still accepts 127.9. Likewise 3e9 lies above the int32 maximum of
  // 2147483647. Dividing -2147483648 by -1 would give 2147483648, one more than int32 can hold, so
  // a division can overflow as well as a sum. The relu case computes a valid result of length 2,
  // but the program declares length 3.
  runFailCases({
      {"shapes that do not broadcast",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [3]> y = add(x = x, y = tensor<fp32, [3]>([1, 2, 3]));",
       "y",
       {{"x", {2}, {1, 2}}},
       "do not broadcast"},
      {"integer division by zero",
       "tensor<int32, [1]> x",
       "tensor<int32, [1]> y = floor_div(x = x, y = tensor<int32, [1]>([0]));",
       "y",
       {{"x", {1}, {1}, MultiArrayDataType::int32}},
       "division by zero"},
      {"mixed operand types",
       "tensor<int32, [1]> x",
       "tensor<fp32, [1]> y = add(x = x, y = fp32(0x1p+0));",
       "y",
       {{"x", {1}, {1}, MultiArrayDataType::int32}},
       "different types"},
      {"float to int32 out of range",
       "tensor<fp32, [1]> x",
       "tensor<int32, [1]> y = cast(dtype = string(\"int32\"), x = x);",
       "y",
       {{"x", {1}, {3e9f}}},
       "does not fit in int32"},
      {"float to int8 out of range",
       "tensor<fp32, [2]> x",
       "tensor<int8, [2]> y8 = cast(dtype = string(\"int8\"), x = x);\n"
       "tensor<int32, [2]> y = cast(dtype = string(\"int32\"), x = y8);",
       "y",
       {{"x", {2}, {1, 128}}},
       "does not fit in int8"},
      {"int32 sum overflows",
       "tensor<int32, [1]> x",
       "tensor<int32, [1]> y = add(x = x, y = int32(1));",
       "y",
       {{"x", {1}, {2147483647.0f}, MultiArrayDataType::int32}},
       "int32 result overflows"},
      {"int32 quotient overflows",
       "tensor<int32, [1]> x",
       "tensor<int32, [1]> y = floor_div(x = x, y = int32(-1));",
       "y",
       {{"x", {1}, {-2147483648.0f}, MultiArrayDataType::int32}},
       "int32 result overflows"},
      {"declared shape differs",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [3]> y = relu(x = x);",
       "y",
       {{"x", {2}, {1, 2}}},
       "differs from the declared"},
      {"unknown gelu mode",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [2]> y = gelu(mode = string(\"FAST\"), x = x);",
       "y",
       {{"x", {2}, {1, 2}}},
       "unknown gelu mode 'FAST'"},
  });
}

} // namespace
} // namespace vkl::mlrt::tests
