# `cpack -G DEB` in the build tree makes the Debian package, the quick way; debian/ is
# the source package a distribution builds with dpkg-buildpackage.
# The package's metadata has one source, debian/control, which Debian's own tools read;
# the cpack package takes its maintainer, section, priority and description from there.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/debian/control)
file(READ ${CMAKE_SOURCE_DIR}/debian/control control)
foreach(field Maintainer Section Priority)
  if(NOT control MATCHES "\n${field}: ([^\n]*)")
    message(FATAL_ERROR "debian/control has no ${field}")
  endif()
  set(control_${field} "${CMAKE_MATCH_1}")
endforeach()
if(NOT control MATCHES "\nDescription: ([^\n]*)\n(( [^\n]*\n?)*)")
  message(FATAL_ERROR "debian/control has no Description")
endif()
set(control_summary "${CMAKE_MATCH_1}")
# Its long description as cpack wants it: cpack indents each line again and turns an
# empty one into " .".
string(REGEX REPLACE "\n$" "" control_description "${CMAKE_MATCH_2}")
string(REGEX REPLACE "(^|\n) \.(\n|$)" "\\1\\2" control_description "${control_description}")
string(REGEX REPLACE "(^|\n) " "\\1" control_description "${control_description}")

set(ZORV_MAINTAINER "${control_Maintainer}" CACHE STRING "The Maintainer field of the Debian package")

# The package's changelog is debian/changelog with the version of project() and, in its
# trailer, the same maintainer as the control file.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog)
file(READ ${CMAKE_SOURCE_DIR}/debian/changelog changelog)
string(REGEX REPLACE "^zorv-convert \\([^)]*\\)" "zorv-convert (${PROJECT_VERSION})" changelog "${changelog}")
string(REGEX REPLACE "\n -- [^\n]*>  " "\n -- ${ZORV_MAINTAINER}  " changelog "${changelog}")
set(written "")
if(EXISTS ${CMAKE_BINARY_DIR}/deb/changelog)
  file(READ ${CMAKE_BINARY_DIR}/deb/changelog written)
endif()
if(NOT written STREQUAL changelog)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
  file(WRITE ${CMAKE_BINARY_DIR}/deb/changelog "${changelog}")
endif()

# Debian wants its manual pages and changelog compressed, reproducibly (gzip -n keeps
# no name or time).
set(compressed "")
foreach(file ${CMAKE_BINARY_DIR}/doc/zorv-convert.1 ${CMAKE_BINARY_DIR}/doc/zorv-statdump.1
        ${CMAKE_BINARY_DIR}/deb/changelog)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/deb
    COMMAND gzip -9nc ${file} > ${CMAKE_BINARY_DIR}/deb/${name}.gz
    DEPENDS ${file} VERBATIM)
  list(APPEND compressed ${CMAKE_BINARY_DIR}/deb/${name}.gz)
endforeach()

# Two package builds of the same source give the same bytes: every time stamp in the
# package is the last commit's, unless the builder sets SOURCE_DATE_EPOCH itself. Outside
# a checkout (a tarball of `git archive`, whose files carry the commit's time) it is the
# newest time stamp among the source files, so a tarball and a checkout of one commit
# agree.
set(ZORV_SOURCE_DATE_EPOCH "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ZORV_SOURCE_DATE_EPOCH ${commit_time})
  endif()
endif()
if(ZORV_SOURCE_DATE_EPOCH STREQUAL "")
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/CMakeLists.txt ${CMAKE_SOURCE_DIR}/src/*
       ${CMAKE_SOURCE_DIR}/doc/* ${CMAKE_SOURCE_DIR}/cmake/* ${CMAKE_SOURCE_DIR}/tests/*)
  set(ZORV_SOURCE_DATE_EPOCH 0)
  foreach(source IN LISTS sources)
    file(TIMESTAMP ${source} stamp "%s" UTC)
    if(stamp GREATER ZORV_SOURCE_DATE_EPOCH)
      set(ZORV_SOURCE_DATE_EPOCH ${stamp})
    endif()
  endforeach()
endif()
configure_file(cmake/cpack_project_config.cmake.in ${CMAKE_BINARY_DIR}/cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project_config.cmake)
add_custom_target(deb-files ALL DEPENDS ${compressed})
install(FILES ${CMAKE_BINARY_DIR}/deb/zorv-convert.1.gz ${CMAKE_BINARY_DIR}/deb/zorv-statdump.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_BINARY_DIR}/deb/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME zorv-convert)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZORV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${control_summary}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${control_description}")
set(CPACK_DEBIAN_PACKAGE_SECTION "${control_Section}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "${control_Priority}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The package holds the programs and the compressed pages, not the uncompressed ones
# that `cmake --install` puts in place.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};programs;/;${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
include(CPack)
# cpack takes the modes of the package's directories, and of the members of the .deb
# itself, from the umask of the one who runs it: the package is made under 022, so that
# it is the same bytes, with 0755 directories, from any builder.
add_custom_target(deb COMMAND sh -c "umask 022 && exec \"$0\" -G DEB" ${CMAKE_CPACK_COMMAND}
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
