/*
 * Checks the ops that rearrange, join, cut, index, pad or create tensors, again through tables of
 * MIL program text with expected outputs. Most inputs are the numbers 1 to 6, so an expected list
 * shows directly which element went where. Rows for runOpCases pin both the declared output shape
 * and the element order; rows for runFailCases pin the error text for shapes, axes or indices that
 * do not fit together. The cases are independent of each other.
 */
#include "MilTestSupport.hpp"

namespace vkl::mlrt::tests {
namespace {

// As a [2, 3] input this is the rows 1 2 3 and 4 5 6; as [3, 2] it is 1 2, 3 4 and 5 6.
const std::vector<float> k1to6 = {1, 2, 3, 4, 5, 6};
// The input declaration most cases share. It is program text, so the {2, 3} given beside the input
// values has to agree with it.
const char *kX23 = "tensor<fp32, [2, 3]> x";

// Reshape, expand_dims, squeeze and flatten2d change only the shape and keep the row-major order,
// which is why the expected values repeat the input. Transpose is the one op here that moves
// elements.
TEST(ShapeOpsTests, ReshapingOps) {
  // For 6 elements, the shape [3, -1] infers 6 / 3 = 2, and [0, -1] copies the input's first
  // length 2 and then infers 3. The runtime case computes its shape inside the program: [2, 3]
  // reversed is [3, 2]. In expand_dims the output has rank 3, so axis -1 means axis 2 and [2]
  // becomes [1, 2, 1]. Flatten2d at axis 0 has no lengths before the axis, and their empty product
  // gives the leading 1.
  runOpCases({
      {"reshape infers -1 and copies 0",
       kX23,
       "tensor<fp32, [3, 2]> a = reshape(shape = tensor<int32, [2]>([3, -1]), x = x);\n"
       "tensor<fp32, [2, 3]> b = reshape(shape = tensor<int32, [2]>([0, -1]), x = x);",
       "a, b",
       {{"x", {2, 3}, k1to6}},
       {{"a", {3, 2}, k1to6}, {"b", {2, 3}, k1to6}}},
      {"reshape to a runtime shape",
       kX23,
       "tensor<int32, [2]> s = shape(x = x);\n"
       "tensor<int32, [2]> r = reverse(axes = tensor<int32, [1]>([0]), x = s);\n"
       "tensor<fp32, [3, 2]> a = reshape(shape = r, x = x);",
       "s, a",
       {{"x", {2, 3}, k1to6}},
       {{"s", {2}, {2, 3}}, {"a", {3, 2}, k1to6}}},
      {"expand_dims counts axes in the output rank",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [1, 2, 1]> y = expand_dims(axes = tensor<int32, [2]>([0, -1]), x = x);",
       "y",
       {{"x", {2}, {1, 2}}},
       {{"y", {1, 2, 1}, {1, 2}}}},
      {"squeeze all or named axes",
       "tensor<fp32, [1, 2, 1]> x",
       "tensor<fp32, [2]> a = squeeze(x = x);\n"
       "tensor<fp32, [2, 1]> b = squeeze(axes = tensor<int32, [1]>([0]), x = x);",
       "a, b",
       {{"x", {1, 2, 1}, {1, 2}}},
       {{"a", {2}, {1, 2}}, {"b", {2, 1}, {1, 2}}}},
      {"transpose and flatten2d",
       "tensor<fp32, [2, 3]> x",
       "tensor<fp32, [3, 2]> t = transpose(perm = tensor<int32, [2]>([1, 0]), x = x);\n"
       "tensor<fp32, [1, 6]> f = flatten2d(axis = int32(0), x = x);",
       "t, f",
       {{"x", {2, 3}, k1to6}},
       {{"t", {3, 2}, {1, 4, 2, 5, 3, 6}}, {"f", {1, 6}, k1to6}}},
  });
}

// Concat joins along an axis that exists and stack adds a new one, so equal inputs give different
// ranks. Split is the inverse of concat and takes either the sizes or a count of equal parts.
TEST(ShapeOpsTests, JoiningAndSplitting) {
  // The rank-0 case joins s = 1 + 2 = 3, the vector 1 2, m = 2 and s once more, so one value may
  // appear twice in a tuple. Interleaving takes a row from each input in turn: 1, 3, 2, 4 instead
  // of 1, 2, 3, 4. Stacking on axis 1 pairs the elements as (1, 3) and (2, 4), while axis 0 keeps
  // each input as a row.
  runOpCases({
      {"concat on either axis",
       "tensor<fp32, [1, 2]> a, tensor<fp32, [1, 2]> b",
       "tensor<fp32, [2, 2]> r = concat(axis = int32(0), interleave = bool(false), values = (a, "
       "b));\n"
       "tensor<fp32, [1, 4]> c = concat(axis = int32(-1), values = (a, b));",
       "r, c",
       {{"a", {1, 2}, {1, 2}}, {"b", {1, 2}, {3, 4}}},
       {{"r", {2, 2}, {1, 2, 3, 4}}, {"c", {1, 4}, {1, 2, 3, 4}}}},
      {"concat lifts several rank-0 inputs to length 1",
       "tensor<fp32, [2]> x",
       "fp32 s = reduce_sum(keep_dims = bool(false), x = x);\n"
       "fp32 m = reduce_max(x = x);\n"
       "tensor<fp32, [5]> r = concat(axis = int32(0), values = (s, x, m, s));",
       "r",
       {{"x", {2}, {1, 2}}},
       {{"r", {5}, {3, 1, 2, 2, 3}}}},
      {"concat interleaves",
       "tensor<fp32, [2, 1]> a, tensor<fp32, [2, 1]> b",
       "tensor<fp32, [4, 1]> r = concat(axis = int32(0), interleave = bool(true), values = (a, "
       "b));",
       "r",
       {{"a", {2, 1}, {1, 2}}, {"b", {2, 1}, {3, 4}}},
       {{"r", {4, 1}, {1, 3, 2, 4}}}},
      {"split by sizes and by count",
       kX23,
       "tensor<fp32, [2, 1]> a, tensor<fp32, [2, 2]> b = split(axis = int32(1), split_sizes = "
       "tensor<int32, [2]>([1, 2]), x = x);\n"
       "tensor<fp32, [1, 3]> c, tensor<fp32, [1, 3]> d = split(axis = int32(0), num_splits = "
       "int32(2), x = x);",
       "a, b, c, d",
       {{"x", {2, 3}, k1to6}},
       {{"a", {2, 1}, {1, 4}},
        {"b", {2, 2}, {2, 3, 5, 6}},
        {"c", {1, 3}, {1, 2, 3}},
        {"d", {1, 3}, {4, 5, 6}}}},
      {"stack inserts an axis",
       "tensor<fp32, [2]> a, tensor<fp32, [2]> b",
       "tensor<fp32, [2, 2]> s = stack(axis = int32(1), values = (a, b));\n"
       "tensor<fp32, [2, 2]> t = stack(axis = int32(0), values = (a, b));",
       "s, t",
       {{"a", {2}, {1, 2}}, {"b", {2}, {3, 4}}},
       {{"s", {2, 2}, {1, 3, 2, 4}}, {"t", {2, 2}, {1, 2, 3, 4}}}},
  });
}

// The end of a slice is exclusive and a negative begin counts from the end of its axis. A true
// mask entry makes the op ignore the begin or end written for that axis.
TEST(ShapeOpsTests, Slicing) {
  // With stride -1 the columns start at -1, meaning 2, and the end mask lets them run through
  // column 0; the written end of 0 would stop before it and lose the 1 and the 4. In the clamping
  // case -1 becomes row 1, -10 becomes column 0, and the ends of 10 become 2 and 3, which leaves 4
  // 5 6. For slice_by_size a size of -1 means up to the end of the axis, so both rows are taken.
  runOpCases({
      {"plain slice",
       kX23,
       "tensor<fp32, [2, 2]> y = slice_by_index(begin = tensor<int32, [2]>([0, 1]), end = "
       "tensor<int32, [2]>([2, 3]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {2, 2}, {2, 3, 5, 6}}}},
      {"negative stride with masks",
       kX23,
       "tensor<fp32, [2, 3]> y = slice_by_index(begin = tensor<int32, [2]>([0, -1]), begin_mask = "
       "tensor<bool, [2]>([true, false]), end = tensor<int32, [2]>([0, 0]), end_mask = "
       "tensor<bool, [2]>([true, true]), stride = tensor<int32, [2]>([1, -1]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {2, 3}, {3, 2, 1, 6, 5, 4}}}},
      {"squeeze_mask and stride 2",
       kX23,
       "tensor<fp32, [3]> a = slice_by_index(begin = tensor<int32, [2]>([1, 0]), end = "
       "tensor<int32, [2]>([2, 3]), squeeze_mask = tensor<bool, [2]>([true, false]), x = x);\n"
       "tensor<fp32, [2, 2]> b = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = "
       "tensor<int32, [2]>([2, 3]), stride = tensor<int32, [2]>([1, 2]), x = x);",
       "a, b",
       {{"x", {2, 3}, k1to6}},
       {{"a", {3}, {4, 5, 6}}, {"b", {2, 2}, {1, 3, 4, 6}}}},
      {"out-of-range ends clamp",
       kX23,
       "tensor<fp32, [1, 3]> y = slice_by_index(begin = tensor<int32, [2]>([-1, -10]), end = "
       "tensor<int32, [2]>([10, 10]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {1, 3}, {4, 5, 6}}}},
      {"slice_by_size",
       kX23,
       "tensor<fp32, [2, 1]> y = slice_by_size(begin = tensor<int32, [2]>([0, 1]), size = "
       "tensor<int32, [2]>([-1, 1]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {2, 1}, {2, 5}}}},
  });
}

// Gather picks whole slices by index, batch_dims pairs each row with its own indices, and
// gather_along_axis chooses an index for each output element.
TEST(ShapeOpsTests, GatherTilePad) {
  // The ios16 case has to spell out the tolerance because the opset name comes after it; its index
  // -3 is row 0 of 3. With batch_dims 1, row 0 takes index 2 and gives 3, row 1 takes index 0 and
  // gives 4. Pad holds a before and after count per axis, and a shorter list applies to the last
  // axes: [2, 1] on 1 2 3 reflects to 3 2 1 2 3 2, without repeating the edge, and replicates to 1
  // 1 1 2 3 3.
  runOpCases({
      // Up to ios16 a negative index counts from the end.
      {"gather rows with negative indices (ios16)",
       "tensor<fp32, [3, 2]> x",
       "tensor<fp32, [3, 2]> y = gather(axis = int32(0), indices = tensor<int32, [3]>([2, 0, "
       "-3]), x = x);",
       "y",
       {{"x", {3, 2}, k1to6}},
       {{"y", {3, 2}, {5, 6, 1, 2, 1, 2}}},
       1e-5f,
       "ios16"},
      {"gather on the last axis and with batch_dims",
       kX23,
       "tensor<fp32, [2, 1]> a = gather(axis = int32(1), indices = tensor<int32, [1]>([2]), x = "
       "x);\n"
       "tensor<fp32, [2, 1]> b = gather(axis = int32(1), batch_dims = int32(1), indices = "
       "tensor<int32, [2, 1]>([2, 0]), x = x);",
       "a, b",
       {{"x", {2, 3}, k1to6}},
       {{"a", {2, 1}, {3, 6}}, {"b", {2, 1}, {3, 4}}}},
      {"gather_along_axis",
       kX23,
       "tensor<fp32, [2, 2]> y = gather_along_axis(axis = int32(1), indices = tensor<int32, [2, "
       "2]>([2, 0, 1, 1]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {2, 2}, {3, 1, 5, 5}}}},
      {"tile",
       "tensor<fp32, [1, 2]> x",
       "tensor<fp32, [2, 4]> y = tile(reps = tensor<int32, [2]>([2, 2]), x = x);",
       "y",
       {{"x", {1, 2}, {1, 2}}},
       {{"y", {2, 4}, {1, 2, 1, 2, 1, 2, 1, 2}}}},
      {"pad modes",
       "tensor<fp32, [1, 3]> x",
       "tensor<fp32, [1, 6]> c = pad(constant_val = fp32(0x1.2p+3), mode = string(\"constant\"), "
       "pad = tensor<int32, [4]>([0, 0, 1, 2]), x = x);\n"
       "tensor<fp32, [1, 6]> r = pad(mode = string(\"reflect\"), pad = tensor<int32, [2]>([2, 1]), "
       "x = x);\n"
       "tensor<fp32, [1, 6]> e = pad(mode = string(\"replicate\"), pad = tensor<int32, [2]>([2, "
       "1]), x = x);",
       "c, r, e",
       {{"x", {1, 3}, {1, 2, 3}}},
       {{"c", {1, 6}, {9, 1, 2, 3, 9, 9}},
        {"r", {1, 6}, {3, 2, 1, 2, 3, 2}},
        {"e", {1, 6}, {1, 1, 1, 2, 3, 3}}}},
  });
}

// These ops build values from parameters, apart from band_part, which zeroes everything outside a
// band around the diagonal.
TEST(ShapeOpsTests, ConstructionOps) {
  // Range_1d leaves out its end: 0 to 5 by 2 gives 0 2 4, and 1 down to 0 by -0.25 gives four
  // values that stop at 0.25. In band_part, lower -1 keeps everything below the diagonal and upper
  // 0 nothing above it.
  runOpCases({
      {"range_1d, fill, band_part",
       "tensor<fp32, [3, 3]> x",
       "tensor<int32, [3]> a = range_1d(end = int32(5), start = int32(0), step = int32(2));\n"
       "tensor<fp32, [4]> b = range_1d(end = fp32(0x0p+0), start = fp32(0x1p+0), step = "
       "fp32(-0x1p-2));\n"
       "tensor<fp32, [2, 2]> c = fill(shape = tensor<int32, [2]>([2, 2]), value = "
       "fp32(0x1.cp+2));\n"
       "tensor<fp32, [3, 3]> d = band_part(lower = int32(-1), upper = int32(0), x = x);",
       "a, b, c, d",
       {{"x", {3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1}}},
       {{"a", {3}, {0, 2, 4}},
        {"b", {4}, {1, 0.75f, 0.5f, 0.25f}},
        {"c", {2, 2}, {7, 7, 7, 7}},
        {"d", {3, 3}, {1, 0, 0, 1, 1, 0, 1, 1, 1}}}},
  });
}

// Every program here must fail with an error that names the mismatch. Some of them never read x,
// which is there only as the declared input.
TEST(ShapeOpsTests, RefusesInconsistentShapes) {
  // Column index 3 is one past the last of 3 columns, split sizes 1 + 1 cover only 2 of them, and
  // axis 2 is one past the last axis of rank 2. The fill asks for 200000000 elements, 800 MB at 4
  // bytes each, against a declared output of one element. A range with step 0 would never reach
  // its end.
  runFailCases({
      {"reshape count mismatch",
       kX23,
       "tensor<fp32, [4]> y = reshape(shape = tensor<int32, [1]>([4]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       "cannot reshape [2, 3]"},
      {"gather index out of range",
       kX23,
       "tensor<fp32, [2, 1]> y = gather(axis = int32(1), indices = tensor<int32, [1]>([3]), x = "
       "x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       "index 3 is out of range"},
      {"slice stride 0",
       kX23,
       "tensor<fp32, [2, 3]> y = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = "
       "tensor<int32, [2]>([2, 3]), stride = tensor<int32, [2]>([1, 0]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       "stride 0"},
      {"split sizes do not add up",
       kX23,
       "tensor<fp32, [2, 1]> a, tensor<fp32, [2, 1]> b = split(axis = int32(1), split_sizes = "
       "tensor<int32, [2]>([1, 1]), x = x);",
       "a, b",
       {{"x", {2, 3}, k1to6}},
       "add up to 2"},
      {"concat shapes differ",
       "tensor<fp32, [1, 2]> a, tensor<fp32, [1, 3]> b",
       "tensor<fp32, [2, 2]> r = concat(axis = int32(0), values = (a, b));",
       "r",
       {{"a", {1, 2}, {1, 2}}, {"b", {1, 3}, {1, 2, 3}}},
       "differ off the concatenation axis"},
      {"axis out of range",
       kX23,
       "tensor<fp32, [2, 3]> y = softmax(axis = int32(2), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       "axis 2 is out of range for rank 2"},
      {"an allocation far beyond the declared output",
       kX23,
       "tensor<fp32, [1]> y = fill(shape = tensor<int32, [1]>([200000000]));",
       "y",
       {{"x", {2, 3}, k1to6}},
       "far larger than the op's inputs and declared outputs"},
      {"concat of an empty tuple",
       kX23,
       "tensor<fp32, [2, 3]> y = concat(axis = int32(0), values = ());",
       "y",
       {{"x", {2, 3}, k1to6}},
       "holds no values"},
      {"range step 0",
       kX23,
       "tensor<int32, [3]> a = range_1d(end = int32(5), start = int32(0), step = int32(0));",
       "a",
       {{"x", {2, 3}, k1to6}},
       "step other than 0"},
  });
}

} // namespace
} // namespace vkl::mlrt::tests
