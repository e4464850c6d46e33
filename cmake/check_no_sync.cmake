# cmake -DROOT=<folder> -P check_no_sync.cmake
# Fails, naming each line, where a source under ROOT calls the libc sync, or runs the sync
# command with no file to sync: both flush every file system of the machine, and on a
# busy builder wait for all of its I/O. syncfs of the test's own file system, or fsync of
# its own files, is what a test needs.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources "${ROOT}/*.cpp" "${ROOT}/*.h" "${ROOT}/*.py" "${ROOT}/*.sh")
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "(^|[^a-z_])sync\\(\\)" OR line MATCHES "(^|[;&|] *)sync *($|[;&|])")
      string(APPEND found "${source}:${number}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "a machine-wide sync, which waits on every other program's I/O:\n${found}")
endif()
