# Helpers that keep each folder's CMakeLists.txt to one line or two.

set(VKL_WARNINGS -Wall -Wextra -Werror)

# vkl_library(Name [DEPS lib ...])
# A static library from every .cpp below the calling folder except main.cpp files.
# Headers are included as "Name/Header.hpp" (Sources/ is on the include path).
function(vkl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Sources)
    target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/Sources)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vkl_program(name SOURCES file ... [DEPS lib ...])
function(vkl_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# vkl_test_support(Name [DEPS lib ...]): a helper library for tests, from Tests/Support/<Name>.
function(vkl_test_support name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Tests/Support ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gtest)
endfunction()

# vkl_test(Name [DEPS lib ...]): one test executable from every .cpp in Tests/<Name>.
function(vkl_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Support ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VKL_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             VKL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# vkl_benchmark(Name [DEPS lib ...]): one benchmark executable from Benchmarks/<Name>.
function(vkl_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Support ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
