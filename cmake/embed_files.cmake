# Turns files into a C++ header of byte arrays, so the command carries its
# viewer page. Run as a script:
#   cmake -DOUTPUT=header.h -DNAMESPACE=ns -DFILES="a.html;b.js" -P embed_files.cmake
# Each file becomes `inline constexpr unsigned char k<Name>[]` and its size.
set(text "// Made at build time from the files named below; do not edit.\n#pragma once\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND text "\n// ${name}\ninline constexpr unsigned char k_${id}[] = {\n${bytes}0x00};\ninline constexpr std::size_t k_${id}_size = ${size};\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
