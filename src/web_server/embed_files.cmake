# cmake -DSOURCE_DIR=<dir> -DFILES=<a|b/c|...> -DOUTPUT=<file.cpp> -P embed_files.cmake
#
# Writes a C++ source with one byte array per file and a table of (relative path, bytes, size),
# sorted by path, that src/web_server/files.cpp looks up. Paths use "/" and have no leading "/".
string(REPLACE "|" ";" files "${FILES}")
set(out "// Generated from ${SOURCE_DIR} by embed_files.cmake; do not edit.\n")
string(APPEND out "#include <array>\n\n#include \"web_server/files.hpp\"\n\nnamespace velkari::web_server::embedded {\nnamespace {\n\n")
set(table "")
string(REPEAT "'\\\\x[0-9a-f][0-9a-f]'," 16 sixteen_bytes)  # CMake's regular expressions lack {n}
set(index 0)
list(LENGTH files count)
foreach(rel IN LISTS files)
  file(READ "${SOURCE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REPLACE "\\" "\\\\" quoted "${rel}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  # A file with the same bytes as an earlier one (a build's hashed copy) shares its array.
  string(SHA256 digest "${hex}")
  if(DEFINED array_of_${digest})
    string(APPEND table "    EmbeddedFile{\"${quoted}\", {${array_of_${digest}}, ${size}}},\n")
    continue()
  endif()
  set(array_of_${digest} file_${index})
  # Sixteen bytes per line keeps the generated file readable and the compiler fast.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n" bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND out "// ${rel}\nconstexpr char file_${index}[] = {\n${bytes}};\n\n")
  string(APPEND table "    EmbeddedFile{\"${quoted}\", {file_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "constexpr std::array<EmbeddedFile, ${count}> table{{\n${table}}};\n\n}  // namespace\n\n")
string(APPEND out "const std::span<const EmbeddedFile> files(table);\n\n}  // namespace velkari::web_server::embedded\n")

# Rewrite only on change, so that an unchanged front-end does not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${out}")
