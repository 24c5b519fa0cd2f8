# Runs PROGRAM, a block of the README; fails unless it exits with 0 and, when EXPECTED names a
# file, prints exactly what that file holds.
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE printed
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${status}):\n${printed}${errors}")
endif()
if(NOT EXPECTED STREQUAL "")
  file(READ "${EXPECTED}" expected)
  if(NOT printed STREQUAL expected)
    message(FATAL_ERROR "${PROGRAM} printed\n${printed}\nwhere the README says\n${expected}")
  endif()
endif()
