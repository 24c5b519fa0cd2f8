# zol_add_check_program(TARGET): registers each check of the check program TARGET as a CTest test
# of its own, named after the check, so that `ctest -R NAME` runs one check and `ctest -j N`
# spreads them. The checks are found after each build by running `TARGET --list`.
set(_ZOL_CHECKS_DISCOVER "${CMAKE_CURRENT_LIST_DIR}/ZolChecksDiscover.cmake")

# zol_link_check_program(TARGET): with ZOL_STATIC_CHECK_PROGRAMS on, links the check program TARGET
# statically: it then starts in about the time of a bare C program, without loading the C++ runtime.
function(zol_link_check_program target)
  if(ZOL_STATIC_CHECK_PROGRAMS)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

function(zol_add_check_program target)
  set(checks_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(
      TARGET ${target} POST_BUILD
      BYPRODUCTS "${checks_file}"
      COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${target}>" "-DOUTPUT=${checks_file}"
              -P "${_ZOL_CHECKS_DISCOVER}"
      COMMENT "Listing the checks of ${target}"
      VERBATIM)
  # CTest reads this when it starts: the list of the last build, or one failing placeholder test
  # when the program has not been built yet.
  file(WRITE "${include_file}"
       "if(EXISTS \"${checks_file}\")\n"
       "  include(\"${checks_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
