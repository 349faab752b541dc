# The catalog document is compiled into the library, so nothing is read from disk at run time.
# Included by VelkorCLI's CMakeLists; run with `cmake -P` it writes the generated source instead.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" vkl_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," vkl_bytes "${vkl_hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" vkl_bytes "${vkl_bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from catalog.json at build time; edit that file instead.\n"
    "#include <cstddef>\n#include <string_view>\n\n"
    "namespace vkl::catalog {\nnamespace {\nconst unsigned char kBytes[] = {\n${vkl_bytes}0x00};\n}\n"
    "std::string_view embeddedManifestText() {\n"
    "  return std::string_view(reinterpret_cast<const char *>(kBytes), sizeof(kBytes) - 1);\n}\n"
    "} // namespace vkl::catalog\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(vkl_catalog_json ${CMAKE_CURRENT_LIST_DIR}/catalog.json)
set(vkl_catalog_cpp ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedCatalog.cpp)
add_custom_command(
  OUTPUT ${vkl_catalog_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${vkl_catalog_json} -DOUTPUT=${vkl_catalog_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/Catalog.cmake
  DEPENDS ${vkl_catalog_json} ${CMAKE_CURRENT_LIST_DIR}/Catalog.cmake
  COMMENT "Embedding the model catalog"
  VERBATIM)
target_sources(VelkorCLI PRIVATE ${vkl_catalog_cpp})
target_link_libraries(VelkorCLI PUBLIC nlohmann_json::nlohmann_json ICU::uc ICU::i18n ICU::data)
