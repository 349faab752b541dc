# libFuzzer builds of the YAML node layer and `--set` texts, and of the flow file reader: clang++-14 with the fuzzer and
# address sanitizers over the flow sources (the main build uses g++). CTest runs it briefly on
# their seed corpora.
find_program(VKL_CLANGXX_FUZZ NAMES clang++-14)
if(VKL_CLANGXX_FUZZ AND EXISTS /usr/lib/llvm-14/lib/clang)
  set(flows_fuzz_sources
    ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/Internal/NumberText.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/Param.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/Value.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/YAMLEmitter.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/YAMLNodes.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/YAMLTypes.cpp
    ${CMAKE_SOURCE_DIR}/Sources/JSON/JSON.cpp
    ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/UTF8.cpp)
  file(GLOB flows_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/*.hpp
       ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/Internal/*.hpp
       ${CMAKE_SOURCE_DIR}/Sources/JSON/*.hpp ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/*.hpp
       ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.hpp)
  set(flows_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/flow-yaml-fuzzer)
  set(flows_fuzz_includes)
  foreach(dir IN LISTS YAML_INCLUDE_DIRS)
    list(APPEND flows_fuzz_includes -isystem ${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${flows_fuzzer}
    COMMAND ${VKL_CLANGXX_FUZZ} -std=c++20 -O0 -ffp-contract=off -fsanitize=fuzzer,address
            -I${CMAKE_SOURCE_DIR}/Sources -I${CMAKE_CURRENT_SOURCE_DIR} ${flows_fuzz_includes}
            ${flows_fuzz_sources} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FlowYAMLFuzz.cc
            ${YAML_LINK_LIBRARIES} -o ${flows_fuzzer}
    DEPENDS ${flows_fuzz_sources} ${flows_fuzz_headers} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FlowYAMLFuzz.cc
    COMMENT "Building the flow YAML fuzzer with clang++-14"
    VERBATIM)
  add_custom_target(FlowYAMLFuzzer ALL DEPENDS ${flows_fuzzer})
  # The corpus lives in the build tree: libFuzzer adds the inputs it finds to it.
  add_test(NAME FlowYAMLFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/*.yaml corpus/ && ${flows_fuzzer} -runs=30000 -max_total_time=10 -max_len=8192 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/yaml.dict corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(FlowYAMLFuzzer.BoundedRun PROPERTIES TIMEOUT 120)

  # The reader links the registry and the values on top of the YAML layer.
  set(flow_file_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/flow-file-fuzzer)
  set(flow_file_fuzz_sources ${flows_fuzz_sources}
      ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/FlowFile.cpp
      ${CMAKE_SOURCE_DIR}/Sources/VelkorCLI/Flows/Steps.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ReaderOnlyRuns.cc
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FlowFileFuzz.cc
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FlowFileFuzzMain.cc)
  add_custom_command(
    OUTPUT ${flow_file_fuzzer}
    COMMAND ${VKL_CLANGXX_FUZZ} -std=c++20 -O0 -ffp-contract=off -fsanitize=fuzzer,address
            -I${CMAKE_SOURCE_DIR}/Sources -I${CMAKE_CURRENT_SOURCE_DIR} ${flows_fuzz_includes}
            ${flow_file_fuzz_sources} ${YAML_LINK_LIBRARIES} -o ${flow_file_fuzzer}
    DEPENDS ${flow_file_fuzz_sources} ${flows_fuzz_headers}
    COMMENT "Building the flow file fuzzer with clang++-14"
    VERBATIM)
  add_custom_target(FlowFileFuzzer ALL DEPENDS ${flow_file_fuzzer})
  add_test(NAME FlowFileFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p flow-corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/flow-seeds/*.yaml flow-corpus/ && ${flow_file_fuzzer} -runs=30000 -max_total_time=10 -max_len=8192 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/flow.dict flow-corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(FlowFileFuzzer.BoundedRun PROPERTIES TIMEOUT 120)
endif()
