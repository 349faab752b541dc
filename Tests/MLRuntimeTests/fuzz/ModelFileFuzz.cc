// libFuzzer target for the uncompiled model file reader (built with clang++-14
// -fsanitize=fuzzer,address) and the same entry point for the g++-built tests.

#include "ModelFileFuzz.hpp"

#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/Internal/ModelTranslator.hpp"
#include "MLRuntime/ModelError.hpp"

#include <cstdlib>
#include <new>
#include <span>

ModelFileOutcome fuzzModelFile(const uint8_t *data, size_t size) {
  using namespace vkl::mlrt;
  std::unique_ptr<compiler::TranslatedModel> model;
  try {
    model = compiler::translateModel(std::span<const uint8_t>(data, size));
  } catch (const ModelError &) {
    return ModelFileOutcome::refused;
  } catch (const std::bad_alloc &) {
    return ModelFileOutcome::refused;
  }
  try {
    (void)mil::parseProgram(model->program.milText());
  } catch (const ModelError &) {
    std::abort();
  }
  return ModelFileOutcome::translated;
}

#ifdef VKL_MODEL_FILE_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzModelFile(data, size);
  return 0;
}
#endif
