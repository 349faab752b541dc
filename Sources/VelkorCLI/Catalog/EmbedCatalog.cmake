# Run with `cmake -P -DINPUT=catalog.json -DOUTPUT=file.cpp`: writes the catalog document as a
# C++ source, so that the library carries it and reads nothing from disk at run time. The SDK
# version and each model's summary are also written out as text, for start-up: `--version` and
# the help pages need them, and decoding the whole document would cost more than the rest of
# such a run.
file(READ "${INPUT}" vkl_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," vkl_bytes "${vkl_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" vkl_bytes "${vkl_bytes}")

# A C++ string literal of any text: every byte as a hex escape.
function(vkl_literal text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" vkl_document)
string(JSON vkl_sdk GET "${vkl_document}" sdkVersion)
vkl_literal("${vkl_sdk}" vkl_sdk_literal)
string(JSON vkl_count LENGTH "${vkl_document}" models)
set(vkl_rows "")
if(vkl_count GREATER 0)
  math(EXPR vkl_last "${vkl_count} - 1")
  foreach(i RANGE ${vkl_last})
    string(JSON vkl_id GET "${vkl_document}" models ${i} id)
    string(JSON vkl_summary GET "${vkl_document}" models ${i} summary)
    vkl_literal("${vkl_id}" vkl_id_literal)
    vkl_literal("${vkl_summary}" vkl_summary_literal)
    string(APPEND vkl_rows "    {${vkl_id_literal}, ${vkl_summary_literal}},\n")
  endforeach()
endif()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from catalog.json at build time; edit that file instead.\n"
  "#include <cstddef>\n#include <optional>\n#include <string_view>\n\n"
  "namespace vkl::catalog {\nnamespace {\nconst unsigned char kBytes[] = {\n${vkl_bytes}0x00};\n"
  "struct Summary {\n  std::string_view id;\n  std::string_view summary;\n};\n"
  "const Summary kSummaries[] = {\n${vkl_rows}    {{}, {}}};\n}\n"
  "std::string_view embeddedManifestText() {\n"
  "  return std::string_view(reinterpret_cast<const char *>(kBytes), sizeof(kBytes) - 1);\n}\n"
  "std::string_view embeddedSDKVersion() { return ${vkl_sdk_literal}; }\n"
  "std::optional<std::string_view> embeddedSummary(std::string_view id) {\n"
  "  for (std::size_t i = 0; i + 1 < sizeof(kSummaries) / sizeof(kSummaries[0]); ++i)\n"
  "    if (kSummaries[i].id == id)\n      return kSummaries[i].summary;\n"
  "  return std::nullopt;\n}\n"
  "} // namespace vkl::catalog\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
