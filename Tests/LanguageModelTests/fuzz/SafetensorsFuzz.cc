// libFuzzer target for the safetensors reader (built with clang++-14 -fsanitize=fuzzer,address)
// and the same entry point for the g++-built mutation test.

#include "SafetensorsFuzz.hpp"

#include "LanguageModel/DecoderLoadError.hpp"
#include "LanguageModel/Safetensors.hpp"

#include <new>

int fuzzSafetensors(const uint8_t *data, size_t size) {
  using namespace vkl::lm;
  try {
    const std::vector<TensorRecord> records = parseSafetensors({data, size}, "fuzz.safetensors");
    // Touch each accepted range, so a range past the input shows up under the sanitizer.
    volatile uint8_t sum = 0;
    for (const TensorRecord &record : records)
      for (uint64_t i = record.begin; i < record.end; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return static_cast<int>(records.size());
  } catch (const DecoderLoadError &) {
    return -1;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzSafetensors(data, size);
  return 0;
}
