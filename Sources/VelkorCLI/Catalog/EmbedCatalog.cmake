# Run with `cmake -P -DINPUT=catalog.json -DOUTPUT=file.cpp`: writes the catalog document as a
# C++ source, so that the library carries it and reads nothing from disk at run time.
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
