# Installs the build in BUILD into a fresh prefix, then configures, builds and tests the consumer
# project against it, through CMake and through pkg-config.
set(root "${WORK}/install-test")
file(REMOVE_RECURSE "${root}")
set(prefix "${root}/prefix")

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
# The command is installed with the libraries.
run("${prefix}/bin/zol-tile" status 0x40)
if(NOT output STREQUAL "0x00000040: BreakOnSync (TEXCPT_BOS), a debug event\n")
  message(FATAL_ERROR "unexpected zol-tile output:\n${output}")
endif()
# The build's own flags, so that a sanitizer build's libraries link.
run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${root}/consumer" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${COMPILER}" "-DCMAKE_CXX_FLAGS=${FLAGS}")
run("${CMAKE_COMMAND}" --build "${root}/consumer")
run("${root}/consumer/consumer_checks")
if(NOT output MATCHES "test result: ok. 2 passed; 0 failed; 1 ignored;")
  message(FATAL_ERROR "unexpected report:\n${output}")
endif()
# Each check is a CTest test of its own: the two that run pass, the ignored one is disabled, which
# ctest reports as not run and leaves out of the count.
run("${CMAKE_CTEST_COMMAND}" --test-dir "${root}/consumer")
if(NOT output MATCHES "100% tests passed, 0 tests failed out of 2"
   OR NOT output MATCHES "consumer::needs_a_board \\(Disabled\\)"
   OR output MATCHES "consumer::frames_an_image \\((Skipped|Disabled)\\)"
   OR output MATCHES "consumer::decodes_a_status_word \\((Skipped|Disabled)\\)")
  message(FATAL_ERROR "unexpected ctest run:\n${output}")
endif()
run("${CMAKE_CTEST_COMMAND}" --test-dir "${root}/consumer" -R "^consumer::frames_an_image$")
if(NOT output MATCHES "100% tests passed, 0 tests failed out of 1")
  message(FATAL_ERROR "unexpected ctest run:\n${output}")
endif()

# The same program, built with the flags pkg-config gives.
file(GLOB_RECURSE pc_files "${prefix}/*/zol_driver.pc")
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run(pkg-config --cflags --libs zol_driver zol_runner)
string(STRIP "${output}" flags)
separate_arguments(flags UNIX_COMMAND "${FLAGS} ${flags}")
run("${COMPILER}" "${SOURCE}/consumer_checks.cpp" ${flags} -o "${root}/consumer_pkg")
run("${root}/consumer_pkg" --exact consumer::decodes_a_status_word)
if(NOT output MATCHES "test result: ok. 1 passed; 0 failed;")
  message(FATAL_ERROR "unexpected report:\n${output}")
endif()
