# libFuzzer builds of the model.mil reader and of the uncompiled model file reader over the
# runtime's sources, which both share. CTest runs each briefly on its seed corpus.
if(VKL_CAN_FUZZ)
  file(GLOB mlrt_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sources/MLRuntime/*.cpp
       ${CMAKE_SOURCE_DIR}/Sources/MLRuntime/Internal/*.cpp)
  # The compiler's private folder is made and listed for signals through PlatformSupport.
  list(APPEND mlrt_fuzz_sources ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/TemporaryFile.cpp
       ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/RemovedOnSignal.cpp
       ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/Environment.cpp
       ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/UTF8.cpp)
  set(mlrt_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/mil-parser-fuzzer)
  vkl_clang_fuzzer(MilParserFuzzer OUTPUT ${mlrt_fuzzer} SOURCES ${mlrt_fuzz_sources}
                   OWN ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/MilParserFuzz.cc
                   INCLUDES ${OPENBLAS_INCLUDE_DIRS} LIBS ${OPENBLAS_LINK_LIBRARIES} -lpthread)
  # The corpus lives in the build tree: libFuzzer adds the inputs it finds to it.
  add_test(NAME MilParserFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/*.mil corpus/ && ${mlrt_fuzzer} -runs=30000 -max_total_time=10 -max_len=8192 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mil.dict corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(MilParserFuzzer.BoundedRun PROPERTIES TIMEOUT 120)

  set(model_file_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/model-file-fuzzer)
  vkl_clang_fuzzer(ModelFileFuzzer OUTPUT ${model_file_fuzzer} SOURCES ${mlrt_fuzz_sources}
                   OWN ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ModelFileFuzz.cc
                   DEFINES VKL_MODEL_FILE_FUZZER
                   INCLUDES ${OPENBLAS_INCLUDE_DIRS} LIBS ${OPENBLAS_LINK_LIBRARIES} -lpthread)
  add_test(NAME ModelFileFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p model-corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/model-seeds/*.mlmodel model-corpus/ && ${model_file_fuzzer} -runs=30000 -max_total_time=10 -max_len=4096 model-corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(ModelFileFuzzer.BoundedRun PROPERTIES TIMEOUT 120)
endif()
