# Helpers that keep each folder's CMakeLists.txt to one line or two.

# Warnings never stop a user's build: a compiler release can add a false positive that the code
# cannot avoid. CI builds with -DVKL_WERROR=ON, so no warning lands.
option(VKL_WERROR "Treat compiler warnings as errors" OFF)
set(VKL_WARNINGS -Wall -Wextra)
if(VKL_WERROR)
  list(APPEND VKL_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s own string copies (GCC bug 105651, mended
# in GCC 13): nothing in our code to change, so a Release build would only show noise.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VKL_WARNINGS $<$<CONFIG:Release,MinSizeRel>:-Wno-restrict>)
endif()

# vkl_library(Name [DEPS lib ...] [PRIVATE lib ...])
# A static library from every .cpp below the calling folder except main.cpp files and the folders
# that build a target of their own (they have a CMakeLists.txt). DEPS are the libraries its public
# headers need (users link them too); PRIVATE those only its sources use.
# Headers are included as "Name/Header.hpp" (Sources/ is on the include path).
function(vkl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(file IN LISTS nested)
    get_filename_component(folder ${file} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${folder}/")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Sources)
    target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/Sources)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE})
  endif()
  # What Tools/check-includes compares each target's includes with.
  set_property(GLOBAL APPEND PROPERTY VKL_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY VKL_LIBRARY_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# vkl_program(name SOURCES file ... [DEPS lib ...] [COMPONENT component])
# Installed into the binary folder, in the install component of its name unless one is given.
function(vkl_program name)
  cmake_parse_arguments(ARG "" "COMPONENT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ARG_COMPONENT})
endfunction()

# Test code is compiled for build time, not speed (the libraries under test keep the build's
# optimisation): without optimisation, and several files to a compile step, so the headers that
# every test includes are read once a batch. The files of one test folder therefore share one
# scope: a helper another file of the folder also defines goes in a namespace named after its file.
set(VKL_UNITY_TESTS 8 CACHE STRING "Test files compiled together in one step (0: each alone)")
function(vkl_test_compile name)
  target_compile_options(${name} PRIVATE -O0)
  if(VKL_UNITY_TESTS GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VKL_UNITY_TESTS})
    # g++ takes the batched files for headers and then warns of every test whose fixture lives in
    # the file's anonymous namespace, which is the file's own scope here.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# vkl_test_support(Name [DEPS lib ...]): a helper library for tests, from Tests/Support/<Name>.
function(vkl_test_support name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Tests/Support ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gtest)
  set_property(GLOBAL APPEND PROPERTY VKL_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY VKL_LIBRARY_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# vkl_test(Name [DEPS lib ...]): one test executable from every .cpp in Tests/<Name>.
function(vkl_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A folder whose first test has not been written yet still configures.
    add_custom_target(${name})
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Support ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VKL_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             VKL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  vkl_test_compile(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY VKL_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY VKL_LIBRARY_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# vkl_benchmark(Name [DEPS lib ...]): one benchmark executable from Benchmarks/<Name>.
function(vkl_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    add_custom_target(${name})
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Support ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vkl_native_library(Target OUTPUT_NAME name MODELS Lib ... [EXTRA lib ...] [EXPORTS symbol ...])
# A shared C library of the vkl_* functions and, for each model library Lib, its create function
# `lib_create` (Lib in lower case is the model's id). The libraries are linked whole, since
# nothing inside calls the exports; a version script hides every other symbol. The generated
# folder (the VKL_GENERATED_DIR property) holds the library's header velkor_native.h, and
# NativeModels.h, which lists the models for a C host:
# VKL_NATIVE_MODELS(X) expands X(id) once per model.
function(vkl_native_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "MODELS;EXTRA;EXPORTS" ${ARGN})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}.generated)
  set(exports "vkl_*;")
  set(creates "")
  set(modelList "")
  set(bindingHeaders "")
  set(createDeclarations "")
  foreach(model IN LISTS ARG_MODELS)
    string(TOLOWER ${model} id)
    string(APPEND exports " ${id}_create;")
    string(APPEND createDeclarations
           "void *${id}_create(const char *modelId, const char *cacheRoot, const char *directory);\n")
    string(APPEND creates " ${id}_create,")
    string(APPEND modelList " X(${id})")
    if(EXISTS ${CMAKE_SOURCE_DIR}/Sources/${model}/${model}Binding.hpp)
      string(APPEND bindingHeaders "#include \"${model}/${model}Binding.hpp\"\n")
    endif()
  endforeach()
  foreach(symbol IN LISTS ARG_EXPORTS)
    string(APPEND exports " ${symbol};")
  endforeach()
  file(CONFIGURE OUTPUT ${generated}/exports.map CONTENT "{\n  global: ${exports}\n  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${generated}/NativeModels.h
       CONTENT "/* Generated: the models of ${ARG_OUTPUT_NAME}. */\n#define VKL_NATIVE_MODELS(X)${modelList}\n")
  # The installed header: the vkl_* declarations as NativeBindings states them, then one create
  # function per model of the list, so neither is written twice.
  file(READ ${CMAKE_SOURCE_DIR}/Sources/NativeBindings/velkor_native.h calls)
  file(READ ${CMAKE_SOURCE_DIR}/Sources/NativeLibrary/velkor_native.h.in header)
  string(REPLACE "@VKL_CALLS@" "${calls}" header "${header}")
  string(REPLACE "@VKL_CREATES@" "${createDeclarations}" header "${header}")
  file(CONFIGURE OUTPUT ${generated}/velkor_native.h CONTENT "${header}" @ONLY)
  # The installed header and the headers of the libraries that define the exports are compiled
  # together, so a declaration that differs from its definition's does not build.
  file(CONFIGURE OUTPUT ${generated}/ExportCheck.cpp
       CONTENT "// Generated from the model list of ${name}.\n#include \"velkor_native.h\"\n${bindingHeaders}\nusing VklCreate = void *(const char *, const char *, const char *);\n[[maybe_unused]] VklCreate *const vklCreates[] = {${creates} nullptr};\n")
  add_library(${name} SHARED ${generated}/ExportCheck.cpp)
  target_include_directories(${name} PRIVATE ${generated})
  target_compile_options(${name} PRIVATE ${VKL_WARNINGS})
  # NativeBindings last: the models link it too, and in this order it appears once on the line.
  set(whole ${ARG_MODELS} ${ARG_EXTRA} NativeBindings)
  target_link_libraries(${name} PRIVATE ${whole})
  # Every mention of these libraries, the models' own included, links them whole.
  foreach(library IN LISTS whole)
    set_property(TARGET ${name} PROPERTY LINK_LIBRARY_OVERRIDE_${library} WHOLE_ARCHIVE)
  endforeach()
  target_link_options(${name} PRIVATE LINKER:--version-script=${generated}/exports.map
                      LINKER:--no-undefined)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME}
                                           LINK_DEPENDS ${generated}/exports.map
                                           VKL_GENERATED_DIR ${generated}
                                           VKL_NATIVE_MODELS "${ARG_MODELS}")
endfunction()

# vkl_clang_fuzzer(Target OUTPUT file SOURCES src ... [OWN src ...] [DEFINES def ...]
#                  [INCLUDES dir ...] [LIBS flag ...])
# A libFuzzer program built with clang++-14 and the address sanitizer (the main build uses g++).
# Each source is its own compile step, so they run in parallel, and a source that two fuzzers of
# one folder share (SOURCES) compiles once; OWN sources (the entry points) take the DEFINES.
find_program(VKL_CLANGXX_FUZZ NAMES clang++-14)
if(VKL_CLANGXX_FUZZ AND EXISTS /usr/lib/llvm-14/lib/clang)
  set(VKL_CAN_FUZZ ON)
endif()
function(vkl_clang_fuzzer name)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;OWN;DEFINES;INCLUDES;LIBS" ${ARGN})
  set(flags -std=c++20 -O0 -ffp-contract=off -fsanitize=fuzzer-no-link,address
            -I${CMAKE_SOURCE_DIR}/Sources -I${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND flags -isystem ${dir})
  endforeach()
  set(objects)
  foreach(src IN LISTS ARG_SOURCES ARG_OWN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REGEX REPLACE "[/.]" "_" stem ${rel})
    set(own_flags)
    if(src IN_LIST ARG_OWN)
      set(stem ${name}_${stem})
      foreach(def IN LISTS ARG_DEFINES)
        list(APPEND own_flags -D${def})
      endforeach()
    endif()
    set(object ${CMAKE_CURRENT_BINARY_DIR}/fuzz-objects/${stem}.o)
    get_property(known DIRECTORY PROPERTY VKL_FUZZ_OBJECTS)
    if(NOT object IN_LIST known)
      set_property(DIRECTORY APPEND PROPERTY VKL_FUZZ_OBJECTS ${object})
      add_custom_command(
        OUTPUT ${object}
        COMMAND ${VKL_CLANGXX_FUZZ} ${flags} ${own_flags} -x c++ -MD -MF ${object}.d -c ${src}
                -o ${object}
        DEPENDS ${src}
        DEPFILE ${object}.d
        COMMENT "Compiling ${rel} for the fuzzers"
        VERBATIM)
    endif()
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${VKL_CLANGXX_FUZZ} -fsanitize=fuzzer,address ${objects} ${ARG_LIBS} -o ${ARG_OUTPUT}
    DEPENDS ${objects}
    COMMENT "Linking ${name} with clang++-14"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
