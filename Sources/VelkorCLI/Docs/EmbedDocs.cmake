# Run with `cmake -P -DFOLDER=Docs -DNAMES="index;agents;..." -DOUTPUT=file.cpp`: writes the
# documentation pages as a C++ source in table order, each without its final newline, so the
# program carries them and reads nothing from disk at run time.
set(vkl_rows "")
set(vkl_arrays "")
set(vkl_index 0)
foreach(name IN LISTS NAMES)
  file(READ "${FOLDER}/${name}.md" vkl_hex HEX)
  # One final newline is the file's, not the page's.
  string(REGEX REPLACE "0a$" "" vkl_hex "${vkl_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," vkl_bytes "${vkl_hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" vkl_bytes "${vkl_bytes}")
  string(APPEND vkl_arrays "const unsigned char kPage${vkl_index}[] = {\n${vkl_bytes}0x00};\n")
  string(APPEND vkl_rows "    {\"${name}\", std::string_view(reinterpret_cast<const char *>(kPage${vkl_index}), sizeof(kPage${vkl_index}) - 1)},\n")
  math(EXPR vkl_index "${vkl_index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the Markdown files of Docs/ at build time; edit those files instead.\n"
  "#include \"VelkorCLI/Commands/Docs.hpp\"\n\n"
  "namespace vkl {\nnamespace {\n${vkl_arrays}}\n\n"
  "const std::vector<Docs::Page> &Docs::table() {\n"
  "  static const std::vector<Page> pages = {\n${vkl_rows}  };\n  return pages;\n}\n"
  "} // namespace vkl\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
