/*
 * Feeds short MIL programs to the runtime and checks ops that move, pick or combine elements by
 * index, along with the resizing ops. Each case is one table row: a name, the parameters, the
 * body, the output names, the fed tensors, and then either the expected tensors or a piece of the
 * expected error text. Success rows go to runOpCases and refusals to runFailCases. The inputs are
 * small enough that an expected value can be worked out by hand from the row alone.
 */
#include "MilTestSupport.hpp"

namespace vkl::mlrt::tests {
namespace {

const std::vector<float> k1to6 = {1, 2, 3, 4, 5, 6};

// The slice covers row 1, columns 0 and 2, so 4 and 6 become 10 and 20 while 5 stays. In gather_nd
// the index pairs (1, 0) and (0, 1) pick 3 and 2, and the single index -1 counts from the end and
// picks the row 3, 4. Scatter sends its first update row to row 2 and its second to row 0, so
// adding to ones gives 11, 21 and 31, 41.
TEST(IndexingOpsTests, UpdatesScattersAndGathers) {
  // Repeated indices add up in the scatter_along_axis row: 5 and 6 both land on column 2 and leave
  // 11. Argsort without an ascending argument sorts from the largest down, so 3, 1, 2 gives 0, 2,
  // 1. Both einsum forms sum over the width: 1 * 1 + 2 * 3 = 7 and 1 * 2 + 2 * 4 = 10.
  runOpCases({
      {"slice_update writes a strided, squeezed slice",
       "tensor<fp32, [2, 3]> x",
       "tensor<fp32, [2, 3]> y = slice_update(begin = tensor<int32, [2]>([1, 0]), end = "
       "tensor<int32, [2]>([2, 3]), squeeze_mask = tensor<bool, [2]>([true, false]), stride = "
       "tensor<int32, [2]>([1, 2]), update = tensor<fp32, [2]>([10, 20]), x = x);",
       "y",
       {{"x", {2, 3}, k1to6}},
       {{"y", {2, 3}, {1, 2, 3, 10, 5, 20}}}},
      {"gather_nd of elements and of rows",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2]> a = gather_nd(indices = tensor<int32, [2, 2]>([1, 0, 0, 1]), x = x);\n"
       "tensor<fp32, [1, 2]> b = gather_nd(indices = tensor<int32, [1, 1]>([-1]), x = x);",
       "a, b",
       {{"x", {2, 2}, {1, 2, 3, 4}}},
       {{"a", {2}, {3, 2}}, {"b", {1, 2}, {3, 4}}},
       1e-5f,
       "ios16"},
      {"scatter adds or replaces rows",
       "tensor<fp32, [3, 2]> x",
       "tensor<fp32, [3, 2]> a = scatter(axis = int32(0), indices = tensor<int32, [2]>([2, 0]), "
       "mode = string(\"add\"), updates = tensor<fp32, [2, 2]>([10, 20, 30, 40]), data = x);\n"
       "tensor<fp32, [3, 2]> u = scatter(axis = int32(0), indices = tensor<int32, [2]>([2, 0]), "
       "mode = string(\"update\"), updates = tensor<fp32, [2, 2]>([10, 20, 30, 40]), data = x);",
       "a, u",
       {{"x", {3, 2}, {1, 1, 1, 1, 1, 1}}},
       {{"a", {3, 2}, {31, 41, 1, 1, 11, 21}}, {"u", {3, 2}, {30, 40, 1, 1, 10, 20}}}},
      {"scatter_along_axis accumulates duplicates",
       "tensor<fp32, [1, 3]> x",
       "tensor<fp32, [1, 3]> y = scatter_along_axis(axis = int32(1), data = x, indices = "
       "tensor<int32, [1, 2]>([2, 2]), mode = string(\"add\"), updates = tensor<fp32, [1, 2]>([5, "
       "6]));",
       "y",
       {{"x", {1, 3}, {0, 0, 0}}},
       {{"y", {1, 3}, {0, 0, 11}}}},
      {"one_hot on either axis",
       "tensor<int32, [2]> i",
       "tensor<fp32, [2, 3]> a = one_hot(axis = int32(-1), indices = i, off_value = fp32(0x0p+0), "
       "on_value = fp32(0x1p+0), one_hot_vector_size = int32(3));\n"
       "tensor<fp32, [3, 2]> b = one_hot(axis = int32(0), indices = i, off_value = fp32(0x0p+0), "
       "on_value = fp32(0x1p+0), one_hot_vector_size = int32(3));",
       "a, b",
       {{"i", {2}, {1, 0}, MultiArrayDataType::int32}},
       {{"a", {2, 3}, {0, 1, 0, 1, 0, 0}}, {"b", {3, 2}, {0, 1, 1, 0, 0, 0}}}},
      {"argsort both ways",
       "tensor<fp32, [3]> x",
       "tensor<int32, [3]> d = argsort(axis = int32(-1), x = x);\n"
       "tensor<int32, [3]> a = argsort(ascending = bool(true), axis = int32(0), x = x);",
       "d, a",
       {{"x", {3}, {3, 1, 2}}},
       {{"d", {3}, {0, 2, 1}}, {"a", {3}, {1, 2, 0}}}},
      {"einsum in both forms, renamed",
       "tensor<fp32, [1, 1, 2]> x",
       "tensor<fp32, [1, 1, 2]> a = einsum(equation = string(\"chw,whr->chr\"), values = (x, "
       "tensor<fp32, [2, 1, 2]>([1, 2, 3, 4])));\n"
       "tensor<fp32, [1, 1, 1, 2]> x4 = expand_dims(axes = tensor<int32, [1]>([0]), x = x);\n"
       "tensor<fp32, [1, 1, 1, 2]> b = einsum(equation = string(\"abcd,adce->abce\"), values = "
       "(x4, tensor<fp32, [1, 2, 1, 2]>([1, 2, 3, 4])));",
       "a, b",
       {{"x", {1, 1, 2}, {1, 2}}},
       {{"a", {1, 1, 2}, {7, 10}}, {"b", {1, 1, 1, 2}, {7, 10}}}},
  });
}

// The integer forms are held to exact results and to their limits: running sums 3, 4, 8, 10, the
// two largest values 4 and 3 with their positions 2 and 0, and 1 + 10 at index 1.
TEST(IndexingOpsTests, IntegerCumsumTopkAndScatter) {
  const auto int32 = MultiArrayDataType::int32;
  runOpCases({
      {"cumsum, topk and scatter of int32",
       "tensor<int32, [4]> x",
       "tensor<int32, [4]> c = cumsum(axis = int32(0), x = x);\n"
       "tensor<int32, [2]> v, tensor<int32, [2]> i = topk(k = int32(2), x = x);\n"
       "tensor<int32, [4]> s = scatter(data = x, indices = tensor<int32, [1]>([1]), mode = "
       "string(\"add\"), updates = tensor<int32, [1]>([10]));",
       "c, v, i, s",
       {{"x", {4}, {3, 1, 4, 2}, int32}},
       {{"c", {4}, {3, 4, 8, 10}},
        {"v", {2}, {4, 3}},
        {"i", {2}, {2, 0}},
        {"s", {4}, {3, 11, 4, 2}}}},
  });
  // The sum 4000000000 exceeds the int32 maximum of 2147483647 and has to be reported instead of
  // wrapping. Mode 'div' is refused for integers even where the division would be exact, as 4 / 2
  // is here.
  runFailCases({
      {"an int32 cumsum past the range",
       "tensor<int32, [2]> x",
       "tensor<int32, [2]> y = cumsum(axis = int32(0), x = x);",
       "y",
       {{"x", {2}, {2000000000, 2000000000}, int32}},
       "does not fit in int32"},
      {"an int32 scatter that divides",
       "tensor<int32, [2]> x",
       "tensor<int32, [2]> y = scatter(data = x, indices = tensor<int32, [1]>([0]), mode = "
       "string(\"div\"), updates = tensor<int32, [1]>([2]));",
       "y",
       {{"x", {2}, {4, 6}, int32}},
       "integer scatter with mode 'div' is not supported"},
  });
}

// The bilinear outputs differ only in where they sample the input 0, 3. Aligned corners read at k
// / 3, giving 0, 1, 2, 3. Half-pixel centres read at (k + 0.5) / 2 - 0.5, which is -0.25, 0.25,
// 0.75, 1.25, held to the ends. DEFAULT reads at k / 2, so the last output, at 1.5, is held to the
// last element.
TEST(IndexingOpsTests, Resizing) {
  const char *x = "tensor<fp32, [1, 1, 1, 2]> x";
  runOpCases({
      {"nearest neighbour by whole factors",
       x,
       "tensor<fp32, [1, 1, 2, 4]> y = upsample_nearest_neighbor(scale_factor_height = "
       "fp32(0x1p+1), scale_factor_width = fp32(0x1p+1), x = x);",
       "y",
       {{"x", {1, 1, 1, 2}, {1, 2}}},
       {{"y", {1, 1, 2, 4}, {1, 1, 2, 2, 1, 1, 2, 2}}}},
      {"bilinear grids",
       x,
       "tensor<fp32, [1, 1, 1, 4]> a = upsample_bilinear(align_corners = bool(true), "
       "scale_factor_height = fp32(0x1p+0), scale_factor_width = fp32(0x1p+1), x = x);\n"
       "tensor<fp32, [1, 1, 1, 4]> h = upsample_bilinear(align_corners = bool(false), "
       "half_pixel_centers = bool(true), scale_factor_height = fp32(0x1p+0), scale_factor_width = "
       "fp32(0x1p+1), x = x);\n"
       "tensor<fp32, [1, 1, 1, 4]> d = resize_bilinear(sampling_mode = string(\"DEFAULT\"), "
       "target_size_height = int32(1), target_size_width = int32(4), x = x);",
       "a, h, d",
       {{"x", {1, 1, 1, 2}, {0, 3}}},
       {{"a", {1, 1, 1, 4}, {0, 1, 2, 3}},
        {"h", {1, 1, 1, 4}, {0, 0.75f, 2.25f, 3}},
        {"d", {1, 1, 1, 4}, {0, 1.5f, 3, 3}}}},
  });
  // Index 2 is one past the end of a two-element axis. Repeated indices are refused in update
  // mode, where the result would depend on the order of writing, though adding accepts them. The
  // last equation is an ordinary matrix product, yet it is outside the forms einsum takes.
  runFailCases({
      {"scatter index out of range",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [2]> y = scatter(data = x, indices = tensor<int32, [1]>([2]), updates = "
       "tensor<fp32, [1]>([1]));",
       "y",
       {{"x", {2}, {1, 2}}},
       "index 2 is out of range"},
      {"scatter update with repeated indices",
       "tensor<fp32, [2]> x",
       "tensor<fp32, [2]> y = scatter(data = x, indices = tensor<int32, [2]>([1, 1]), mode = "
       "string(\"update\"), updates = tensor<fp32, [2]>([1, 2]));",
       "y",
       {{"x", {2}, {1, 2}}},
       "repeated indices"},
      {"einsum of another form",
       "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [2, 2]> y = einsum(equation = string(\"ij,jk->ik\"), values = (x, x));",
       "y",
       {{"x", {2, 2}, {1, 2, 3, 4}}},
       "not one of the supported forms"},
  });
}

} // namespace
} // namespace vkl::mlrt::tests
