# The CTest discovery of zol_add_check_program (ZolChecks.cmake): reads the JSON listing of a check
# program and writes a CTest file with one test per check. Run after a build as
#
#   cmake -DZOL_CHECKS_PROGRAM=PROGRAM -DZOL_CHECKS_OUTPUT=FILE [-DZOL_CHECKS_SETTINGS=FILE]
#         -P ZolChecksDiscover.cmake
#
# or included by the file CTest reads when it starts, which then calls _zol_checks_discover. The
# settings file, which zol_add_check_program writes, sets the variables _zol_checks_TEST_PREFIX,
# _TEST_SUFFIX, _EXTRA_ARGS, _PROPERTIES, _WORKING_DIRECTORY and _DISCOVERY_TIMEOUT; any of them
# left unset means none (no prefix, no arguments, the current folder, no time limit).
cmake_policy(VERSION 3.25)

# _zol_checks_quoted(OUT TEXT): TEXT as a CMake quoted argument that reads back as TEXT itself,
# whatever bytes it holds (but NUL, which no CMake string holds). Inside quotes ';' and brackets are
# plain characters; a backslash, a quote and '$' (which would start a variable reference) are
# escaped, and line breaks and tabs are written as escapes so that the file keeps one command a line.
function(_zol_checks_quoted out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# _zol_checks_test(OUT PROGRAM NAME IGNORED): the CTest commands that register the check NAME of
# PROGRAM as the test PREFIX NAME SUFFIX, with the settings' arguments and properties.
#
# The test runs `PROGRAM --require-match --exact ARG... -- NAME`, and its exit status is the
# verdict: 0 only when that one check ran and passed. --require-match makes a name that selects no
# check (the program changed since it was listed) fail instead of passing on an empty run; "--"
# keeps a name that starts with '-' a name. Matching the report's text instead would mean either
# ignoring the exit status (PASS_REGULAR_EXPRESSION does) or trusting text that a check can print
# itself.
#
# An ignored check is a DISABLED test: CTest reports it as not run, and does not start it.
function(_zol_checks_test out program name ignored)
  _zol_checks_quoted(quoted_program "${program}")
  _zol_checks_quoted(quoted_name "${name}")
  _zol_checks_quoted(quoted_test "${_zol_checks_TEST_PREFIX}${name}${_zol_checks_TEST_SUFFIX}")
  set(arguments "")
  foreach(argument IN LISTS _zol_checks_EXTRA_ARGS)
    _zol_checks_quoted(argument "${argument}")
    string(APPEND arguments " ${argument}")
  endforeach()
  string(CONCAT text "add_test(${quoted_test} ${quoted_program} --require-match --exact"
                     "${arguments} -- ${quoted_name})\n")
  set(properties "")
  foreach(property IN LISTS _zol_checks_PROPERTIES)
    _zol_checks_quoted(property "${property}")
    string(APPEND properties " ${property}")
  endforeach()
  if(NOT "${_zol_checks_WORKING_DIRECTORY}" STREQUAL "")
    _zol_checks_quoted(directory "${_zol_checks_WORKING_DIRECTORY}")
    string(APPEND properties " WORKING_DIRECTORY ${directory}")
  endif()
  if(ignored)
    string(APPEND properties " DISABLED TRUE")
  endif()
  if(NOT properties STREQUAL "")
    string(APPEND text "set_tests_properties(${quoted_test} PROPERTIES${properties})\n")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# _zol_checks_discover(PROGRAM OUTPUT): writes OUTPUT, one test per check that
# `PROGRAM --list --format json` lists, whole or not at all. Stops with an error when the program
# fails, when the listing is cut short or malformed, or when a name cannot be a test of its own.
function(_zol_checks_discover program output)
  set(limit "")
  if(NOT "${_zol_checks_DISCOVERY_TIMEOUT}" STREQUAL "")
    set(limit TIMEOUT "${_zol_checks_DISCOVERY_TIMEOUT}")
  endif()
  set(directory "")
  if(NOT "${_zol_checks_WORKING_DIRECTORY}" STREQUAL "")
    set(directory WORKING_DIRECTORY "${_zol_checks_WORKING_DIRECTORY}")
  endif()
  execute_process(
      COMMAND "${program}" --list --format json
      ${limit} ${directory}
      OUTPUT_VARIABLE listing
      ERROR_VARIABLE errors
      RESULT_VARIABLE status)
  if(status MATCHES "timeout")
    message(FATAL_ERROR "${program} --list --format json did not end within "
                        "${_zol_checks_DISCOVERY_TIMEOUT} s (DISCOVERY_TIMEOUT)")
  elseif(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --list --format json failed (${status}): ${errors}")
  endif()
  # ';', '[' and ']' stand only inside the JSON strings, where their escapes mean the same: without
  # them, the listing splits into its lines as a CMake list.
  string(REPLACE ";" "\\u003b" listing "${listing}")
  string(REPLACE "[" "\\u005b" listing "${listing}")
  string(REPLACE "]" "\\u005d" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  set(script "")
  set(listed 0)
  set(count "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT count STREQUAL "")
      message(FATAL_ERROR "${program}: the listing goes on after its count: ${line}")
    endif()
    string(JSON type ERROR_VARIABLE malformed GET "${line}" type)
    if(malformed)
      message(FATAL_ERROR "${program}: not a line of the JSON listing: ${line}")
    endif()
    if(type STREQUAL "suite")
      string(JSON count GET "${line}" test_count)
      continue()
    endif()
    string(JSON name GET "${line}" name)
    string(JSON ignored GET "${line}" ignored)
    # A CMake string ends at a NUL, so a name holding one would be registered cut short; it is
    # found in the name as the listing writes it, once its escaped backslashes are out of the way.
    set(written "")
    if(line MATCHES "\"name\":\"(([^\"\\\\]|\\\\.)*)\"")
      set(written "${CMAKE_MATCH_1}")
    endif()
    string(REPLACE "\\\\" "" without_backslashes "${written}")
    if(name STREQUAL "" OR without_backslashes MATCHES "\\\\u0000")
      message(FATAL_ERROR "${program}: a check named \"${written}\" (as JSON writes it) cannot be "
                          "named on a command line")
    endif()
    # Names may hold any text, so the set of names seen is kept as variables named by a hash.
    string(SHA256 key "${name}")
    if(DEFINED _zol_seen_${key})
      message(FATAL_ERROR "${program}: two checks are named '${name}'")
    endif()
    set(_zol_seen_${key} TRUE)
    _zol_checks_test(test "${program}" "${name}" "${ignored}")
    string(APPEND script "${test}")
    math(EXPR listed "${listed} + 1")
  endforeach()
  if(NOT count STREQUAL "${listed}")
    message(FATAL_ERROR "${program}: the listing was cut short: ${listed} checks, and the count "
                        "says '${count}'")
  endif()
  # CTest may read the file while this runs: it sees the old one or the new one, never a part.
  file(WRITE "${output}.new" "${script}")
  file(RENAME "${output}.new" "${output}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED ZOL_CHECKS_SETTINGS)
    include("${ZOL_CHECKS_SETTINGS}")
  endif()
  _zol_checks_discover("${ZOL_CHECKS_PROGRAM}" "${ZOL_CHECKS_OUTPUT}")
endif()
