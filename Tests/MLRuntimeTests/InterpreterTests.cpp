#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/ModelError.hpp"

#include <gtest/gtest.h>

namespace vkl::mlrt {
namespace {

Tensor noBlob(const std::string &, uint64_t, const mil::Type &) {
  throw ModelError(ModelError::Kind::io, "no weights here");
}

// The slots each op releases, by the names of the values they held.
std::vector<std::vector<std::string>> releases(const std::string &body, const std::string &outs) {
  const mil::Program program = mil::parseProgram(
      "program(1.3)\n{\nfunc main<ios18>(tensor<fp32, [2]> x, tensor<fp32, [2]> unused) {\n" +
      body + "\n} -> (" + outs + ");\n}\n");
  const CompiledFunction f = compileFunction(program.functions[0], noBlob);
  std::vector<std::string> names(static_cast<size_t>(f.slotCount));
  names[static_cast<size_t>(f.inputSlots[0])] = "x";
  names[static_cast<size_t>(f.inputSlots[1])] = "unused";
  size_t k = 0;
  for (const auto &op : program.functions[0].operations)
    if (op.type != "const")
      names[static_cast<size_t>(f.ops[k++].outputSlots[0])] = op.outputs[0].name;
  std::vector<std::vector<std::string>> out;
  for (const CompiledOp &op : f.ops) {
    out.emplace_back();
    for (int slot : op.releaseAfter)
      out.back().push_back(names[static_cast<size_t>(slot)]);
    std::sort(out.back().begin(), out.back().end());
  }
  return out;
}

TEST(InterpreterTests, FreesEveryValueAfterItsLastReader) {
  using Names = std::vector<std::vector<std::string>>;
  // a is read by b and c and x last by c: both freed after c. b is an output: never freed.
  // c is last read by d; d is read by nothing: both freed right after d is made.
  EXPECT_EQ(releases("tensor<fp32, [2]> a = relu(x = x);\n"
                     "tensor<fp32, [2]> b = exp(x = a);\n"
                     "tensor<fp32, [2]> c = add(x = a, y = x);\n"
                     "tensor<fp32, [2]> d = sqrt(x = c);",
                     "b"),
            (Names{{}, {}, {"a", "x"}, {"c", "d"}}));
  // Values read through a tuple count as read.
  EXPECT_EQ(releases("tensor<fp32, [2]> a = relu(x = x);\n"
                     "tensor<fp32, [4]> b = concat(axis = int32(0), values = (a, x));",
                     "b"),
            (Names{{}, {"a", "x"}}));
}

TEST(InterpreterTests, ConstantsAreEvaluatedOnceAtLoad) {
  const mil::Program program = mil::parseProgram(
      "program(1.3)\n{\nfunc main<ios18>(tensor<fp32, [2]> x) {\n"
      "tensor<fp32, [2]> k = const()[name = string(\"k\"), val = tensor<fp32, [2]>([1, 2])];\n"
      "tensor<fp32, [2]> h = constexpr_cast(output_dtype = string(\"fp32\"), source_val = "
      "tensor<fp16, [2]>([0x1p-1, 0x1p+0]));\n"
      "tensor<fp32, [2]> y = add(x = x, y = k);\n} -> (y, k);\n}\n");
  const CompiledFunction f = compileFunction(program.functions[0], noBlob);
  ASSERT_EQ(f.ops.size(), 1u); // only the add runs per prediction
  EXPECT_EQ(f.ops[0].type, "add");
  EXPECT_EQ(f.outputRefs[1].kind, ArgRef::Kind::constant);
  FloatBuffer x = newFloat(mil::DType::fp32, {2});
  x.data[0] = 10;
  x.data[1] = 20;
  const auto out = runFunction(f, {x.tensor});
  EXPECT_EQ(std::vector<float>(out[0].floats().begin(), out[0].floats().end()),
            (std::vector<float>{11, 22}));
  EXPECT_EQ(std::vector<float>(out[1].floats().begin(), out[1].floats().end()),
            (std::vector<float>{1, 2}));
}

} // namespace
} // namespace vkl::mlrt
