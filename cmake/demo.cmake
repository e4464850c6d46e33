# Converts a scratch copy of the sample and shows what the user would see, in 80 columns.
file(REMOVE_RECURSE "${SCRATCH}")
file(COPY "${SAMPLE}/zorv.cfg" "${SAMPLE}/stat" DESTINATION "${SCRATCH}")
message("The programs: ${CONVERTER} and ${STATDUMP}")
message("Sample copied to ${SCRATCH}")

# The layout as zorv-statdump judges it, by the converter's own rules: the summary,
# which fits a terminal (the records' table is 347 columns wide: zorv-statdump FILE).
function(show_layout when)
  execute_process(COMMAND "${STATDUMP}" --summary stat/statecho.dat WORKING_DIRECTORY "${SCRATCH}"
                  OUTPUT_VARIABLE summary)
  message("---- ${when}: zorv-statdump --summary stat/statecho.dat ----\n${summary}")
endfunction()

show_layout("before")
message("---- zorv-convert, as a UTF-8 terminal shows it ----")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 "${CONVERTER}" WORKING_DIRECTORY "${SCRATCH}"
                OUTPUT_VARIABLE shown RESULT_VARIABLE status)
message("${shown}---- exit status ${status} ----")
message("(Russian: \"Changing the format of the file STAT\\STATECHO.DAT\": the conversion\n"
        "began. No line follows a success; every message is in the manual, in English\n"
        "too.)")
show_layout("after")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the converter failed")
endif()
