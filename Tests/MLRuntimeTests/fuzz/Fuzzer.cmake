# libFuzzer build of the model.mil reader: clang++-14 with the fuzzer and address sanitizers over
# the runtime's sources (the main build uses g++). CTest runs it briefly on the seed corpus.
find_program(VKL_CLANGXX_FUZZ NAMES clang++-14)
if(VKL_CLANGXX_FUZZ AND EXISTS /usr/lib/llvm-14/lib/clang)
  file(GLOB mlrt_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sources/MLRuntime/*.cpp
       ${CMAKE_SOURCE_DIR}/Sources/MLRuntime/Internal/*.cpp)
  file(GLOB mlrt_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sources/MLRuntime/*.hpp
       ${CMAKE_SOURCE_DIR}/Sources/MLRuntime/Internal/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.hpp)
  set(mlrt_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/mil-parser-fuzzer)
  set(mlrt_fuzz_includes)
  foreach(dir IN LISTS OPENBLAS_INCLUDE_DIRS)
    list(APPEND mlrt_fuzz_includes -isystem ${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${mlrt_fuzzer}
    COMMAND ${VKL_CLANGXX_FUZZ} -std=c++20 -O0 -ffp-contract=off -fsanitize=fuzzer,address
            -I${CMAKE_SOURCE_DIR}/Sources -I${CMAKE_CURRENT_SOURCE_DIR} ${mlrt_fuzz_includes}
            ${mlrt_fuzz_sources} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/MilParserFuzz.cc
            ${OPENBLAS_LINK_LIBRARIES} -lpthread -o ${mlrt_fuzzer}
    DEPENDS ${mlrt_fuzz_sources} ${mlrt_fuzz_headers} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/MilParserFuzz.cc
    COMMENT "Building the model.mil fuzzer with clang++-14"
    VERBATIM)
  add_custom_target(MilParserFuzzer ALL DEPENDS ${mlrt_fuzzer})
  # The corpus lives in the build tree: libFuzzer adds the inputs it finds to it.
  add_test(NAME MilParserFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/*.mil corpus/ && ${mlrt_fuzzer} -runs=30000 -max_total_time=10 -max_len=8192 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mil.dict corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(MilParserFuzzer.BoundedRun PROPERTIES TIMEOUT 120)
endif()

# The same for the uncompiled model file reader, seeded with tiny sound classifiers.
if(VKL_CLANGXX_FUZZ AND EXISTS /usr/lib/llvm-14/lib/clang)
  set(model_file_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/model-file-fuzzer)
  add_custom_command(
    OUTPUT ${model_file_fuzzer}
    COMMAND ${VKL_CLANGXX_FUZZ} -std=c++20 -O0 -ffp-contract=off -fsanitize=fuzzer,address
            -DVKL_MODEL_FILE_FUZZER -I${CMAKE_SOURCE_DIR}/Sources -I${CMAKE_CURRENT_SOURCE_DIR}
            ${mlrt_fuzz_includes} ${mlrt_fuzz_sources}
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ModelFileFuzz.cc ${OPENBLAS_LINK_LIBRARIES} -lpthread
            -o ${model_file_fuzzer}
    DEPENDS ${mlrt_fuzz_sources} ${mlrt_fuzz_headers} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ModelFileFuzz.cc
    COMMENT "Building the model file fuzzer with clang++-14"
    VERBATIM)
  add_custom_target(ModelFileFuzzer ALL DEPENDS ${model_file_fuzzer})
  add_test(NAME ModelFileFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p model-corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/model-seeds/*.mlmodel model-corpus/ && ${model_file_fuzzer} -runs=30000 -max_total_time=10 -max_len=4096 model-corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(ModelFileFuzzer.BoundedRun PROPERTIES TIMEOUT 120)
endif()
