/*
 * Builds small models around a weight named `c`, loads them and compares the numbers that come out
 * with hand-computed ones. In the table-driven tests a case's `write` callback emits the
 * decompression, and runDecodeCases adds the result to a zero input, so a prediction returns the
 * decoded weight itself. Two other tests pass decompressed or file-stored values to ordinary ops,
 * once through a linear layer and once through a cast. The last test loads handwritten statements
 * that must be refused with a given error kind and message.
 */
#include "MilTestSupport.hpp"

#include <functional>

// Compressed weights as the compiler writes them: constexpr inputs in the attribute list (up to
// ios17) or the argument list (ios18), values in the weight file referenced from either, every
// palette width and both sparse-mask forms. Expected values are worked out by hand from the bytes.

namespace vkl::mlrt::tests {
namespace {

using modelwriter::Arg;
using modelwriter::Function;
using modelwriter::Program;
using modelwriter::ScratchFolder;
using modelwriter::TensorType;

// A flat inline literal, e.g. literal("fp32", {4}, "[1, 2, 3, 4]").
Arg literal(const std::string &dtype, const std::vector<int64_t> &shape,
            const std::string &values) {
  // The separator goes before each entry but the first, so {2, 3} becomes "2, 3" and the finished
  // type reads tensor<fp32, [2, 3]>.
  std::string dims;
  for (size_t k = 0; k < shape.size(); ++k)
    dims += (k ? ", " : "") + std::to_string(shape[k]);
  // `values` is pasted in unchanged. The caller supplies the brackets and a flat row-major element
  // list, and nothing here compares its length with `shape`.
  return Arg::literal("tensor<" + dtype + ", [" + dims + "]>(" + values + ")");
}

// A table whose entry k is k, so a decoded weight shows its palette indices: [1, n, 1] as the
// ios18 form takes it, or flat [n] for the packed form.
Arg identityPalette(int64_t n, bool flat = false) {
  // For n = 4 this builds "0, 1, 2, 3". With such a table a wrongly unpacked index appears
  // directly as a wrong output value.
  std::string values;
  for (int64_t k = 0; k < n; ++k)
    values += (k ? ", " : "") + std::to_string(k);
  // In [1, n, 1] the middle axis counts the entries and the last one is the entry length, 1 here
  // because each index stands for a single number.
  return literal("fp32", flat ? std::vector<int64_t>{n} : std::vector<int64_t>{1, n, 1},
                 "[" + values + "]");
}

// One row of a decoding table. The callback has to leave a value named exactly "c" with the shape
// and dtype in `type`, because runDecodeCases refers to it by that name.
struct DecodeCase {
  const char *name;
  // Also decides how the writer spells constexpr inputs: ios17 puts them in the attribute list and
  // ios18 in the argument list, which the linear layer test checks on the generated text.
  std::string opset;
  // Adds the decompression of `c` (of type `type`) to the function.
  std::function<void(Program &, Function &, const TensorType &)> write;
  // Its shape is used for x and y as well, so it must be the shape after decompression and not
  // that of the packed data.
  TensorType type;
  // Row-major values. The length also sets how many zeros are fed to x, so it must equal the
  // element count of `type`.
  std::vector<float> expected;
};

// Runs y = x + c (c cast to fp32 when it is fp16) with x all zeros, so y shows the weights.
void runDecodeCases(const std::vector<DecodeCase> &cases) {
  // Each case gets its own folder and program, so the names "main", "c" and "m.mlmodelc" can be
  // reused without one case seeing another's weights.
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Program program;
    Function &f = program.function("main", c.opset);
    // Input and output stay fp32 even for an fp16 weight, so one zero input and one float
    // comparison serve both dtypes.
    const TensorType wide = modelwriter::fp32(c.type.shape);
    const std::string x = f.input("x", wide);
    // Has to run before the cast and the add are written, since both read "c" and a statement can
    // only use values defined above it.
    c.write(program, f, c.type);
    std::string weights = "c";
    // Widening fp16 to fp32 is exact, so this extra cast cannot hide a decoding error or introduce
    // one.
    if (c.type.dtype == modelwriter::DType::fp16)
      weights =
          f.op("cast", {{"dtype", Arg::literal("string(\"fp32\")")}, {"x", "c"}}, "c32", wide);
    // Adding zero leaves each weight's value unchanged. It also ties the constant to a runtime
    // input, so the result comes from a real prediction.
    f.output(f.op("add", {{"x", x}, {"y", weights}}, "y", wide));
    program.write(scratch / "m.mlmodelc");
    // Loading and predicting share one try block, so an exception in one case is recorded as a
    // failure and the loop goes on to the next case.
    try {
      auto model = Model::load(scratch / "m.mlmodelc");
      FeatureDictionary in;
      in.insert_or_assign("x", MultiArray::fromFloats(std::vector<float>(c.expected.size(), 0.0f),
                                                      c.type.shape, MultiArrayDataType::float32));
      // The comparison has no tolerance. New expected values must therefore be exact in binary, as
      // 7.5 and -22.5 are; a scale such as 0.1 would bring in rounding.
      EXPECT_EQ(model->prediction(in).at("y").floatValues(), c.expected);
    } catch (const std::exception &e) {
      // The generated program text goes with the error because the case only holds a callback, and
      // the text shows what that callback actually wrote.
      ADD_FAILURE() << e.what() << "\n" << program.milText();
    }
  }
}

// An ios18 palette over sub-byte indices from the weight file.
DecodeCase palette(const char *name, const std::string &dtype, int bits, std::vector<uint8_t> bytes,
                   std::vector<float> expected) {
  // The element count comes from the expected values and not from the bytes, which may end in
  // unused bits: three 3-bit indices use 9 of the 16 bits in two bytes.
  const int64_t n = static_cast<int64_t>(expected.size());
  // The lambda captures by copy because it runs later, from runDecodeCases, when this function's
  // parameters no longer exist.
  return {name, "ios18",
          [=](Program &p, Function &f, const TensorType &t) {
            // The table gets 2^bits entries, 2 for one bit and 256 for eight, so each possible
            // index has an entry and none can fall outside the palette.
            f.constexprOp("constexpr_lut_to_dense",
                          {{"indices", p.blob(dtype, {n}, bytes)},
                           {"lut", identityPalette(int64_t(1) << bits)}},
                          "c", t);
          },
          modelwriter::fp32({n}), expected};
}

// Indices are packed from the lowest bit of the first byte upwards, whatever their width. The
// 3-bit and 6-bit cases matter most, because there an index takes bits from two bytes: in A1 02,
// the second index joins the top two bits of A1 (10) to the low four of 02 (0010), giving 001010 =
// 10. In the 4-bit case 0x49 yields 9 before 4.
TEST(CompressedWeightsTests, PalettesOfEveryWidthFromTheWeightFile) {
  runDecodeCases({
      // 0x8D = 1000'1101: elements from bit 0 up.
      palette("1-bit", "uint1", 1, {0x8D}, {1, 0, 1, 1, 0, 0, 0, 1}),
      // 0x93 = 10'01'00'11.
      palette("2-bit", "uint2", 2, {0x93}, {3, 0, 1, 2}),
      // 5 = 101 in bits 0-2, 2 = 010 in bits 3-5, 7 = 111 in bits 6-8 (straddling): D5 01.
      palette("3-bit straddling a byte", "uint3", 3, {0xD5, 0x01}, {5, 2, 7}),
      palette("4-bit, low nibble first", "uint4", 4, {0x49}, {9, 4}),
      // 33 = 100001 in bits 0-5, 10 = 001010 in bits 6-11: A1 02.
      palette("6-bit straddling a byte", "uint6", 6, {0xA1, 0x02}, {33, 10}),
      palette("8-bit", "uint8", 8, {0xC8, 0x07}, {200, 7}),
  });
}

// These packed forms carry plain uint8 data, so the decoder needs `shape` to know how many
// elements to read and where padding bits begin. The cases mix inline and file-stored data, and
// fp32 and fp16 results, under opsets up to ios17.
TEST(CompressedWeightsTests, AttributeFormInputsUpToIos17) {
  runDecodeCases({
      // Rows scaled by 0.5 and 2 around zero points 0 and 1: -1, 0 | 4, 8.
      {"affine dequantize, int8 from the weight file, per row",
       "ios16",
       [](Program &p, Function &f, const TensorType &t) {
         // Axis 0 gives each row its own scale and zero point, and the zero point is subtracted
         // first. Byte 0xFE is -2 as int8, so (-2 - 0) * 0.5 = -1, and in the second row (5 - 1) *
         // 2 = 8.
         f.constexprOp("constexpr_affine_dequantize",
                       {{"axis", Arg::literal("int32(0)")},
                        {"quantized_data", p.blob("int8", {2, 2}, {0xFE, 0x00, 0x03, 0x05})},
                        {"scale", literal("fp32", {2}, "[0x1p-1, 0x1p+1]")},
                        {"zero_point", literal("int8", {2}, "[0, 1]")}},
                       "c", t);
       },
       modelwriter::fp32({2, 2}),
       {-1, 0, 4, 8}},
      // Columns: (q - 10) * 1, (q - 20) * 0.5, (q - 30) * 0.25, in fp16.
      {"affine dequantize, uint8 inline, per column, fp16 scale",
       "ios17",
       [](Program &, Function &f, const TensorType &t) {
         // Axis 1 picks the parameters by column, so the second row gives (40 - 10) * 1 = 30, (50
         // - 20) * 0.5 = 15 and (60 - 30) * 0.25 = 7.5. The first row equals the zero points and
         // decodes to 0 whatever the scales are, so only the second row tests them.
         f.constexprOp("constexpr_affine_dequantize",
                       {{"axis", Arg::literal("int32(1)")},
                        {"quantized_data", literal("uint8", {2, 3}, "[10, 20, 30, 40, 50, 60]")},
                        {"scale", literal("fp16", {3}, "[0x1p+0, 0x1p-1, 0x1p-2]")},
                        {"zero_point", literal("uint8", {3}, "[10, 20, 30]")}},
                       "c", t);
       },
       modelwriter::fp16({2, 3}),
       {0, 0, 0, 30, 15, 7.5f}},
      // 6-bit indices in packed bytes (A1 02 = 33, 10) and a 64-entry table.
      {"packed palette, 6 bits",
       "CoreML6",
       [](Program &, Function &f, const TensorType &t) {
         // The bytes are typed uint8, so the index width has to follow from the table size: 64
         // entries mean 6 bits. Shape [2] then stops the decoder after 12 of the 16 bits.
         f.constexprOp("constexpr_lut_to_dense",
                       {{"indices", literal("uint8", {2}, "[161, 2]")},
                        {"lut", identityPalette(64, true)},
                        {"shape", literal("uint32", {1}, "[2]")}},
                       "c", t);
       },
       modelwriter::fp32({2}),
       {33, 10}},
      {"packed palette, 1 bit",
       "ios16",
       [](Program &, Function &f, const TensorType &t) {
         // Two entries mean 1-bit indices. 141 is 0x8D, whose bits from the lowest up are 1, 0, 1,
         // 1, 0, 0, 0, 1; a 0 selects -1 and a 1 selects 2, filling the two rows of four in order.
         f.constexprOp("constexpr_lut_to_dense",
                       {{"indices", literal("uint8", {1}, "[141]")},
                        {"lut", literal("fp16", {2}, "[-0x1p+0, 0x1p+1]")},
                        {"shape", literal("uint32", {2}, "[2, 4]")}},
                       "c", t);
       },
       modelwriter::fp16({2, 4}),
       {2, -1, 2, 2, -1, -1, -1, 2}},
      // Mask 0x19 = 0001'1001 sets elements 0, 3 and 4.
      {"packed sparse mask",
       "ios17",
       [](Program &, Function &f, const TensorType &t) {
         // The three set bits take the three stored values in order and the other elements become
         // 0. Shape [2, 3] makes the top two bits of the mask byte padding.
         f.constexprOp("constexpr_sparse_to_dense",
                       {{"mask", literal("uint8", {1}, "[25]")},
                        {"nonzero_data", literal("fp32", {3}, "[5, -2, 0x1p-1]")},
                        {"shape", literal("uint32", {2}, "[2, 3]")}},
                       "c", t);
       },
       modelwriter::fp32({2, 3}),
       {5, 0, 0, -2, 0.5f, 0}},
      {"fp16 widened to fp32",
       "ios16",
       [](Program &p, Function &f, const TensorType &t) {
         // 0x3C00 = 1, 0xC500 = -5.
         f.constexprOp("constexpr_cast",
                       {{"output_dtype", Arg::literal("string(\"fp32\")")},
                        {"source_val", p.blob("fp16", {2}, {0x00, 0x3C, 0x00, 0xC5})}},
                       "c", t);
       },
       modelwriter::fp32({2}),
       {1, -5}},
  });
}

// From ios18 the data is typed down to single bits and has its own shape, so these cases pass no
// `shape` input. Scales, offsets and tables no longer name an axis either: their own dimensions,
// set against the data's, say how many elements share one entry.
TEST(CompressedWeightsTests, ArgumentFormInputsFromIos18) {
  runDecodeCases({
      // Blocks of [1, 2]: scale [[1, 10], [0.5, 2]], offset [[0, 1], [2, 0]].
      {"blockwise shift and scale, int8 data from the weight file",
       "ios18",
       [](Program &p, Function &f, const TensorType &t) {
         // Data of [2, 4] against a scale of [2, 2] makes one block cover a row's two neighbouring
         // elements. In the second row that gives (5 - 2) * 0.5 = 1.5 and (6 - 2) * 0.5 = 2, then
         // (7 - 0) * 2 = 14 and (8 - 0) * 2 = 16.
         f.constexprOp("constexpr_blockwise_shift_scale",
                       {{"data", p.blob("int8", {2, 4}, {1, 2, 3, 4, 5, 6, 7, 8})},
                        {"offset", literal("int8", {2, 2}, "[0, 1, 2, 0]")},
                        {"scale", literal("fp16", {2, 2}, "[0x1p+0, 0x1.4p+3, 0x1p-1, 0x1p+1]")}},
                       "c", t);
       },
       modelwriter::fp16({2, 4}),
       {1, 2, 20, 30, 1.5f, 2, 14, 16}},
      // int4 78 3F: low nibbles first, sign-extended: -8, 7, -1, 3; times 0.5.
      {"blockwise scale of int4 data",
       "CoreML8",
       [](Program &p, Function &f, const TensorType &t) {
         // `offset` is left out, which must act as an offset of zero. Without sign extension the
         // first nibble, 8, would come out as 4 and not -4.
         f.constexprOp("constexpr_blockwise_shift_scale",
                       {{"data", p.blob("int4", {4}, {0x78, 0x3F})},
                        {"scale", literal("fp32", {1}, "[0x1p-1]")}},
                       "c", t);
       },
       modelwriter::fp32({4}),
       {-4, 3.5f, -0.5f, 1.5f}},
      // uint8 data 200, 10 minus a uint8 offset of 100, times 0.25 (per-tensor block).
      {"blockwise shift of uint8 data from the weight file",
       "ios18",
       [](Program &p, Function &f, const TensorType &t) {
         // The difference must be taken in a wider signed type: 10 - 100 = -90 gives -22.5, while
         // wrapping in uint8 would give 166 and so 41.5.
         f.constexprOp("constexpr_blockwise_shift_scale",
                       {{"data", p.blob("uint8", {2}, {200, 10})},
                        {"offset", literal("uint8", {1}, "[100]")},
                        {"scale", literal("fp32", {1}, "[0x1p-2]")}},
                       "c", t);
       },
       modelwriter::fp32({2}),
       {25, -22.5f}},
      // uint1 indices 1 0 | 0 1 (0x09), one table per row: [7, 8] and [-1, -2].
      {"palette per group of rows",
       "ios18",
       [](Program &p, Function &f, const TensorType &t) {
         // The table's shape reads as two row groups, one column group, two entries and entry
         // length 1. Row 0 looks up 1, 0 in [7, 8] and row 1 looks up 0, 1 in [-1, -2], so using
         // one table for both rows would show at once.
         f.constexprOp("constexpr_lut_to_dense",
                       {{"indices", p.blob("uint1", {2, 2}, {0x09})},
                        {"lut", literal("fp32", {2, 1, 2, 1}, "[7, 8, -1, -2]")}},
                       "c", t);
       },
       modelwriter::fp32({2, 2}),
       {8, 7, -1, -2}},
      // uint2 indices 3, 1 (0x07); entry k is the pair (10k, 10k + 1) along axis 1.
      {"vector palette along an axis",
       "ios18",
       [](Program &p, Function &f, const TensorType &t) {
         // A last table dimension of 2 makes each index expand to two numbers. `vector_axis` says
         // which output axis they lie along, so indices of [2, 1] become a [2, 2] result with
         // index 3 filling the first row.
         f.constexprOp("constexpr_lut_to_dense",
                       {{"indices", p.blob("uint2", {2, 1}, {0x07})},
                        {"lut", literal("fp32", {1, 1, 4, 2}, "[0, 1, 10, 11, 20, 21, 30, 31]")},
                        {"vector_axis", Arg::literal("int32(1)")}},
                       "c", t);
       },
       modelwriter::fp32({2, 2}),
       {30, 31, 10, 11}},
      // A uint1 mask of the output's shape (0x19: elements 0, 3, 4), fp16 values.
      {"typed sparse mask",
       "ios18",
       [](Program &p, Function &f, const TensorType &t) {
         // The mask has one bit per output element and the output's shape, so its six typed bits
         // replace the packed byte and separate shape of the older form.
         f.constexprOp("constexpr_sparse_to_dense",
                       {{"mask", p.blob("uint1", {2, 3}, {0x19})},
                        {"nonzero_data", literal("fp16", {3}, "[0x1.4p+2, -0x1p+1, 0x1p-1]")}},
                       "c", t);
       },
       modelwriter::fp16({2, 3}),
       {5, 0, 0, -2, 0.5f, 0}},
      // The palette itself decompressed: int8 1..4 times 0.5; uint2 indices 3, 0, 1, 2 (0x93).
      {"palette whose table is a blockwise-scaled constant",
       "ios18",
       [](Program &p, Function &f, const TensorType &t) {
         // The output of one constexpr op has to count as a constant input of the next, and must
         // be decoded first. The table becomes [0.5, 1, 1.5, 2], so indices 3, 0, 1, 2 give 2,
         // 0.5, 1, 1.5.
         f.constexprOp("constexpr_blockwise_shift_scale",
                       {{"data", literal("int8", {1, 4, 1}, "[1, 2, 3, 4]")},
                        {"scale", literal("fp32", {1, 1, 1}, "[0x1p-1]")}},
                       "lut", modelwriter::fp32({1, 4, 1}));
         // Here "lut" on the right is the name of the value defined just above, not a literal.
         f.constexprOp("constexpr_lut_to_dense",
                       {{"indices", p.blob("uint2", {4}, {0x93})}, {"lut", "lut"}}, "c", t);
       },
       modelwriter::fp32({4}),
       {2, 0.5f, 1, 1.5f}},
  });
}

// A decompressed weight feeding an ordinary op, written in both forms.
TEST(CompressedWeightsTests, DecompressedWeightsFeedALinearLayer) {
  // The same calls run under both opsets, so the two spellings of the op must lead to the same
  // weights and the same prediction.
  for (const char *opset : {"ios17", "ios18"}) {
    SCOPED_TRACE(opset);
    ScratchFolder scratch;
    Program program;
    Function &f = program.function("main", opset);
    const std::string x = f.input("x", modelwriter::fp32({1, 2}));
    // uint8 weights [[2, 4], [6, 8]] - 4, times 0.5: [[-1, 0], [1, 2]].
    f.constexprOp("constexpr_affine_dequantize",
                  {{"axis", Arg::literal("int32(0)")},
                   {"quantized_data", program.blob("uint8", {2, 2}, {2, 4, 6, 8})},
                   {"scale", Arg::literal("fp32(0x1p-1)")},
                   {"zero_point", Arg::literal("uint8(4)")}},
                  "w", modelwriter::fp32({2, 2}));
    // The layer takes the dot product of x with each weight row, so a transposed weight would give
    // a different y: [-3 + 5, 0 + 10] = [2, 10].
    const auto y = f.op("linear", {{"weight", "w"}, {"x", x}}, "y", modelwriter::fp32({1, 2}));
    f.output(f.op("relu", {{"x", y}}, "r", modelwriter::fp32({1, 2})));
    program.write(scratch / "m.mlmodelc");
    const std::string text = program.milText();
    // Empty parentheses followed by a bracket mean that the inputs went into the attribute list.
    // Without this check both passes could write the same form and the test would still succeed.
    EXPECT_EQ(text.find("constexpr_affine_dequantize()[") != std::string::npos,
              std::string(opset) == "ios17");
    auto model = Model::load(scratch / "m.mlmodelc");
    // x = [3, 5]: y = [-3, 3 + 10] -> relu [0, 13].
    EXPECT_EQ(model->prediction(feedsOf({{"x", {1, 2}, {3, 5}}})).at("r").floatValues(),
              (std::vector<float>{0, 13}));
  }
}

// Covers reading stored bytes without a constexpr op: multi-byte values are little-endian, and the
// narrow signed types are tested at both ends of their range.
TEST(CompressedWeightsTests, WeightFileValuesOfEveryStoredTypeAsArguments) {
  struct Case {
    const char *name;
    // Besides typing the blob, this chooses below whether the model computes in fp32 or int32.
    std::string dtype;
    std::vector<uint8_t> bytes;
    std::vector<float> expected; // the values read, as the test's int32 or fp32 output
  };
  // Bytes 00 80 form 0x8000, which is -32768 as int16, and 00 BC form 0xBC00, which is -1 as fp16.
  // The uint32 values stay small because they are cast to int32 before they are read.
  const Case cases[] = {
      {"int8", "int8", {0x80, 0x7F}, {-128, 127}},
      {"uint8", "uint8", {0xFF, 0x01}, {255, 1}},
      {"int16", "int16", {0x00, 0x80, 0xFF, 0x7F}, {-32768, 32767}},
      {"uint16", "uint16", {0xFF, 0xFF, 0x02, 0x00}, {65535, 2}},
      {"int32", "int32", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}, {-1, 65536}},
      {"uint32", "uint32", {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, {7, 65536}},
      {"fp16", "fp16", {0x00, 0xBC, 0x00, 0x42}, {-1, 3}},
      {"fp32", "fp32", {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC1}, {1, -10}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    Program program;
    Function &f = program.function("main", "ios18");
    // Integers go through int32 and not fp32, so the cast under test is an integer conversion;
    // floatValues only turns the final output into floats.
    const bool floating = c.dtype == "fp16" || c.dtype == "fp32";
    const auto t = floating ? modelwriter::fp32({2}) : modelwriter::int32({2});
    const std::string x = f.input("x", t);
    // The blob literal sits in the argument list of an ordinary op.
    const std::string cast =
        f.op("cast",
             {{"dtype", Arg::literal(floating ? "string(\"fp32\")" : "string(\"int32\")")},
              {"x", program.blob(c.dtype, {2}, c.bytes)}},
             "v", t);
    f.output(f.op("add", {{"x", x}, {"y", cast}}, "y", t));
    program.write(scratch / "m.mlmodelc");
    try {
      auto model = Model::load(scratch / "m.mlmodelc");
      // The zeros are fed with the same element type that x was declared with.
      const auto type = floating ? MultiArrayDataType::float32 : MultiArrayDataType::int32;
      EXPECT_EQ(model->prediction(feedsOf({{"x", {2}, {0, 0}, type}})).at("y").floatValues(),
                c.expected);
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The statements are plain text, which allows combinations such as one input given in both lists.
// Each must be refused while loading, before any prediction.
TEST(CompressedWeightsTests, RefusesInconsistentAttributeInputs) {
  struct Case {
    const char *name;
    // Must define `c` as tensor<fp32, [2]>, because the same add statement is appended to each
    // case.
    std::string statement;
    // Separates a program that contradicts itself (invalidModel) from one that uses an argument
    // the runtime does not know (unsupported).
    ModelError::Kind kind;
    std::string message;
  };
  // Each statement breaks one rule. The mask [1, 0] has room for one value but gets two; the
  // palette of [1, 2, 2] has entries of length 2 with no axis to lay them along; the last cast
  // decodes correctly but yields three elements where two are declared.
  const Case cases[] = {
      {"an input given both ways",
       "tensor<fp32, [2]> c = constexpr_cast(source_val = tensor<fp16, [2]>([0x1p+0, 0x1p+0]))["
       "name = string(\"c\"), output_dtype = string(\"fp32\"), source_val = tensor<fp16, "
       "[2]>([0x1p+0, 0x1p+0])];",
       ModelError::Kind::invalidModel, "input 'source_val' is given twice"},
      {"an unknown attribute",
       "tensor<fp32, [2]> c = constexpr_cast()[name = string(\"c\"), output_dtype = "
       "string(\"fp32\"), source_val = tensor<fp16, [2]>([0x1p+0, 0x1p+0]), mode = "
       "string(\"x\")];",
       ModelError::Kind::unsupported, "unknown argument 'mode'"},
      {"a missing attribute",
       "tensor<fp32, [2]> c = constexpr_affine_dequantize()[axis = int32(0), name = "
       "string(\"c\"), scale = fp32(0x1p+0), zero_point = uint8(0)];",
       ModelError::Kind::invalidModel, "missing required argument 'quantized_data'"},
      {"a mask setting fewer bits than there are values",
       "tensor<fp32, [2]> c = constexpr_sparse_to_dense(mask = tensor<uint1, [2]>([1, 0]), "
       "nonzero_data = tensor<fp32, [2]>([1, 2]))[name = string(\"c\")];",
       ModelError::Kind::invalidModel, "mask sets 1 bits for 2 values"},
      {"a vector palette without its axis",
       "tensor<fp32, [2]> c = constexpr_lut_to_dense(indices = tensor<uint1, [1]>([1]), lut = "
       "tensor<fp32, [1, 2, 2]>([1, 2, 3, 4]))[name = string(\"c\")];",
       ModelError::Kind::invalidModel, "needs vector_axis"},
      {"a decoded shape other than declared",
       "tensor<fp32, [2]> c = constexpr_cast()[name = string(\"c\"), output_dtype = "
       "string(\"fp32\"), source_val = tensor<fp16, [3]>([0x1p+0, 0x1p+0, 0x1p+0])];",
       ModelError::Kind::invalidModel, "produced shape [3], declared tensor<fp32, [2]>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    try {
      loadText(scratch, milProgram("tensor<fp32, [2]> x",
                                   c.statement + "\ntensor<fp32, [2]> y = add(x = x, y = c);", "y",
                                   "ios17"));
      // Reached only when loading succeeds, which would mean the bad statement was accepted.
      ADD_FAILURE() << "loaded";
    } catch (const ModelError &e) {
      // Only a ModelError is caught here, so an exception of another type also fails the test. The
      // message is matched as a substring, which leaves room for the loader to add context.
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

} // namespace
} // namespace vkl::mlrt::tests
