# Turns the collection scripts into one C++ header of string constants, byte for byte, so that
# the scripts live as files of their own (readable by a shell linter) and ship inside the program.
#
#   cmake -DOUT=<header> -DDIR=<folder of the scripts> -P embed_scripts.cmake
#
# Each file of the folder becomes `inline constexpr std::string_view <name>` in brevik::bundle::embedded, the
# name being the file name made a C identifier (selvo-os-cmds.sh -> selvo_os_cmds_sh).
set(_text "// Generated at build time from the files under bundle/collect/scripts; do not edit.\n")
string(APPEND _text "#pragma once\n\n#include <string_view>\n\nnamespace brevik::bundle::embedded {\n")
file(GLOB _inputs LIST_DIRECTORIES false "${DIR}/*")
list(SORT _inputs)
foreach(_in IN LISTS _inputs)
  get_filename_component(_name "${_in}" NAME)
  string(MAKE_C_IDENTIFIER "${_name}" _id)
  file(READ "${_in}" _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _size "${_digits} / 2")
  # Every byte as a two-digit hex escape; a backslash ends each escape, so none runs on.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
  string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 24 _line)
  string(REGEX REPLACE "(${_line})" "\\1\"\n    \"" _escaped "${_escaped}")
  string(APPEND _text "\ninline constexpr std::string_view ${_id}{\n    \"${_escaped}\",\n    ${_size}};\n")
endforeach()
string(APPEND _text "\n}  // namespace brevik::bundle::embedded\n")
# Rewritten only when the text changed, so an unchanged script rebuilds nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${_text}" @ONLY)
