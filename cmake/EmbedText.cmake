# Writes a C++ source that holds the bytes of a file, exactly as they stand, behind one function.
#
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name>
#         -DHEADER=<include> -P EmbedText.cmake
#
# The source defines `std::string_view <ns>::<name>()` declared in <include>. The bytes are written
# as a hexadecimal array, so line endings and non-ASCII text reach the program unchanged. The
# output is rewritten only when its text changes, which keeps rebuilds incremental.
#
# orteg_embed_text(INPUT <file> NAMESPACE <ns> FUNCTION <name> HEADER <include>
#                  OUTPUT <source.cpp>) adds the build-time command that runs this script.

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var INPUT OUTPUT NAMESPACE FUNCTION HEADER)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "EmbedText.cmake: ${var} is not set")
    endif()
  endforeach()
  if(NOT EXISTS "${INPUT}")
    message(FATAL_ERROR "EmbedText.cmake: ${INPUT} does not exist")
  endif()
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(text "// Generated at build time from ${INPUT}; do not edit.\n")
  string(APPEND text "#include \"${HEADER}\"\n\n#include <string_view>\n\n")
  string(APPEND text "namespace ${NAMESPACE} {\nnamespace {\n")
  # One extra zero byte keeps the array non-empty for an empty file; it is not part of the view.
  string(APPEND text "constexpr unsigned char kBytes[${size} + 1] = {\n${bytes}0x00};\n")
  string(APPEND text "}  // namespace\n\n")
  string(APPEND text "std::string_view ${FUNCTION}() {\n")
  string(APPEND text "  return {reinterpret_cast<const char*>(kBytes), ${size}};\n}\n\n")
  string(APPEND text "}  // namespace ${NAMESPACE}\n")
  set(old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
  endif()
  return()
endif()

set(ORTEG_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(orteg_embed_text)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "INPUT;OUTPUT;NAMESPACE;FUNCTION;HEADER" "")
  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${arg_INPUT}" "-DOUTPUT=${arg_OUTPUT}"
            "-DNAMESPACE=${arg_NAMESPACE}" "-DFUNCTION=${arg_FUNCTION}" "-DHEADER=${arg_HEADER}"
            -P "${ORTEG_EMBED_SCRIPT}"
    DEPENDS "${arg_INPUT}" "${ORTEG_EMBED_SCRIPT}"
    COMMENT "Embedding ${arg_INPUT}"
    VERBATIM)
endfunction()
