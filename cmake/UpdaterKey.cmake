# The update signer's minisign public key, read when the build is configured from the file the
# deployment names (QUILLARET_UPDATER_PUBKEY_FILE).
#
# A minisign public-key file has two lines: a comment, free text (the minisign tool writes
# "untrusted comment: minisign public key " and the key id), and the key line, the base64 of
# the algorithm tag "Ed", the 8-byte key id and the 32-byte Ed25519 key: 42 bytes, 56
# characters. The key line alone decides. The program carries the key as the text of a
# public-key file of two lines of 56 characters whose comment ends with the key id; that text is
# made here, so nothing of the deployer's comment reaches the program's sources.
#
# As a script it writes that text to OUTPUT, or stops with the reason the file is refused:
#   cmake -DQUILLARET_UPDATER_PUBKEY_FILE=FILE -DOUTPUT=FILE -P cmake/UpdaterKey.cmake

# Sets `out_var` to the text the program embeds; a file that is not a minisign public key stops
# the configure step with the reason.
function(quillaret_updater_key file out_var)
  set(_refused "QUILLARET_UPDATER_PUBKEY_FILE (${file}) is not a minisign public-key file:")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "QUILLARET_UPDATER_PUBKEY_FILE (${file}) does not exist: name the minisign "
      "public-key file of the update signer (minisign -G writes one)")
  endif()
  file(SIZE "${file}" _size)
  if(_size GREATER 4096)
    message(FATAL_ERROR "${_refused} it is larger than 4096 bytes")
  endif()
  # Read as hexadecimal digits, two per byte: no byte of the file can change how CMake reads it.
  file(READ "${file}" _hex HEX)
  string(TOLOWER "${_hex}" _hex)
  string(REGEX MATCHALL ".." _bytes "${_hex}")

  # Split into lines at line feeds, a carriage return before one dropped.
  set(_lines 0)
  set(_line_0 "")
  foreach(_byte IN LISTS _bytes)
    if(_byte STREQUAL "0a")
      if(_line_${_lines} MATCHES "0d$")
        string(REGEX REPLACE "0d$" "" _line_${_lines} "${_line_${_lines}}")
      endif()
      math(EXPR _lines "${_lines} + 1")
      set(_line_${_lines} "")
    else()
      string(APPEND _line_${_lines} "${_byte}")
    endif()
  endforeach()
  # The last line is complete without a final line feed; empty lines at the end do not count.
  while(_lines GREATER_EQUAL 0 AND _line_${_lines} STREQUAL "")
    math(EXPR _lines "${_lines} - 1")
  endwhile()
  math(EXPR _count "${_lines} + 1")
  if(NOT _count EQUAL 2)
    message(FATAL_ERROR "${_refused} it has ${_count} lines instead of two, a comment line and the key line")
  endif()

  # The comment is free text, but one line of it: no control character other than tab.
  string(REGEX MATCHALL ".." _comment_bytes "${_line_0}")
  foreach(_byte IN LISTS _comment_bytes)
    if(_byte MATCHES "^(0[0-8]|0[b-f]|1[0-9a-f]|7f)$")
      message(FATAL_ERROR "${_refused} its comment line holds a control character")
    endif()
  endforeach()

  # The key line: 56 characters of the base64 alphabet, blanks around it ignored.
  string(REGEX REPLACE "^(20|09)+" "" _key_hex "${_line_1}")
  string(REGEX REPLACE "((20|09)+)$" "" _key_hex "${_key_hex}")
  string(REGEX MATCHALL ".." _key_bytes "${_key_hex}")
  list(LENGTH _key_bytes _key_length)
  set(_not_42 "${_refused} its key line is not the base64 of 42 bytes (56 characters)")
  if(NOT _key_length EQUAL 56)
    message(FATAL_ERROR "${_not_42}")
  endif()
  set(_key_line "")
  set(_decoded "")
  set(_bits 0)
  set(_pending 0)
  foreach(_byte IN LISTS _key_bytes)
    math(EXPR _c "0x${_byte}")
    if(_c GREATER_EQUAL 65 AND _c LESS_EQUAL 90)
      math(EXPR _v "${_c} - 65")
    elseif(_c GREATER_EQUAL 97 AND _c LESS_EQUAL 122)
      math(EXPR _v "${_c} - 71")
    elseif(_c GREATER_EQUAL 48 AND _c LESS_EQUAL 57)
      math(EXPR _v "${_c} + 4")
    elseif(_c EQUAL 43)
      set(_v 62)
    elseif(_c EQUAL 47)
      set(_v 63)
    else()
      message(FATAL_ERROR "${_not_42}")
    endif()
    string(ASCII ${_c} _char)
    string(APPEND _key_line "${_char}")
    math(EXPR _pending "(${_pending} << 6) | ${_v}")
    math(EXPR _bits "${_bits} + 6")
    if(_bits GREATER_EQUAL 8)
      math(EXPR _bits "${_bits} - 8")
      math(EXPR _out "(${_pending} >> ${_bits}) & 255")
      math(EXPR _pending "${_pending} & ((1 << ${_bits}) - 1)")
      list(APPEND _decoded ${_out})
    endif()
  endforeach()

  list(GET _decoded 0 _tag0)
  list(GET _decoded 1 _tag1)
  if(NOT _tag0 EQUAL 69 OR NOT _tag1 EQUAL 100)
    message(FATAL_ERROR "${_refused} its key is not an Ed25519 key (the key line does not begin "
      "with the algorithm \"Ed\")")
  endif()
  # The key id as minisign prints it: the 8 bytes read as a little-endian number.
  set(_digits "0123456789ABCDEF")
  set(_key_id "")
  foreach(_index RANGE 9 2 -1)
    list(GET _decoded ${_index} _value)
    math(EXPR _high "${_value} >> 4")
    math(EXPR _low "${_value} & 15")
    string(SUBSTRING "${_digits}" ${_high} 1 _h)
    string(SUBSTRING "${_digits}" ${_low} 1 _l)
    string(APPEND _key_id "${_h}${_l}")
  endforeach()

  set(${out_var} "untrusted comment: minisign public key: ${_key_id}\n${_key_line}\n" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quillaret_updater_key("${QUILLARET_UPDATER_PUBKEY_FILE}" _text)
  if(DEFINED OUTPUT)
    file(WRITE "${OUTPUT}" "${_text}")
  endif()
endif()
