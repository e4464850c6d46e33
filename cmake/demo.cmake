# Converts a scratch copy of the sample and shows what the user would see.
file(REMOVE_RECURSE "${SCRATCH}")
file(COPY "${SAMPLE}/zorv.cfg" "${SAMPLE}/stat" DESTINATION "${SCRATCH}")
message("The programs: ${CONVERTER} and ${STATDUMP}")
message("Sample copied to ${SCRATCH}")

# The layout as zorv-statdump judges it, by the converter's own rules.
function(show_layout when)
  execute_process(COMMAND "${STATDUMP}" --summary stat/statecho.dat WORKING_DIRECTORY "${SCRATCH}"
                  OUTPUT_VARIABLE summary)
  string(REGEX REPLACE "\n.*" "" summary "${summary}")
  message("${when}: ${summary}")
endfunction()

show_layout("before")
execute_process(COMMAND "${STATDUMP}" stat/statecho.dat WORKING_DIRECTORY "${SCRATCH}" OUTPUT_VARIABLE records)
message("---- zorv-statdump before ----\n${records}")
message("---- zorv-convert, as a UTF-8 terminal shows it ----")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 "${CONVERTER}" WORKING_DIRECTORY "${SCRATCH}"
                OUTPUT_VARIABLE shown RESULT_VARIABLE status)
message("${shown}---- exit status ${status} ----")
show_layout("after")
execute_process(COMMAND "${STATDUMP}" stat/statecho.dat WORKING_DIRECTORY "${SCRATCH}" OUTPUT_VARIABLE records)
message("---- zorv-statdump after ----\n${records}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the converter failed")
endif()
