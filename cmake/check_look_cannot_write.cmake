# A look can never write: a writer planted in DosWrites must make the dry run's look
# fail to compile, until the look says what it does with it. Compiled first as it is
# (it must compile), then with the planted writer (it must not, for that reason).
# Run with -DSOURCE=<the source tree> -DWORK=<a scratch directory> -DCXX=<the compiler>.
file(READ ${SOURCE}/src/dos/dos_services.h header)
string(REPLACE "struct DosWrites {" "struct DosWrites {\n  virtual Failure Truncate(FileHandle file) = 0;"
       planted "${header}")
if(planted STREQUAL header)
  message(FATAL_ERROR "dos/dos_services.h has no DosWrites to plant a writer in")
endif()
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/dos/dos_services.h "${planted}")

set(compile ${CXX} -std=c++20 -fsyntax-only ${SOURCE}/src/converter/dry_run.cpp)
execute_process(COMMAND ${compile} -I${SOURCE}/src RESULT_VARIABLE as_it_is ERROR_VARIABLE as_it_is_errors)
if(NOT as_it_is EQUAL 0)
  message(FATAL_ERROR "the look does not compile as it is:\n${as_it_is_errors}")
endif()
execute_process(COMMAND ${compile} -I${WORK} -I${SOURCE}/src RESULT_VARIABLE with_writer
                ERROR_VARIABLE with_writer_errors)
if(with_writer EQUAL 0)
  message(FATAL_ERROR "a writer planted in DosWrites compiled in the look: a dry run could pass it to the disk")
endif()
if(NOT with_writer_errors MATCHES "LookOnlyDos" OR NOT with_writer_errors MATCHES "abstract")
  message(FATAL_ERROR "the planted writer failed the look for another reason:\n${with_writer_errors}")
endif()
message(STATUS "a writer planted in DosWrites leaves the look abstract: it does not compile")
