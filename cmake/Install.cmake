# Installing into a prefix P, as a Linux desktop program:
#   P/lib/quillaret-desktop/        the program folder (what the update archive holds), with
#                                   quillaret-desktop.files, the list of its files: an update
#                                   replaces or removes those and nothing else
#   P/bin/quillaret-desktop         a relative link to the program in it
#   P/share/applications/           the desktop entry, handler of x-scheme-handler/quillaret
#   P/share/icons/hicolor/*/apps/   the icon at each size
#   P/share/metainfo/               the AppStream description
# CPack makes a Debian package of all of it and the update archive of the program folder alone.
set(QUILLARET_APP_ID "com.quillaret.desktop")
string(TIMESTAMP _today "%Y-%m-%d" UTC)
set(QUILLARET_RELEASE_DATE "${_today}" CACHE STRING "Release date of this version (YYYY-MM-DD)")
string(REGEX REPLACE " *<.*$" "" QUILLARET_DEVELOPER "${QUILLARET_MAKER}")

set(_pack ${PROJECT_SOURCE_DIR}/packaging)
install(TARGETS quillaret-desktop RUNTIME DESTINATION lib/quillaret-desktop COMPONENT program)
# The list that makes the folder an installed program folder: its first line is what the updater
# looks for, then every file of the folder but the list itself. A file installed into the
# program folder must be named here too.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/quillaret-desktop.files CONTENT
"# quillaret-desktop program files
# The files of this folder that belong to quillaret desktop. An update replaces or removes
# these files and nothing else; without this list the folder is never updated.
$<TARGET_FILE_NAME:quillaret-desktop>
")
install(FILES ${PROJECT_BINARY_DIR}/packaging/quillaret-desktop.files
  DESTINATION lib/quillaret-desktop COMPONENT program)

set(QUILLARET_DESKTOP_TEMPLATE ${_pack}/desktop-entry.in)
configure_file(${_pack}/install-desktop-entry.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/install-desktop-entry.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/packaging/install-desktop-entry.cmake COMPONENT desktop)

foreach(_icon 32x32:32x32 128x128:128x128 128x128@2x:256x256)
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${_file}.png
    DESTINATION share/icons/hicolor/${_size}/apps RENAME ${QUILLARET_APP_ID}.png COMPONENT desktop)
endforeach()

configure_file(${_pack}/metainfo.xml.in
  ${PROJECT_BINARY_DIR}/packaging/${QUILLARET_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${QUILLARET_APP_ID}.metainfo.xml
  DESTINATION share/metainfo COMPONENT desktop)

# ---- packages
set(CPACK_PACKAGE_NAME quillaret-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${QUILLARET_DEVELOPER}")
set(CPACK_PACKAGE_CONTACT "${QUILLARET_MAKER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "quillaret desktop - ${QUILLARET_TAGLINE}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${QUILLARET_WEBSITE}")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME quillaret-desktop-${PROJECT_VERSION}-linux-x86_64)
set(CPACK_STRIP_FILES OFF)
# The Debian package installs under /usr; DESTDIR staging lets the desktop entry name
# /usr/bin/quillaret-desktop, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded when the first request is made, so the package tools cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libcurl4 (>= 7.85.0) | libcurl4t64 (>= 7.85.0)")
# The update archive is the program folder's contents at the archive root: its own staging
# script installs the program component and lifts the folder's contents up.
set(QUILLARET_ARCHIVE_STAGE_SCRIPT ${PROJECT_BINARY_DIR}/packaging/stage-program-folder.cmake)
file(WRITE ${QUILLARET_ARCHIVE_STAGE_SCRIPT} "
set(_tmp \"\${CMAKE_INSTALL_PREFIX}/../program-stage\")
file(REMOVE_RECURSE \"\${_tmp}\")
execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${PROJECT_BINARY_DIR}\" --component program
                        --prefix \"\${_tmp}\" RESULT_VARIABLE _status OUTPUT_QUIET)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR \"installing the program folder failed: \${_status}\")
endif()
file(COPY \"\${_tmp}/lib/quillaret-desktop/\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" USE_SOURCE_PERMISSIONS)
file(REMOVE_RECURSE \"\${_tmp}\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-per-generator.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
if(CPACK_GENERATOR STREQUAL \"TGZ\")
  set(CPACK_INSTALL_CMAKE_PROJECTS \"\")
  set(CPACK_INSTALL_SCRIPTS \"${QUILLARET_ARCHIVE_STAGE_SCRIPT}\")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_SET_DESTDIR OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX \"\")
endif()
")
include(CPack)
