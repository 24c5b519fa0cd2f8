#!/bin/sh
# Runs a test program, then fails it when the premature exit file is still there: the program
# ended before its run did, for instance through a check that called exit or _exit, whatever
# status it gave. Bazel names the file to the test, but Bazel 4.2 does not look at it afterwards.
"$@"
status=$?
if [ -n "${TEST_PREMATURE_EXIT_FILE:-}" ] && [ -e "$TEST_PREMATURE_EXIT_FILE" ]; then
  echo "$1 ended before its run did: it left $TEST_PREMATURE_EXIT_FILE behind" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
