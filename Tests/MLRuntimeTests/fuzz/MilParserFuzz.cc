// libFuzzer target for the model.mil reader (built with clang++-14 -fsanitize=fuzzer,address)
// and the same entry point for the g++-built random-input test.

#include "MilParserFuzz.hpp"

#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/ModelError.hpp"

#include <new>
#include <string_view>

bool fuzzMilText(const uint8_t *data, size_t size) {
  using namespace vkl::mlrt;
  try {
    const mil::Program program =
        mil::parseProgram(std::string_view(reinterpret_cast<const char *>(data), size));
    const BlobResolver noBlobs = [](const std::string &, uint64_t, const mil::Type &) -> Tensor {
      throw ModelError(ModelError::Kind::io, "no weight file");
    };
    for (const mil::Function &function : program.functions)
      compileFunction(function, noBlobs);
    return true;
  } catch (const ModelError &) {
    return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzMilText(data, size);
  return 0;
}
