/*
 * Checks constexpr ops written directly as MIL text with their inputs in the argument list.
 * Statements that define a constant `c` are added to a zero input through the shared case runner,
 * so the output equals the decoded constant. One test instead builds a model with 4-bit indices in
 * the weight file and passes them through named constants. The last test checks that inconsistent
 * inputs are refused at load time.
 */
#include "MilTestSupport.hpp"

namespace vkl::mlrt::tests {
namespace {

// Each case adds a load-time constant `c` to a zero input, so the output shows its values.
OpCase decompressed(const char *name, const std::string &statements, std::vector<int64_t> shape,
                    std::vector<float> values) {
  // Builds "2, 4" from {2, 4}. The resulting type text is shared by x and y, so `c` must be
  // declared with the same shape.
  std::string dims;
  for (size_t k = 0; k < shape.size(); ++k)
    dims += (k ? ", " : "") + std::to_string(shape[k]);
  const std::string t = "tensor<fp32, [" + dims + "]>";
  // `statements` has to define `c` and end with its own line break, since the add is appended
  // straight after it. The zero input takes its length from `values`, which must fill `shape`.
  return {name,
          t + " x",
          statements + t + " y = add(x = x, y = c);",
          "y",
          {{"x", shape, std::vector<float>(values.size(), 0.0f)}},
          {{"y", shape, values}}};
}

// In the blockwise case the [1, 2] offset and scale are shared by both rows, so columns 2 and 3
// give (3 - 1) * 10 = 20 and (7 - 1) * 10 = 60. The packed palette byte 27 is 00'01'10'11, read
// from the low end as 3, 2, 1, 0, which reverses the table. Mask 5 is binary 101, so elements 0
// and 2 receive 5 and 7.
TEST(ConstexprOpsTests, DecompressesAtLoadTime) {
  runOpCases({
      decompressed("affine dequantize per row",
                   "tensor<fp32, [2, 2]> c = constexpr_affine_dequantize(axis = int32(0), "
                   "quantized_data = tensor<uint8, [2, 2]>([0, 2, 4, 6]), scale = tensor<fp32, "
                   "[2]>([0x1p-1, 0x1p+1]), zero_point = tensor<uint8, [2]>([1, 2]));\n",
                   {2, 2}, {-0.5f, 0.5f, 4, 8}),
      decompressed("blockwise shift and scale",
                   "tensor<fp32, [2, 4]> c = constexpr_blockwise_shift_scale(data = tensor<int8, "
                   "[2, 4]>([1, 2, 3, 4, 5, 6, 7, 8]), offset = tensor<int8, [1, 2]>([0, 1]), "
                   "scale = tensor<fp32, [1, 2]>([1, 10]));\n",
                   {2, 4}, {1, 2, 20, 30, 5, 6, 60, 70}),
      decompressed("packed palette, indices LSB first",
                   "tensor<fp32, [4]> c = constexpr_lut_to_dense(indices = tensor<uint8, "
                   "[1]>([27]), lut = tensor<fp32, [4]>([10, 20, 30, 40]), shape = "
                   "tensor<uint32, [1]>([4]));\n",
                   {4}, {40, 30, 20, 10}),
      decompressed(
          "sparse to dense",
          "tensor<fp32, [4]> c = constexpr_sparse_to_dense(mask = tensor<uint8, [1]>([5]), "
          "nonzero_data = tensor<fp32, [2]>([5, 7]), shape = tensor<uint32, [1]>([4]));\n",
          {4}, {5, 0, 7, 0}),
      decompressed("fp16 to fp32",
                   "tensor<fp32, [2]> c = constexpr_cast(output_dtype = string(\"fp32\"), "
                   "source_val = tensor<fp16, [2]>([0x1p-2, -0x1p+3]));\n",
                   {2}, {0.25f, -8}),
  });
}

// The indices and the palette reach the op as named consts and not as inline literals, so the
// loader has to resolve both before it can decode `w`.
TEST(ConstexprOpsTests, GroupedPaletteOverSubByteBlobIndices) {
  modelwriter::ScratchFolder scratch;
  modelwriter::Program program;
  auto &f = program.function("main");
  // uint4 indices 3, 0, 1, 2 packed low nibble first.
  const uint64_t offset = program.appendBlob(11, {0x03, 0x21});
  auto x = f.input("x", modelwriter::fp32({4}));
  // The blob must be appended first, because the text needs the offset that appendBlob returned.
  f.rawStatement("tensor<uint4, [4]> idx = const()[name = string(\"idx\"), val = tensor<uint4, "
                 "[4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = "
                 "uint64(" +
                 std::to_string(offset) + ")))];");
  // The hexadecimal floats are 10, 20, 30 and 40, forming one table of four entries.
  f.rawStatement("tensor<fp16, [1, 4, 1]> lut = const()[name = string(\"lut\"), val = "
                 "tensor<fp16, [1, 4, 1]>([0x1.4p+3, 0x1.4p+4, 0x1.ep+4, 0x1.4p+5])];");
  // Indices 3, 0, 1, 2 pick 40, 10, 20, 30. Reading the high nibble first would swap each pair and
  // give 10, 40, 30, 20.
  f.rawStatement("tensor<fp16, [4]> w = constexpr_lut_to_dense(indices = idx, lut = lut)[name = "
                 "string(\"w\")];");
  f.output(f.op("add", {{"x", x}, {"y", "w"}}, "y", modelwriter::fp32({4})));
  program.write(scratch / "m.mlmodelc");
  auto model = Model::load(scratch / "m.mlmodelc");
  EXPECT_EQ(model->prediction(feedsOf({{"x", {4}, {0, 0, 0, 0}}})).at("y").floatValues(),
            (std::vector<float>{40, 10, 20, 30}));
}

// Loading itself must throw, since the constants are decoded then and a prediction would be too
// late to report the problem.
TEST(ConstexprOpsTests, RefusesInconsistentDecompression) {
  struct Case {
    const char *name;
    std::string statement;
    std::string message;
  };
  // The first case passes the model input x, whose value is unknown at load time. In the second,
  // axis 0 has length 2 and so takes one or two scales, not three. In the third, four entries
  // allow indices 0 to 3, and index 4 is one past the end.
  const Case cases[] = {
      {"runtime input to a load-time op",
       "tensor<fp32, [2]> c = constexpr_cast(output_dtype = string(\"fp32\"), source_val = x);",
       "every input must be a constant"},
      {"scale of the wrong length",
       "tensor<fp32, [2]> c = constexpr_affine_dequantize(axis = int32(0), quantized_data = "
       "tensor<uint8, [2]>([1, 2]), scale = tensor<fp32, [3]>([1, 1, 1]), zero_point = "
       "uint8(0));",
       "scalars or hold 2 values"},
      {"palette index out of range",
       "tensor<fp32, [2]> c = constexpr_lut_to_dense(indices = tensor<uint8, [2]>([0, 4]), lut = "
       "tensor<fp32, [1, 4, 1]>([1, 2, 3, 4]));",
       "outside the palette"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    modelwriter::ScratchFolder scratch;
    try {
      loadText(scratch,
               milProgram("tensor<fp32, [2]> x",
                          c.statement + "\ntensor<fp32, [2]> y = add(x = x, y = c);", "y"));
      ADD_FAILURE() << "loaded";
    } catch (const ModelError &e) {
      // Each of these cases must report an invalid model, and the message must contain the text
      // that names its cause.
      EXPECT_EQ(e.kind(), ModelError::Kind::invalidModel);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

} // namespace
} // namespace vkl::mlrt::tests
