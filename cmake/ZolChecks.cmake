# zol_add_check_program(TARGET [TEST_PREFIX PREFIX] [TEST_SUFFIX SUFFIX] [EXTRA_ARGS ARG...]
#                       [PROPERTIES NAME VALUE...] [WORKING_DIRECTORY DIR]
#                       [DISCOVERY_TIMEOUT SECONDS] [DISCOVERY_MODE POST_BUILD|PRE_TEST])
# registers each check of the check program TARGET as a CTest test of its own, named PREFIX, the
# check's name exactly (whatever text it holds) and SUFFIX, so that `ctest -R NAME` runs one check
# and `ctest -j N` spreads them. A prefix keeps apart the tests of two programs whose checks share
# names.
#
# The checks are found by running `TARGET --list --format json` in DIR (default: the current
# binary folder), which must finish within SECONDS (default 5):
#   POST_BUILD  (the default) after each build of TARGET;
#   PRE_TEST    when ctest starts, if TARGET was built, or these settings changed, since the last
#               listing: for builds whose programs cannot run where they are built (cross builds),
#               only where the tests run.
# A listing that fails, takes too long, is cut short, names a check twice or holds a name that no
# command line can carry (empty, or with a NUL) fails the build (POST_BUILD) or the ctest run
# (PRE_TEST).
#
# Each test runs `TARGET --require-match --exact ARG... -- NAME` in DIR and passes only when that
# check ran and passed; each ARG is an option of the runner's. The PROPERTIES are set on every test
# (`LABELS slow TIMEOUT 5`); an ignored check is a DISABLED test, which ctest reports as not run.
# Names reach CTest through the JSON listing, so they are UTF-8 text: a byte that is not UTF-8 reads
# as U+FFFD, and such a check is registered under a name that selects no check, a test that fails.
# The settings are plain text, without generator expressions.
include("${CMAKE_CURRENT_LIST_DIR}/ZolChecksDiscover.cmake")

# zol_link_check_program(TARGET): with ZOL_STATIC_CHECK_PROGRAMS on, links the check program TARGET
# statically: it then starts in about the time of a bare C program, without loading the C++ runtime.
function(zol_link_check_program target)
  if(ZOL_STATIC_CHECK_PROGRAMS)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# zol_link_checks(TARGET LIBRARY...): links each static LIBRARY of checks (ZOL_CHECK and the others
# of checks.hpp) into TARGET whole. A linker takes an object file out of a static library only for
# a symbol the program needs from it, which nothing of a check is: linked the usual way, a library's
# checks are left out without a word.
function(zol_link_checks target)
  foreach(library IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  endforeach()
endfunction()

function(zol_add_check_program target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG ""
      "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;DISCOVERY_TIMEOUT;DISCOVERY_MODE"
      "EXTRA_ARGS;PROPERTIES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zol_add_check_program: unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED ARG_DISCOVERY_MODE)
    set(ARG_DISCOVERY_MODE POST_BUILD)
  elseif(NOT ARG_DISCOVERY_MODE MATCHES "^(POST_BUILD|PRE_TEST)$")
    message(FATAL_ERROR "zol_add_check_program: DISCOVERY_MODE must be POST_BUILD or PRE_TEST, "
                        "not '${ARG_DISCOVERY_MODE}'")
  endif()
  if(NOT DEFINED ARG_DISCOVERY_TIMEOUT)
    set(ARG_DISCOVERY_TIMEOUT 5)
  elseif(NOT ARG_DISCOVERY_TIMEOUT MATCHES "^[0-9]+(\\.[0-9]+)?$" OR ARG_DISCOVERY_TIMEOUT EQUAL 0)
    message(FATAL_ERROR "zol_add_check_program: DISCOVERY_TIMEOUT must be a number of seconds, "
                        "not '${ARG_DISCOVERY_TIMEOUT}'")
  endif()
  list(LENGTH ARG_PROPERTIES properties)
  math(EXPR odd "${properties} % 2")
  if(odd)
    message(FATAL_ERROR "zol_add_check_program: PROPERTIES must be pairs of a name and a value: "
                        "${ARG_PROPERTIES}")
  endif()
  if(NOT DEFINED ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()

  set(discover "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ZolChecksDiscover.cmake")
  set(checks_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(settings_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_settings.cmake")
  _zol_checks_quoted(quoted_checks_file "${checks_file}")
  _zol_checks_quoted(quoted_settings_file "${settings_file}")
  _zol_checks_quoted(quoted_not_built "${ARG_TEST_PREFIX}${target}_NOT_BUILT${ARG_TEST_SUFFIX}")

  # The settings, read by the discovery wherever it runs; written only when they change, so that a
  # file newer than the last listing means new settings.
  set(settings "")
  foreach(setting IN ITEMS TEST_PREFIX TEST_SUFFIX WORKING_DIRECTORY DISCOVERY_TIMEOUT)
    _zol_checks_quoted(value "${ARG_${setting}}")
    string(APPEND settings "set(_zol_checks_${setting} ${value})\n")
  endforeach()
  foreach(setting IN ITEMS EXTRA_ARGS PROPERTIES)
    set(values "")
    foreach(value IN LISTS ARG_${setting})
      _zol_checks_quoted(value "${value}")
      string(APPEND values " ${value}")
    endforeach()
    string(APPEND settings "set(_zol_checks_${setting}${values})\n")
  endforeach()
  file(WRITE "${settings_file}.new" "${settings}")
  configure_file("${settings_file}.new" "${settings_file}" COPYONLY)
  file(SHA256 "${discover}" discover_hash)
  string(SHA256 listing_hash "${settings}${discover_hash}")

  if(ARG_DISCOVERY_MODE STREQUAL "POST_BUILD")
    # A hash of the settings and of the discovery is part of the command, so that new settings or
    # a new discovery list the program again.
    add_custom_command(
        TARGET ${target} POST_BUILD
        BYPRODUCTS "${checks_file}"
        COMMAND "${CMAKE_COMMAND}" "-DZOL_CHECKS_PROGRAM=$<TARGET_FILE:${target}>"
                "-DZOL_CHECKS_OUTPUT=${checks_file}" "-DZOL_CHECKS_SETTINGS=${settings_file}"
                "-DZOL_CHECKS_LISTING_HASH=${listing_hash}" -P "${discover}"
        COMMENT "Listing the checks of ${target}"
        VERBATIM)
    # CTest reads this when it starts: the tests of the last build, or one failing placeholder
    # test when the program has not been built yet.
    file(WRITE "${include_file}"
         "if(EXISTS ${quoted_checks_file})\n"
         "  include(${quoted_checks_file})\n"
         "else()\n"
         "  add_test(${quoted_not_built} ${quoted_not_built})\n"
         "endif()\n")
  else()
    # The program's path is known only once the build is generated: it is written to a file of its
    # own, read as text when ctest starts, so that no path needs quoting inside a generated script.
    set(program_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_program.txt")
    file(GENERATE OUTPUT "${program_file}" CONTENT "$<TARGET_FILE:${target}>")
    _zol_checks_quoted(quoted_program_file "${program_file}")
    _zol_checks_quoted(quoted_discover "${discover}")
    file(WRITE "${include_file}"
         "include(${quoted_discover})\n"
         "file(READ ${quoted_program_file} program)\n"
         "if(NOT EXISTS \"\${program}\")\n"
         "  add_test(${quoted_not_built} ${quoted_not_built})\n"
         "else()\n"
         "  if(NOT EXISTS ${quoted_checks_file} OR \"\${program}\" IS_NEWER_THAN "
         "${quoted_checks_file} OR ${quoted_settings_file} IS_NEWER_THAN ${quoted_checks_file})\n"
         "    include(${quoted_settings_file})\n"
         "    _zol_checks_discover(\"\${program}\" ${quoted_checks_file})\n"
         "  endif()\n"
         "  include(${quoted_checks_file})\n"
         "endif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
