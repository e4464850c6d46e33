# cmake -DTABLE=<layers.txt> -DROOT=<source folder> -P check_layers.cmake
# Fails, naming each offending line, when a file includes from a folder its layer may
# not use, includes anything but a C++ standard header outside the POSIX layer, or lies
# outside the layers.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${TABLE}" table REGEX "^[a-z]+:")
set(layers "")
foreach(row IN LISTS table)
  string(REGEX MATCH "^([a-z]+):(.*)$" ignored "${row}")
  set(layer "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" below)
  separate_arguments(below)
  set(allowed_${layer} ${layer} ${below})
  list(APPEND layers ${layer})
endforeach()

# Outside posix/ a file may include only the C++ standard library's headers: an
# allowlist, so that no host header (POSIX, Linux, a library's) slips in by a name the
# check has never heard of. apps/ may also have <getopt.h>, for its command lines.
set(standard_headers
  algorithm any array atomic bit bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits clocale cmath
  compare concepts condition_variable csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cwchar deque
  exception filesystem format forward_list fstream functional initializer_list iomanip ios iosfwd iostream istream
  iterator limits list locale map memory mutex new numbers numeric optional ostream queue random ranges ratio regex
  set source_location span sstream stack stdexcept streambuf string string_view system_error thread tuple
  type_traits typeinfo unordered_map unordered_set utility variant vector version)
set(faults "")
file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/*.h" "${ROOT}/*.cpp")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT folder IN_LIST layers OR source STREQUAL folder)
    list(APPEND faults "${source} is in no layer")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/")
      if(NOT CMAKE_MATCH_1 IN_LIST allowed_${folder})
        list(APPEND faults "${source} includes from ${CMAKE_MATCH_1}/, which ${folder}/ may not use: ${line}")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*\"")
      list(APPEND faults "${source} includes a file by no folder: ${line}")
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(NOT folder STREQUAL "posix" AND NOT header IN_LIST standard_headers AND
         NOT (folder STREQUAL "apps" AND header STREQUAL "getopt.h"))
        list(APPEND faults "${source} includes <${header}>, no C++ standard header, outside posix/")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " shown)
  message(FATAL_ERROR "layer check failed:\n  ${shown}")
endif()
message(STATUS "layer check: ${ROOT} keeps to ${TABLE}")
