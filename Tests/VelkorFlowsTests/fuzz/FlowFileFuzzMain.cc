// libFuzzer target for the flow file reader (built with clang++-14 -fsanitize=fuzzer,address).

#include "FlowFileFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzFlowFile(data, size);
  return 0;
}
