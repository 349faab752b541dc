# libFuzzer builds of the YAML node layer and `--set` texts, and of the flow file reader over the
# flow sources, which both share. CTest runs each briefly on its seed corpus.
if(VKL_CAN_FUZZ)
  set(flows_fuzz_sources
    ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/Internal/NumberText.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/Param.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/Value.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/YAMLEmitter.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/YAMLNodes.cpp
    ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/YAMLTypes.cpp
    ${CMAKE_SOURCE_DIR}/Sources/JSON/JSON.cpp
    ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/UTF8.cpp)
  set(flows_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/flow-yaml-fuzzer)
  vkl_clang_fuzzer(FlowYAMLFuzzer OUTPUT ${flows_fuzzer} SOURCES ${flows_fuzz_sources}
                   OWN ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FlowYAMLFuzz.cc
                   INCLUDES ${YAML_INCLUDE_DIRS} LIBS ${YAML_LINK_LIBRARIES})
  # The corpus lives in the build tree: libFuzzer adds the inputs it finds to it.
  add_test(NAME FlowYAMLFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/*.yaml corpus/ && ${flows_fuzzer} -runs=30000 -max_total_time=10 -max_len=8192 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/yaml.dict corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(FlowYAMLFuzzer.BoundedRun PROPERTIES TIMEOUT 120)

  # The reader links the registry and the values on top of the YAML layer.
  set(flow_file_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/flow-file-fuzzer)
  vkl_clang_fuzzer(FlowFileFuzzer OUTPUT ${flow_file_fuzzer}
                   SOURCES ${flows_fuzz_sources}
                           ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/FlowFile.cpp
                           ${CMAKE_SOURCE_DIR}/Sources/VelkorFlows/Steps.cpp
                   OWN ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ReaderOnlyRuns.cc
                       ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FlowFileFuzz.cc
                       ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FlowFileFuzzMain.cc
                   INCLUDES ${YAML_INCLUDE_DIRS} LIBS ${YAML_LINK_LIBRARIES})
  add_test(NAME FlowFileFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p flow-corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/flow-seeds/*.yaml flow-corpus/ && ${flow_file_fuzzer} -runs=30000 -max_total_time=10 -max_len=8192 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/flow.dict flow-corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(FlowFileFuzzer.BoundedRun PROPERTIES TIMEOUT 120)
endif()
