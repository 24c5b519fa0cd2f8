# Writes OUTPUT: one add_test per check that `PROGRAM --list` prints as "NAME: test".
execute_process(
    COMMAND "${PROGRAM}" --list
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --list failed (${status}): ${errors}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+): test$")
    set(name "${CMAKE_MATCH_1}")
    # Bracket arguments keep any character of a check name as it is.
    string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] --exact [==[${name}]==])\n")
    # An ignored check shows as skipped. (No ';' in the pattern: CMake would split it into a list.)
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES SKIP_REGULAR_EXPRESSION [==[ 0 passed[^0-9]+0 failed[^0-9]+1 ignored]==])\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
