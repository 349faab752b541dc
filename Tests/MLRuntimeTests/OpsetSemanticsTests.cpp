/*
 * Runs tiny programs whose inputs are chosen so that a wrong reading of an op's rule gives visibly
 * different numbers. Each case holds the program's inputs, its body as text, the outputs to fetch,
 * the values to feed and the values or error message expected. Cases with results go through
 * runOpCases and most refusals through runFailCases. The last test has its own loop because it
 * also checks the kind of the error.
 */
#include "MilTestSupport.hpp"

// Behaviour that depends on exact rules of the op definitions: where the odd unit of padding
// goes, ceil-mode sizes, recurrent output order, index conventions per opset, optional outputs.

namespace vkl::mlrt::tests {
// A namespace of its own: batched with the other op tests, its helpers must not clash.
namespace opset_semantics_tests {
namespace {

// Returns one complete line declaring a constant, with the name used both as the variable and as
// the name attribute. The closing newline matters: errors quote line numbers of the program text,
// so each constant moves the ops after it down by one.
std::string konst(const std::string &name, const std::string &type, const std::string &values) {
  return type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "(" +
         values + ")];\n";
}

// The output size is D / stride rounded up, and the padding is what the last window then lacks: (3
// - 1) * 2 + 2 - 5 = 1 in the first case. One unit cannot be shared between the two ends, so the
// results show which end received it. In the first case "same" sums 1+2, 3+4 and 5 alone,
// "same_lower" 1 alone, 2+3 and 4+5. The average pooling divides by 3 even where a window covers
// padding, which gives 5 / 3. For conv_transpose, cropping at the start would give [1, 3, 2, 2].
TEST(OpsetSemanticsTests, SamePaddingPutsTheOddUnitAtTheEndForEveryStride) {
  runOpCases({
      // D 5, K 2, stride 2: one unit of padding; "same" pads [1..5, 0], "same_lower" [0, 1..5].
      {"conv with stride 2",
       "tensor<fp32, [1, 1, 5]> x",
       konst("w", "tensor<fp32, [1, 1, 2]>", "[1, 1]") +
           "tensor<fp32, [1, 1, 3]> a = conv(pad_type = string(\"same\"), strides = "
           "tensor<int32, [1]>([2]), weight = w, x = x);\n"
           "tensor<fp32, [1, 1, 3]> b = conv(pad_type = string(\"same_lower\"), strides = "
           "tensor<int32, [1]>([2]), weight = w, x = x);",
       "a, b",
       {{"x", {1, 1, 5}, {1, 2, 3, 4, 5}}},
       {{"a", {1, 1, 3}, {3, 7, 5}}, {"b", {1, 1, 3}, {1, 5, 9}}}},
      // D 4, K 3, stride 2: windows [4, 1, 3], [3, 2, pad] against [pad, 4, 1], [1, 3, 2].
      {"average pooling with stride 2 counting the padding",
       "tensor<fp32, [1, 1, 4]> x",
       "tensor<fp32, [1, 1, 2]> a = avg_pool(kernel_sizes = tensor<int32, [1]>([3]), pad_type = "
       "string(\"same\"), strides = tensor<int32, [1]>([2]), x = x);\n"
       "tensor<fp32, [1, 1, 2]> b = avg_pool(kernel_sizes = tensor<int32, [1]>([3]), pad_type = "
       "string(\"same_lower\"), strides = tensor<int32, [1]>([2]), x = x);",
       "a, b",
       {{"x", {1, 1, 4}, {4, 1, 3, 2}}},
       {{"a", {1, 1, 2}, {8.0f / 3, 5.0f / 3}}, {"b", {1, 1, 2}, {5.0f / 3, 2}}}},
      // Full result [1, 1, 3, 2, 2] (x0 at 0..2, x1 at 2..4); "same" keeps the first D * 2.
      {"conv_transpose with stride 2 crops at the end",
       "tensor<fp32, [1, 1, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 3]>", "[1, 1, 1]") +
           "tensor<fp32, [1, 1, 4]> y = conv_transpose(pad_type = string(\"same\"), strides = "
           "tensor<int32, [1]>([2]), weight = w, x = x);",
       "y",
       {{"x", {1, 1, 2}, {1, 2}}},
       {{"y", {1, 1, 4}, {1, 1, 3, 2}}}},
  });
}

// Rounding down would give floor((5 - 2) / 2) + 1 = 2 windows in the first case, and rounding up
// gives 3. The average of the partial window is 5 because exclude_padding_from_average divides by
// the one real element; dividing by the kernel size would give 2.5. The second case shows the
// limit of rounding up: a window has to start before the right padding.
TEST(OpsetSemanticsTests, CeilModeSizes) {
  runOpCases({
      // D 5, K 2, stride 2: a third window holds only the last element.
      {"valid: the last window may be partial",
       "tensor<fp32, [1, 1, 5]> x",
       "tensor<fp32, [1, 1, 3]> m = max_pool(ceil_mode = bool(true), kernel_sizes = "
       "tensor<int32, [1]>([2]), pad_type = string(\"valid\"), strides = tensor<int32, "
       "[1]>([2]), x = x);\n"
       "tensor<fp32, [1, 1, 3]> a = avg_pool(ceil_mode = bool(true), "
       "exclude_padding_from_average = bool(true), kernel_sizes = tensor<int32, [1]>([2]), "
       "pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), x = x);",
       "m, a",
       {{"x", {1, 1, 5}, {1, 3, 2, 4, 5}}},
       {{"m", {1, 1, 3}, {3, 4, 5}}, {"a", {1, 1, 3}, {2, 3, 5}}}},
      // Pads (1, 1): floor((5 + 2 - 2 + 1) / 2) + 1 = 4, but the fourth window would start at
      // 6 >= 5 + 1, inside the right padding only, so 3 windows: [p, 1], [3, 2], [4, 5].
      {"custom: a window starting in the right padding is dropped",
       "tensor<fp32, [1, 1, 5]> x",
       "tensor<fp32, [1, 1, 3]> m = max_pool(ceil_mode = bool(true), kernel_sizes = "
       "tensor<int32, [1]>([2]), pad = tensor<int32, [2]>([1, 1]), pad_type = "
       "string(\"custom\"), strides = tensor<int32, [1]>([2]), x = x);",
       "m",
       {{"x", {1, 1, 5}, {1, 3, 2, 4, 5}}},
       {{"m", {1, 1, 3}, {1, 3, 5}}}},
  });
}

TEST(OpsetSemanticsTests, LstmDirectionsClipAndActivations) {
  // i = sigmoid(0) = 0.5, f = sigmoid(100) = 1, o = 0.5, z = cell_activation(x_t):
  // c_t = c_{t-1} + 0.5 z, h_t = 0.5 activation(c_t).
  const std::string weights = konst("wi", "tensor<fp32, [4, 1]>", "[0, 0, 0, 1]") +
                              konst("wh", "tensor<fp32, [4, 1]>", "[0, 0, 0, 0]") +
                              konst("b", "tensor<fp32, [4]>", "[0, 100, 0, 0]") +
                              konst("h0", "tensor<fp32, [1, 1]>", "[0]");
  // Ends with an open parenthesis, so that a case can put its own arguments between this and the
  // common ones. The results are the sequence, the last hidden state and the last cell state.
  const std::string outputs =
      "tensor<fp32, [2, 1, 1]> s, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = lstm(";
  const std::string common = "bias = b, initial_c = h0, initial_h = h0, output_sequence = "
                             "bool(true), weight_hh = wh, weight_ih = wi, x = x);";
  // In the reverse case s starts with the output for x[1], and its last row equals h. Storing each
  // output at its input's position would swap the two rows. The clip case returns the clipped 0.5
  // as c, so the bound applies to the state itself and not just to the value that h is computed
  // from. The third case passes no parameters for hard_sigmoid and so also fixes its defaults, 0.2
  // and 0.5.
  runOpCases({
      // x[1] first: c = 0.5 tanh(1) = 0.3807971, h = 0.1816997; then c = 0.6118557.
      {"reverse writes the sequence in processing order",
       "tensor<fp32, [2, 1, 1]> x",
       weights + outputs + "direction = string(\"reverse\"), " + common,
       "s, h, c",
       {{"x", {2, 1, 1}, {0.5f, 1.0f}}},
       {{"s", {2, 1, 1}, {0.1816997f, 0.2727160f}},
        {"h", {1, 1}, {0.2727160f}},
        {"c", {1, 1}, {0.6118557f}}}},
      // c = 0.2310586, then 0.6118557 clipped to 0.5 before h = 0.5 tanh(0.5).
      {"clip bounds the cell state",
       "tensor<fp32, [2, 1, 1]> x",
       weights + outputs + "clip = fp32(0x1p-1), " + common,
       "s, h, c",
       {{"x", {2, 1, 1}, {0.5f, 1.0f}}},
       {{"s", {2, 1, 1}, {0.1135163f, 0.2310586f}},
        {"h", {1, 1}, {0.2310586f}},
        {"c", {1, 1}, {0.5f}}}},
      // z = x: c = 0.25, 0.75; h = 0.5 min(max(0.2 c + 0.5, 0), 1) = 0.275, 0.325.
      {"hard_sigmoid and linear, in any case",
       "tensor<fp32, [2, 1, 1]> x",
       weights + outputs +
           "activation = string(\"hard_sigmoid\"), cell_activation = string(\"LINEAR\"), " + common,
       "s, h, c",
       {{"x", {2, 1, 1}, {0.5f, 1.0f}}},
       {{"s", {2, 1, 1}, {0.275f, 0.325f}}, {"h", {1, 1}, {0.325f}}, {"c", {1, 1}, {0.75f}}}},
  });
}

// The given factor only decides the output width; the columns are then read by the ratio of the
// two widths. The first case tells the two apart: dividing by 1.12 would read columns 0, 0 and 1
// and give [1, 1, 2], where the ratio 3 / 3 gives [1, 2, 3].
TEST(OpsetSemanticsTests, NearestNeighbourScalesAreRecomputedFromSizes) {
  runOpCases({
      // W 3: 1.12 gives floor(3.36) = 3 columns reading floor(j * 3 / 3); 0.67 gives 2 columns
      // reading 0 and 1; W 2 with 1.5 gives 3 columns reading 0, 0, 1.
      {"fractional factors",
       "tensor<fp32, [1, 1, 1, 3]> x, tensor<fp32, [1, 1, 1, 2]> z",
       "tensor<fp32, [1, 1, 1, 3]> a = upsample_nearest_neighbor(scale_factor_width = "
       "fp32(1.12), x = x);\n"
       "tensor<fp32, [1, 1, 1, 2]> b = upsample_nearest_neighbor(scale_factor_width = "
       "fp32(0.67), x = x);\n"
       "tensor<fp32, [1, 1, 1, 3]> c = upsample_nearest_neighbor(scale_factor_width = "
       "fp32(0x1.8p+0), x = z);",
       "a, b, c",
       {{"x", {1, 1, 1, 3}, {1, 2, 3}}, {"z", {1, 1, 1, 2}, {1, 2}}},
       {{"a", {1, 1, 1, 3}, {1, 2, 3}},
        {"b", {1, 1, 1, 2}, {1, 2}},
        {"c", {1, 1, 1, 3}, {1, 1, 2}}}},
  });
}

// The uint16 results are cast to int32 inside the program before they are fetched. A k of -1 takes
// the whole axis, so order is the full sorting permutation: 9 at 1, 4 at 2, 2 at 0, 1 at 3. With
// return_indices off the op has a single result, and the unsorted form uses k = 1 so that its
// output has just one possible order. Reducing the only axis of x leaves a scalar, hence the empty
// shape of amw.
TEST(OpsetSemanticsTests, IndexOutputsAndOptionalResults) {
  runOpCases({
      {"topk with uint16 indices, all of the axis, values only, unsorted",
       "tensor<fp32, [4]> x",
       "tensor<fp32, [2]> v, tensor<uint16, [2]> i = topk(k = int32(2), output_indices_dtype = "
       "string(\"uint16\"), x = x);\n"
       "tensor<int32, [2]> iw = cast(dtype = string(\"int32\"), x = i);\n"
       "tensor<fp32, [4]> all, tensor<int32, [4]> order = topk(k = int32(-1), x = x);\n"
       "tensor<fp32, [1]> top = topk(k = int32(1), return_indices = bool(false), sort = "
       "bool(false), x = x);\n"
       "uint16 am = reduce_argmax(axis = int32(0), output_dtype = string(\"uint16\"), x = x);\n"
       "int32 amw = cast(dtype = string(\"int32\"), x = am);",
       "v, iw, all, order, top, amw",
       {{"x", {4}, {2, 9, 4, 1}}},
       {{"v", {2}, {9, 4}},
        {"iw", {2}, {1, 2}},
        {"all", {4}, {9, 4, 2, 1}},
        {"order", {4}, {1, 2, 0, 3}},
        {"top", {1}, {9}},
        {"amw", {}, {1}}},
       0.0f,
       "ios17"},
  });
}

TEST(OpsetSemanticsTests, RefusesWhatTheOpsetDoesNotDefine) {
  // The opset is part of these cases: the negative index is refused under ios17 and ios18, and the
  // int8 cast under ios16. The fill asks for 8 * 10^27 elements, far past the 9.2 * 10^18 that
  // int64_t can hold, so the size has to be caught before the product wraps. Its line number is 4
  // because the first line of a body is the fourth line of the program text.
  runFailCases({
      {"negative gather index from ios17 on",
       "tensor<fp32, [3]> x",
       "tensor<fp32, [1]> y = gather(axis = int32(0), indices = tensor<int32, [1]>([-1]), x = "
       "x);",
       "y",
       {{"x", {3}, {1, 2, 3}}},
       "index -1 is out of bounds",
       "ios17"},
      {"negative scatter index from ios17 on",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [2]> y = scatter(data = x, indices = tensor<int32, [1]>([-1]), updates = "
       "tensor<fp32, [1]>([1]));",
       "y",
       {{"x", {2}, {1, 2}}},
       "index -1 is out of bounds",
       "ios18"},
      {"cast to int8 before ios17",
       "tensor<fp32, [1]> x",
       "tensor<int8, [1]> c = cast(dtype = string(\"int8\"), x = x);\n"
       "tensor<int32, [1]> y = cast(dtype = string(\"int32\"), x = c);",
       "y",
       {{"x", {1}, {1}}},
       "cast to 'int8' needs opset ios17 or newer",
       "ios16"},
      {"a tensor too large names its op",
       "tensor<fp32, [1]> x",
       "tensor<fp32, [?, ?, ?]> y = fill(shape = tensor<int32, [3]>([2000000000, 2000000000, "
       "2000000000]), value = fp32(0x0p+0));",
       "y",
       {{"x", {1}, {1}}},
       "op 'y' (fill, model.mil line 4): tensor of shape [2000000000, 2000000000, 2000000000] is "
       "too large"},
      {"negative batch_dims",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2, 1]> y = gather(axis = int32(1), batch_dims = int32(-1), indices = "
       "tensor<int32, [2, 1]>([0, 1]), x = x);",
       "y",
       {{"x", {2, 2}, {1, 2, 3, 4}}},
       "batch_dims -1 must not be negative"},
  });
}

// Valid programs in forms whose results are not known here: refused as unsupported, naming the
// op, its line and the argument.
TEST(OpsetSemanticsTests, FormsWithUnknownResultsAreUnsupported) {
  struct Case {
    const char *name;
    std::string params, body;
    std::vector<Feed> feeds;
    std::string message;
  };
  const std::string lstm =
      konst("w", "tensor<fp32, [4, 1]>", "[0, 0, 0, 1]") +
      konst("h0", "tensor<fp32, [1, 1]>", "[0]") +
      "tensor<fp32, [1, 1, 1]> y, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = "
      "lstm(activation = string(\"scaled_tanh\"), initial_c = h0, initial_h = h0, weight_hh = w, "
      "weight_ih = w, x = x);";
  // Each body has to define y, since that is the output the loop below asks for, although the op
  // that fails may be an earlier one, such as c in the cast. The value 300 is past int8's upper
  // end of 127. The transposed convolution has a natural length of (2 - 1) * 1 + 2 = 3, so a
  // length of 4 would need a rule for the extra element.
  const Case cases[] = {
      {"scaled_tanh in an lstm",
       "tensor<fp32, [1, 1, 1]> x",
       lstm,
       {{"x", {1, 1, 1}, {1}}},
       "op 'y' (lstm, model.mil line 6): activation 'scaled_tanh' is not supported"},
      {"a cast past the target's range",
       "tensor<fp32, [1]> x",
       "tensor<int8, [1]> c = cast(dtype = string(\"int8\"), x = x);\n"
       "tensor<int32, [1]> y = cast(dtype = string(\"int32\"), x = c);",
       {{"x", {1}, {300}}},
       "op 'c' (cast, model.mil line 4): value 300.000000 does not fit in int8"},
      {"gather_nd over batch dimensions",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2]> y = gather_nd(batch_dims = int32(1), indices = tensor<int32, [2, "
       "1]>([0, 1]), x = x);",
       {{"x", {2, 2}, {1, 2, 3, 4}}},
       "batch_dims 1 is not supported (only 0)"},
      {"conv_transpose larger than its natural size",
       "tensor<fp32, [1, 1, 2]> x",
       konst("w", "tensor<fp32, [1, 1, 2]>", "[1, 1]") +
           "tensor<fp32, [1, 1, 4]> y = conv_transpose(output_shape = tensor<int32, [3]>([1, 1, "
           "4]), weight = w, x = x);",
       {{"x", {1, 1, 2}, {1, 2}}},
       "output_shape [1, 1, 4] differs from the natural size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder scratch;
    // Loading and predicting share one try block, so a form may be refused at either point.
    // Reaching the line after them means that the program was accepted, which is a failure here.
    try {
      auto model = loadText(scratch, milProgram(c.params, c.body, "y"));
      model->prediction(feedsOf(c.feeds));
      ADD_FAILURE() << "no error";
    } catch (const ModelError &e) {
      // The kind is checked as well as the text, because it separates a valid program that is not
      // supported from one that is wrong.
      EXPECT_EQ(e.kind(), ModelError::Kind::unsupported) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

} // namespace
} // namespace opset_semantics_tests
} // namespace vkl::mlrt::tests
