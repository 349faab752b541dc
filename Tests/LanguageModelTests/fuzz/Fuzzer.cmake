# libFuzzer build of the safetensors reader: clang++-14 with the fuzzer and address sanitizers
# over the reader and the JSON field readers it uses (the main build uses g++). CTest runs it
# briefly on the seed corpus.
find_program(VKL_CLANGXX_FUZZ NAMES clang++-14)
if(VKL_CLANGXX_FUZZ AND EXISTS /usr/lib/llvm-14/lib/clang)
  set(lm_fuzz_sources ${CMAKE_SOURCE_DIR}/Sources/LanguageModel/Safetensors.cpp
      ${CMAKE_SOURCE_DIR}/Sources/JSON/JSON.cpp ${CMAKE_SOURCE_DIR}/Sources/JSON/JSONFields.cpp
      ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/UTF8.cpp)
  set(lm_fuzz_headers ${CMAKE_SOURCE_DIR}/Sources/LanguageModel/Safetensors.hpp
      ${CMAKE_SOURCE_DIR}/Sources/LanguageModel/DecoderLoadError.hpp
      ${CMAKE_SOURCE_DIR}/Sources/JSON/JSONFields.hpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/SafetensorsFuzz.hpp)
  set(lm_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/safetensors-fuzzer)
  add_custom_command(
    OUTPUT ${lm_fuzzer}
    COMMAND ${VKL_CLANGXX_FUZZ} -std=c++20 -O0 -ffp-contract=off -fsanitize=fuzzer,address
            -I${CMAKE_SOURCE_DIR}/Sources -I${CMAKE_CURRENT_SOURCE_DIR} ${lm_fuzz_sources}
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/SafetensorsFuzz.cc -o ${lm_fuzzer}
    DEPENDS ${lm_fuzz_sources} ${lm_fuzz_headers} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/SafetensorsFuzz.cc
    COMMENT "Building the safetensors fuzzer with clang++-14"
    VERBATIM)
  add_custom_target(SafetensorsFuzzer ALL DEPENDS ${lm_fuzzer})
  # The corpus lives in the build tree: libFuzzer adds the inputs it finds to it.
  add_test(NAME SafetensorsFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/*.safetensors corpus/ && ${lm_fuzzer} -runs=30000 -max_total_time=10 -max_len=4096 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/safetensors.dict corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(SafetensorsFuzzer.BoundedRun PROPERTIES TIMEOUT 120)
endif()
