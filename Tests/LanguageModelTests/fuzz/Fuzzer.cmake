# libFuzzer build of the safetensors reader: clang++-14 with the fuzzer and address sanitizers
# over the reader and the JSON field readers it uses (the main build uses g++). CTest runs it
# briefly on the seed corpus.
if(VKL_CAN_FUZZ)
  set(lm_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/safetensors-fuzzer)
  vkl_clang_fuzzer(SafetensorsFuzzer OUTPUT ${lm_fuzzer}
                   SOURCES ${CMAKE_SOURCE_DIR}/Sources/LanguageModel/Safetensors.cpp
                           ${CMAKE_SOURCE_DIR}/Sources/JSON/JSON.cpp
                           ${CMAKE_SOURCE_DIR}/Sources/JSON/JSONFields.cpp
                           ${CMAKE_SOURCE_DIR}/Sources/PlatformSupport/UTF8.cpp
                   OWN ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/SafetensorsFuzz.cc)
  # The corpus lives in the build tree: libFuzzer adds the inputs it finds to it.
  add_test(NAME SafetensorsFuzzer.BoundedRun
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 sh -c
                   "mkdir -p corpus && cp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/*.safetensors corpus/ && ${lm_fuzzer} -runs=30000 -max_total_time=10 -max_len=4096 -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/safetensors.dict corpus"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(SafetensorsFuzzer.BoundedRun PROPERTIES TIMEOUT 120)
endif()
