# Passes when SOURCE does not compile and the compiler says EXPECTED:
#   cmake -DCOMPILER=c++ -DINCLUDE=DIR -DSOURCE=FILE -DEXPECTED=TEXT -P compile_fails.cmake
execute_process(COMMAND "${COMPILER}" -std=c++23 -fsyntax-only "-I${INCLUDE}" "${SOURCE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, and must not")
endif()
string(FIND "${out}${err}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} did not compile, but the compiler never said \"${EXPECTED}\":\n"
                      "${out}${err}")
endif()
