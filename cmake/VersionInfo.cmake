# Version information embedded in a program file at build time, so that GetAppInfo
# (config/Version.h) can read it back from the file by path.
#
#   kestrelon_version_info(<target> FILE_VERSION <version> [FILE_DESCRIPTION <text>])
#
# The block goes into the ELF section ".kestrelon_version" (the name config/Version.cpp looks
# for). Its layout, every number little-endian whatever the target:
#   "KVER", u16 format (1), u16 entry count, u32 block size in bytes (header included)
#   per entry: u16 key size, u16 value size, the key, the value
# A key is a value path such as "\VarFileInfo\Translation"; the translation value is a u16
# language and a u16 code page; the string table's values are UTF-8 text without a terminator.

set(_KESTRELON_VERSION_INFO_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/VersionInfo.cpp.in)

# US English, and code page 65001 (UTF-8): the strings are UTF-8.
set(_KESTRELON_VERSION_LANGUAGE 0x0409)
set(_KESTRELON_VERSION_CODE_PAGE 0xFDE9)

# The helpers append to the caller's list named by `_list`; their own variables start with
# "_" so they never hide the caller's.

# Appends `_value` as `_size` little-endian bytes, in C initialiser form.
function(_kestrelon_le_bytes _value _size _list)
  set(_bytes ${${_list}})
  foreach(_i RANGE 1 ${_size})
    math(EXPR _byte "${_value} & 255" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR _value "${_value} >> 8")
    list(APPEND _bytes ${_byte})
  endforeach()
  set(${_list} ${_bytes} PARENT_SCOPE)
endfunction()

# Appends the bytes of `_text` (CMake strings are bytes, so UTF-8 stays as written).
function(_kestrelon_text_bytes _text _list)
  set(_bytes ${${_list}})
  string(HEX "${_text}" _hex)
  string(REGEX MATCHALL ".." _pairs "${_hex}")
  foreach(_pair IN LISTS _pairs)
    list(APPEND _bytes 0x${_pair})
  endforeach()
  set(${_list} ${_bytes} PARENT_SCOPE)
endfunction()

# `_value` as 4 upper-case hexadecimal digits, as the string table's name spells it.
function(_kestrelon_hex4 _value _out)
  math(EXPR _hex "${_value} + 65536" OUTPUT_FORMAT HEXADECIMAL)
  string(TOUPPER "${_hex}" _hex)
  string(REGEX REPLACE "^0X1" "" _hex "${_hex}")
  set(${_out} ${_hex} PARENT_SCOPE)
endfunction()

# Appends one entry and counts it in `_count`; `_value_bytes` is already in initialiser form.
function(_kestrelon_version_entry _key _value_bytes _list _count)
  string(LENGTH "${_key}" _key_size)
  list(LENGTH _value_bytes _value_size)
  if(_value_size GREATER 65535)
    message(FATAL_ERROR "kestrelon_version_info: the value of ${_key} is too long")
  endif()
  set(_bytes ${${_list}})
  _kestrelon_le_bytes(${_key_size} 2 _bytes)
  _kestrelon_le_bytes(${_value_size} 2 _bytes)
  _kestrelon_text_bytes("${_key}" _bytes)
  list(APPEND _bytes ${_value_bytes})
  math(EXPR _n "${${_count}} + 1")
  set(${_list} ${_bytes} PARENT_SCOPE)
  set(${_count} ${_n} PARENT_SCOPE)
endfunction()

function(kestrelon_version_info target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "FILE_VERSION;FILE_DESCRIPTION" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrelon_version_info: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_FILE_VERSION)
    message(FATAL_ERROR "kestrelon_version_info(${target}): FILE_VERSION is required")
  endif()
  # A second block would land in the same section behind the first and never be read.
  get_target_property(done ${target} KESTRELON_VERSION_INFO)
  if(done)
    message(FATAL_ERROR "kestrelon_version_info(${target}): the target has its version information already")
  endif()
  set_property(TARGET ${target} PROPERTY KESTRELON_VERSION_INFO ON)

  _kestrelon_hex4(${_KESTRELON_VERSION_LANGUAGE} language_hex)
  _kestrelon_hex4(${_KESTRELON_VERSION_CODE_PAGE} code_page_hex)
  set(table "\\StringFileInfo\\${language_hex}${code_page_hex}\\")

  set(entries "")
  set(count 0)
  set(translation "")
  _kestrelon_le_bytes(${_KESTRELON_VERSION_LANGUAGE} 2 translation)
  _kestrelon_le_bytes(${_KESTRELON_VERSION_CODE_PAGE} 2 translation)
  _kestrelon_version_entry("\\VarFileInfo\\Translation" "${translation}" entries count)
  set(value "")
  _kestrelon_text_bytes("${ARG_FILE_VERSION}" value)
  _kestrelon_version_entry("${table}FileVersion" "${value}" entries count)
  if(NOT "${ARG_FILE_DESCRIPTION}" STREQUAL "")
    set(value "")
    _kestrelon_text_bytes("${ARG_FILE_DESCRIPTION}" value)
    _kestrelon_version_entry("${table}FileDescription" "${value}" entries count)
  endif()

  list(LENGTH entries entries_size)
  math(EXPR block_size "12 + ${entries_size}")
  set(block "")
  _kestrelon_text_bytes("KVER" block)
  _kestrelon_le_bytes(1 2 block)
  _kestrelon_le_bytes(${count} 2 block)
  _kestrelon_le_bytes(${block_size} 4 block)
  list(APPEND block ${entries})
  list(JOIN block ", " KESTRELON_VERSION_BYTES)

  set(KESTRELON_VERSION_TARGET ${target})
  set(KESTRELON_VERSION_TEXT "${ARG_FILE_VERSION}")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.cpp)
  configure_file(${_KESTRELON_VERSION_INFO_TEMPLATE} ${generated} @ONLY)
  target_sources(${target} PRIVATE ${generated})
endfunction()
