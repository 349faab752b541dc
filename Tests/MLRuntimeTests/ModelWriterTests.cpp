/*
 * Builds small programs with the writer and checks the text and the weight bytes that come out. A
 * program collects functions, which in turn collect inputs, constants and ops. The text and the
 * blob are two views of that one state, so an offset printed in the text has to match a record in
 * the blob. The first test also writes the program to a folder and compares the files with what
 * was held in memory.
 */
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace vkl::modelwriter {
namespace {

// Goes through memcpy because the position need not be aligned for the wider type. The position is
// not checked, so the caller must know that at + 4 bytes exist.
uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
uint64_t u64(const std::vector<uint8_t> &b, size_t at) {
  uint64_t v;
  std::memcpy(&v, &b[at], 8);
  return v;
}

TEST(ModelWriterTests, WritesTheCompilersTextAndBlobLayout) {
  Program program;
  // The reference is used again after embed has been added further down, so adding a function must
  // leave references to earlier ones valid.
  auto &f = program.function("main");
  auto x = f.input("x", fp32({1, 4}));
  auto to16 = f.scalar("to16_dtype", "fp16");
  auto x16 = f.op("cast", {{"x", x}, {"dtype", to16}}, "x16", fp16({1, 4}));
  // Twelve halves take 24 bytes and go to the blob, while the three values of b are printed in the
  // text as hex floats, 0.5 as 0x1p-1.
  auto w = f.constant("w", fp16({3, 4}), std::vector<float>(12, 0.5f));
  auto b = f.constant("b", fp16({3}), {0.5f, 0, -1});
  // The text lists the arguments by name, bias, weight, x, whatever order they are given in here.
  auto h = f.op("linear", {{"x", x16}, {"weight", w}, {"bias", b}}, "h", fp16({1, 3}));
  f.output(h);
  auto table =
      program.function("embed").constant("table", fp16({100, 8}), std::vector<float>(800, 1.0f));
  // A second call with the same name returns the same function: the expected text has one embed
  // holding both table and its output.
  program.function("embed").output(table);

  const std::string expected =
      "program(1.3)\n"
      "[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3405.2.1\"}, "
      "{\"coremlc-version\", \"3404.23.1\"}, {\"coremltools-version\", \"9.0\"}})]\n"
      "{\n"
      "    func main<ios18>(tensor<fp32, [1, 4]> x) {\n"
      "            string to16_dtype = const()[name = string(\"to16_dtype\"), val = "
      "string(\"fp16\")];\n"
      "            tensor<fp16, [1, 4]> x16 = cast(dtype = to16_dtype, x = x)[name = "
      "string(\"x16\")];\n"
      "            tensor<fp16, [3, 4]> w = const()[name = string(\"w\"), val = tensor<fp16, [3, "
      "4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
      "            tensor<fp16, [3]> b = const()[name = string(\"b\"), val = tensor<fp16, "
      "[3]>([0x1p-1, 0x0p+0, -0x1p+0])];\n"
      "            tensor<fp16, [1, 3]> h = linear(bias = b, weight = w, x = x16)[name = "
      "string(\"h\")];\n"
      "        } -> (h);\n"
      "    func embed<ios18>() {\n"
      "            tensor<fp16, [100, 8]> table = const()[name = string(\"table\"), val = "
      "tensor<fp16, [100, 8]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset "
      "= uint64(192)))];\n"
      "        } -> (table);\n"
      "}\n";
  EXPECT_EQ(program.milText(), expected);

  // Header, then each record at a 64-byte boundary with its data right after it.
  const auto &blob = program.weightBlob();
  // The header fills 0 to 63, w's record starts at 64 and its data runs from 128 to 151. The next
  // boundary is 192 for table's record, with 1600 bytes of data from 256. This is an ASSERT
  // because the reads below have no bounds check.
  ASSERT_EQ(blob.size(), 256u + 1600u);
  EXPECT_EQ(u32(blob, 0), 2u); // count
  EXPECT_EQ(u32(blob, 4), 2u); // version
  EXPECT_EQ(u32(blob, 64), 0xDEADBEEFu);
  EXPECT_EQ(u32(blob, 68), 1u);   // fp16
  EXPECT_EQ(u64(blob, 72), 24u);  // bytes
  EXPECT_EQ(u64(blob, 80), 128u); // data offset
  EXPECT_EQ(u32(blob, 192), 0xDEADBEEFu);
  EXPECT_EQ(u64(blob, 200), 1600u);
  EXPECT_EQ(u64(blob, 208), 256u);
  EXPECT_EQ(blob[128], 0x00); // 0.5 as half is 0x3800, little-endian
  EXPECT_EQ(blob[129], 0x38);
  // The offset is that of the record, as printed in the text, and not the data offset 128 stored
  // inside it.
  EXPECT_EQ(f.blobOffsetOf("w"), 64u);

  ScratchFolder scratch;
  program.write(scratch / "m.mlmodelc");
  std::ifstream in(scratch / "m.mlmodelc" / "model.mil");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), expected);
  EXPECT_EQ(std::filesystem::file_size(scratch / "m.mlmodelc" / "weights" / "weight.bin"),
            blob.size());
}

TEST(ModelWriterTests, FlexibleInputsAndSmallConstantsStayInline) {
  Program program;
  auto &f = program.function("main", "ios17");
  f.input("ids", int32({1, -1}));
  // The open dimension, -1 above and ? in the text, gets a default of 5 and a range of 1 to 64.
  // The fixed dimension is written as the range 1 to 1.
  f.flexibleInput("ids", {1, 5}, {{1, 1}, {1, 64}});
  f.constant("small", fp32({2}), {1.5f, -2});
  f.intConstant("axes", int32({2}), {0, -1});
  f.scalar("flag", true);
  f.output("ids");
  const std::string text = program.milText();
  EXPECT_NE(text.find("func main<ios17>(tensor<int32, [1, ?]> ids) [FlexibleShapeInformation = "
                      "tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
                      "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", "
                      "{{\"ids\", [1, 5]}}), (\"RangeDims\", {{\"ids\", [[1, 1], [1, 64]]}})))]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("val = tensor<fp32, [2]>([0x1.8p+0, -0x1p+1])"), std::string::npos);
  EXPECT_NE(text.find("val = tensor<int32, [2]>([0, -1])"), std::string::npos);
  EXPECT_NE(text.find("bool flag = const()[name = string(\"flag\"), val = bool(true)];"),
            std::string::npos);
  // With no constant large enough for the blob there is not even a header.
  EXPECT_TRUE(program.weightBlob().empty());
}

} // namespace
} // namespace vkl::modelwriter
