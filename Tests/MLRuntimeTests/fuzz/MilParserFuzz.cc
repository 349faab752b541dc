// libFuzzer target for the model.mil reader (built with clang++-14 -fsanitize=fuzzer,address)
// and the same entry point for the g++-built random-input test.

#include "MilParserFuzz.hpp"

#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/ModelError.hpp"

#include <algorithm>
#include <new>
#include <string_view>

namespace {

// Inputs larger than this are not run (the fuzzer hunts crashes, not slow big tensors).
constexpr int64_t kMaxFuzzInputElements = 4096;

// Runs the function on inputs of ones when every input and output has a small static shape;
// runtime refusals are expected, crashes are not.
bool runOnOnes(const vkl::mlrt::CompiledFunction &function) {
  using namespace vkl::mlrt;
  std::vector<Tensor> inputs;
  for (const auto &input : function.inputs) {
    if (input.type.kind != mil::Type::Kind::tensor || !input.type.isStaticShape())
      return false;
    Shape shape;
    for (const auto &d : input.type.shape)
      shape.push_back(d.size);
    const int64_t n = shapeCount(shape);
    if (n > kMaxFuzzInputElements)
      return false;
    if (mil::isFloat(input.type.dtype)) {
      FloatBuffer b = newFloat(
          input.type.dtype == mil::DType::fp16 ? mil::DType::fp16 : mil::DType::fp32, shape);
      std::fill_n(b.data, n, 1.0f);
      inputs.push_back(b.tensor);
    } else if (input.type.dtype != mil::DType::string) {
      IntBuffer b = newInt(input.type.dtype, shape);
      std::fill_n(b.data, n, 1);
      inputs.push_back(b.tensor);
    } else {
      return false;
    }
  }
  for (const auto &op : function.ops)
    for (const auto &t : op.outputTypes)
      if (!t.isStaticShape())
        return false;
  try {
    runFunction(function, std::move(inputs));
    return true;
  } catch (const ModelError &) {
    return false;
  }
}

} // namespace

FuzzOutcome fuzzMilText(const uint8_t *data, size_t size) {
  using namespace vkl::mlrt;
  try {
    const mil::Program program =
        mil::parseProgram(std::string_view(reinterpret_cast<const char *>(data), size));
    const BlobResolver noBlobs = [](const std::string &, uint64_t, const mil::Type &) -> Tensor {
      throw ModelError(ModelError::Kind::io, "no weight file");
    };
    std::vector<CompiledFunction> compiled;
    for (const mil::Function &function : program.functions)
      compiled.push_back(compileFunction(function, noBlobs));
    bool ran = !compiled.empty();
    for (const CompiledFunction &function : compiled)
      ran = runOnOnes(function) && ran;
    return ran ? FuzzOutcome::ran : FuzzOutcome::compiled;
  } catch (const ModelError &) {
    return FuzzOutcome::refused;
  } catch (const std::bad_alloc &) {
    return FuzzOutcome::refused;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzMilText(data, size);
  return 0;
}
