# Builds a directory into the program: at build time every file below DIRECTORY becomes a byte array
# in a generated .cpp, listed as {"<PREFIX>/<relative path>", bytes}. The directory may be missing;
# the list is then empty and the program decides what that means.
#
#   korvane_embed_directory(<target> DIRECTORY <dir> PREFIX <name> HEADER <include>
#                           NAMESPACE <ns> FUNCTION <name> [DEPENDS <file>...])
#
# adds the generated source to <target>. DEPENDS names files that another build step writes into the
# directory, so the embedding runs again in the same build when that step has run. HEADER must declare `struct EmbeddedFile { std::string_view
# path; std::string_view bytes; };` and `std::span<const EmbeddedFile> FUNCTION();` in NAMESPACE.
# The same file runs in script mode (cmake -P) to write the source.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(KORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(korvane_embed_directory target)
    cmake_parse_arguments(ARG "" "DIRECTORY;PREFIX;HEADER;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
    # Re-globbed at every build, so files added or removed by a page build are picked up.
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_DIRECTORY}/*")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${ARG_FUNCTION}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIRECTORY} -DPREFIX=${ARG_PREFIX} -DHEADER=${ARG_HEADER}
              -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION} -DOUT=${out} -P ${KORVANE_EMBED_SCRIPT}
      DEPENDS ${inputs} ${ARG_DEPENDS} ${KORVANE_EMBED_SCRIPT}
      COMMENT "Embedding ${ARG_DIRECTORY} as ${ARG_PREFIX}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endfunction()
  return()
endif()

set(files "")
if(IS_DIRECTORY "${DIR}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  if(size EQUAL 0)
    # C++ has no zero-length arrays; the entry's size says the file is empty.
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char file${index}[] = {${bytes}};\n")
  string(REPLACE "\\" "\\\\" name "${PREFIX}/${rel}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND entries "    {\"${name}\", bytes(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from ${DIR} by cmake/embed_files.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

std::string_view bytes(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

${arrays}
}  // namespace

std::span<const EmbeddedFile> ${FUNCTION}() {
  static const EmbeddedFile files[] = {
${entries}    {\"\", {}},
  };
  // The last row only keeps the array non-empty.
  return {files, std::size(files) - 1};
}

}  // namespace ${NAMESPACE}
")

# Rewritten only when it changes, so an unchanged page costs no recompilation.
file(WRITE "${OUT}.tmp" "${source}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
