# Fails when the driver library would do work at every program's start, framing or not: when one of
# its objects has a constructor of its own (a global with dynamic initialisation), or reads the
# compiler's processor model, whose definition comes with a constructor that runs cpuid at start-up
# (a trap to the hypervisor on a virtual machine).
#   cmake -DNM=nm -DLIBRARY=libzol_driver.a -P no_start_up_work.cmake
execute_process(COMMAND "${NM}" -A "${LIBRARY}"
                OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list the symbols of ${LIBRARY}: ${errors}")
endif()
# A listing without the library's own functions would pass for want of anything to look at.
if(NOT symbols MATCHES "_ZN10zol_driver10frame_tile")
  message(FATAL_ERROR "${LIBRARY} lists no frame_tile: not the driver library, or stripped")
endif()
string(REGEX MATCHALL "[^\n]*(_GLOBAL__sub_I_|__cpu_model|__cpu_features2|__cpu_indicator_init)[^\n]*"
       found "${symbols}")
if(found)
  list(JOIN found "\n  " lines)
  message(FATAL_ERROR "the driver library does work at start-up:\n  ${lines}")
endif()
