# Runs PROGRAM, a block of the README; fails unless it exits with 0 and, when EXPECTED names a
# file, prints exactly what that file holds. A program of checks runs them one at a time, so that
# its report's lines come in order, and the run's duration reads as 0.00s whatever it was.
set(ENV{ZOL_CHECK_THREADS} 1)
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE printed
                ERROR_VARIABLE errors)
string(REGEX REPLACE "; finished in [0-9]+\\.[0-9][0-9]s\n" "; finished in 0.00s\n" printed
       "${printed}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${status}):\n${printed}${errors}")
endif()
if(NOT EXPECTED STREQUAL "")
  file(READ "${EXPECTED}" expected)
  if(NOT printed STREQUAL expected)
    message(FATAL_ERROR "${PROGRAM} printed\n${printed}\nwhere the README says\n${expected}")
  endif()
endif()
